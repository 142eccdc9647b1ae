// The client core's sign-in, per-connection sessions and token refresh
// (client_core.h).
#include <algorithm>
#include <chrono>

#include "quillasrv/client/client_core.h"

namespace quillasrv::client {

using platform::Error;
using platform::Fail;
using platform::Ok;

namespace {

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The shortest period the refresh task runs with, whatever the token life.
constexpr Duration kMinRefreshPeriod = std::chrono::seconds(1);

}  // namespace

Status ClientCore::Authenticate(const Ctx& ctx) {
  ConnPtr conn = MainConn();
  auto stub = conn ? conn->Core() : nullptr;
  if (!stub) return Fail(ClientClosingError());
  RpcCall call(ctx, "");
  v6::AuthRequest req;
  req.set_username(opts_.username_);
  req.set_password(opts_.password_);
  v6::AuthResponse resp;
  if (auto st = FromGrpc(stub->Authenticate(&call.Context(), req, &resp)); !st) return st;
  // An empty token would make every later call sign in again; refuse it.
  if (resp.session_token().empty()) {
    return Fail(quilla::NewError("empty session token from server"));
  }
  sessionToken_.Store(resp.session_token());
  __int128 remaining = static_cast<__int128>(resp.expires_at()) * 1000000000 - NowUnixNanos();
  if (remaining < 0) return Fail(quilla::NewError("token already expired"));
  __int128 period = remaining * 9 / 10;
  if (period > INT64_MAX) period = INT64_MAX;
  refreshInterval_.store(static_cast<int64_t>(period));
  if (opts_.autoRefresh_) StartTokenRefresh();
  return Ok();
}

Result<std::string> ClientCore::AuthenticateConnection(const Ctx& ctx, NodeConnection* nc) {
  auto stub = nc && nc->conn ? nc->conn->Core() : nullptr;
  if (!stub) return Fail(quilla::NewError("node connection is not initialized"));
  RpcCall call(ctx, "");
  v6::AuthRequest req;
  req.set_username(opts_.username_);
  req.set_password(opts_.password_);
  v6::AuthResponse resp;
  if (auto st = FromGrpc(stub->Authenticate(&call.Context(), req, &resp)); !st) {
    return Fail(st.error());
  }
  if (resp.session_token().empty()) {
    return Fail(
        quilla::NewError(platform::Sprintf("empty session token from node %s", nc->address)));
  }
  nc->session.Store(resp.session_token());
  return resp.session_token();
}

// (Re)starts the refresh task with the current token's period: the next
// refresh comes one period from now. Also called from a refresh that had to
// sign in again.
void ClientCore::StartTokenRefresh() {
  // The task cannot run with a zero or tiny period: clamp it.
  refreshTask_.Start(std::max(Duration(refreshInterval_.load()), kMinRefreshPeriod));
}

void ClientCore::StopTokenRefresh() { refreshTask_.Pause(); }

void ClientCore::RefreshTick() {
  std::lock_guard lk(refreshMu_);
  if (auto st = RefreshToken(); !st) {
    log_->Wrn()
        .Svc("client")
        .Fn("refreshToken")
        .Comment("Token refresh failed, attempting re-authentication: %v", st.error())
        .Write();
    if (auto st2 = Authenticate(platform::Background()); !st2) {
      log_->Err()
          .Svc("client")
          .Fn("refreshToken")
          .Comment("Re-authentication failed: %v", st2.error())
          .Write();
    }
  }
}

Status ClientCore::RefreshToken() {
  // Read the token without signing in: the caller holds refreshMu_.
  std::string token = sessionToken_.Load();
  if (token.empty()) {
    return Fail(WrapF(quilla::NewError("no session token"), "failed to get request context"));
  }
  ConnPtr conn = MainConn();
  auto stub = conn ? conn->Core() : nullptr;
  if (!stub) return Fail(ClientClosingError());
  RpcCall call(platform::Background(), token);
  v6::RefreshTokenRequest req;
  v6::RefreshTokenResponse resp;
  if (auto st = FromGrpc(stub->RefreshToken(&call.Context(), req, &resp)); !st) return st;
  if (resp.new_session_token().empty()) {
    return Fail(quilla::NewError("empty session token in refresh response"));
  }
  sessionToken_.Store(resp.new_session_token());
  return Ok();
}

Result<std::string> ClientCore::GetRequestToken(const Ctx&) {
  std::string token = sessionToken_.Load();
  if (token.empty()) {
    std::lock_guard lk(refreshMu_);
    if (auto st = Authenticate(platform::Background()); !st) {
      return Fail(WrapF(st.error(), "failed to authenticate"));
    }
    token = sessionToken_.Load();
  }
  return token;
}

Result<std::string> ClientCore::GetRequestTokenForConn(const Ctx& ctx, NodeConnection& nc) {
  if (StandaloneMode()) return GetRequestToken(ctx);
  std::string token = nc.session.Load();
  if (token.empty()) {
    std::lock_guard lk(refreshMu_);
    auto t = AuthenticateConnection(ctx ? ctx : platform::Background(), &nc);
    if (!t) return Fail(WrapF(t.error(), "failed to authenticate connection %s", nc.address));
    token = *t;
  }
  return token;
}

Status ClientCore::ReauthenticateForConnection(const Ctx& ctx, NodeConnection& nc) {
  if (StandaloneMode()) return Authenticate(ctx);
  auto t = AuthenticateConnection(ctx, &nc);
  if (!t) return Fail(t.error());
  return Ok();
}

}  // namespace quillasrv::client
