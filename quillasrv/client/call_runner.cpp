// The attempts of one call and the retry rules (call_runner.h).
#include "quillasrv/client/call_runner.h"

#include <algorithm>
#include <thread>

#include "quillasrv/client/client_core.h"

namespace quillasrv::client {

using platform::Error;
using platform::Fail;
using platform::Ok;

RpcCall::RpcCall(const Ctx& ctx, std::string_view token)
    : ctx_(ctx ? ctx : platform::Background()), rpc_(std::make_shared<grpc::ClientContext>()) {
  if (!token.empty()) rpc_->AddMetadata("authorization", "Bearer " + std::string(token));
  if (auto dl = ctx_->Deadline()) {
    auto left = *dl - platform::Clock::now();
    rpc_->set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // A passed deadline is the transport's to report (DeadlineExceeded); a
  // cancellation ends the call at once.
  std::weak_ptr<grpc::ClientContext> weak = rpc_;
  Ctx c = ctx_;
  auto cancel = [weak, c] {
    if (c->Err().Is(platform::ErrDeadlineExceeded)) return;
    if (auto r = weak.lock()) r->TryCancel();
  };
  if (&ctx_->Done() != &platform::DoneSignal::Never()) reg_ = ctx_->Done().Register(cancel);
}

RpcCall::~RpcCall() {
  if (reg_ != 0) ctx_->Done().Unregister(reg_);
}

Status ClientCore::ExecuteWithRetryForConn(const Ctx& ctx, const NodeConnPtr& nc, CallKind kind,
                                           const CallBody& body) {
  const int64_t attempts = std::max<int64_t>(0, opts_.maxRetries_) + 1;
  Error last;
  for (int64_t i = 0; i < attempts; ++i) {
    if (i > 0 && opts_.retryBackoff_ > Duration::zero()) {
      std::this_thread::sleep_for(opts_.retryBackoff_);
    }
    Error err;
    bool beforeSend = true;
    grpc_connectivity_state pre = GRPC_CHANNEL_IDLE, post = GRPC_CHANNEL_IDLE;
    auto token = GetRequestTokenForConn(ctx, *nc);
    if (!token) {
      err = WrapErr(token.error(), "failed to get request context for connection");
    } else {
      auto core = nc->conn ? nc->conn->Core() : nullptr;
      auto admin = nc->conn ? nc->conn->Admin() : nullptr;
      auto channel = nc->conn ? nc->conn->Channel() : nullptr;
      if (!core || !admin || !channel) return Fail(ClientClosingError());
      pre = channel->GetState(false);
      RpcCall call(ctx, *token);
      Attempt a{call.Context(), *core, *admin};
      auto st = body(a);
      if (st) return Ok();
      if (a.final) return st;
      err = st.error();
      beforeSend = false;
      post = channel->GetState(false);
    }
    auto code = StatusCodeOf(err);
    bool retry = false;
    if (!code) {
      log_->Dbg()
          .Svc("client")
          .Fn("executeWithRetryForConn")
          .Comment("Network/connectivity error detected for connection, retrying")
          .Write();
      retry = beforeSend || kind == CallKind::kRead;
    } else if (*code == grpc::StatusCode::UNAUTHENTICATED) {
      log_->Dbg()
          .Svc("client")
          .Fn("executeWithRetryForConn")
          .Comment("Authentication error detected for connection, attempting re-authentication")
          .Write();
      std::lock_guard lk(refreshMu_);
      if (auto st = ReauthenticateForConnection(platform::Background(), *nc); !st) {
        log_->Err()
            .Svc("client")
            .Fn("executeWithRetryForConn")
            .Comment("Connection re-authentication failed: %v", st.error())
            .Write();
      } else {
        log_->Dbg()
            .Svc("client")
            .Fn("executeWithRetryForConn")
            .Comment("Re-authentication successful for connection")
            .Write();
      }
      retry = true;
    } else if (*code == grpc::StatusCode::DEADLINE_EXCEEDED || *code == grpc::StatusCode::ABORTED ||
               *code == grpc::StatusCode::UNAVAILABLE) {
      // A write may have reached the server unless the transport never had
      // a connection during the attempt.
      bool notSent = beforeSend || (*code == grpc::StatusCode::UNAVAILABLE &&
                                    pre != GRPC_CHANNEL_READY && post != GRPC_CHANNEL_READY);
      retry = kind == CallKind::kRead || notSent;
      if (retry) {
        log_->Dbg()
            .Svc("client")
            .Fn("executeWithRetryForConn")
            .Comment("Server connectivity error detected for connection, retrying")
            .Write();
      }
    }
    if (!retry) return Fail(err);
    last = err;
  }
  return Fail(WrapF(last, "operation failed after %d attempts", attempts));
}

}  // namespace quillasrv::client
