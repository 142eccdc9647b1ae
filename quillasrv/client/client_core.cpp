#include "quillasrv/client/client_core.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "quillasrv/client/client.h"
#include "quillasrv/client/remote_database.h"

namespace quillasrv::client {

using platform::Error;
using platform::Fail;
using platform::Ok;
using std::chrono::nanoseconds;

namespace {

// "<filled format>: <cause>" wrapping cause, for the client core's own
// "...: %w" texts. Not a database error record, so the collection layer's
// WrapErr still puts its context around it.
template <class... Args>
Error WrapF(const Error& cause, std::string_view fmt, Args&&... args) {
  return platform::errors::WrapMsg(cause, platform::Sprintf(fmt, std::forward<Args>(args)...));
}

Error ClosingError() {
  return FromStatus(
      grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
}

Status FromGrpc(const grpc::Status& s) {
  if (s.ok()) return Ok();
  return Fail(FromStatus(s));
}

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The shortest period the refresh task runs with, whatever the token life.
constexpr Duration kMinRefreshPeriod = std::chrono::seconds(1);

}  // namespace

// ---------------------------------------------------------------------------
// Connection and call context.

Connection::Connection(std::string target, std::shared_ptr<grpc::Channel> channel)
    : target_(std::move(target)), channel_(std::move(channel)) {
  core_ = std::shared_ptr<v6::QuillaDBService::Stub>(v6::QuillaDBService::NewStub(channel_));
  admin_ =
      std::shared_ptr<v6::QuillaDBAdminService::Stub>(v6::QuillaDBAdminService::NewStub(channel_));
}

std::shared_ptr<grpc::Channel> Connection::Channel() const {
  std::lock_guard lk(mu_);
  return channel_;
}
std::shared_ptr<v6::QuillaDBService::Stub> Connection::Core() const {
  std::lock_guard lk(mu_);
  return core_;
}
std::shared_ptr<v6::QuillaDBAdminService::Stub> Connection::Admin() const {
  std::lock_guard lk(mu_);
  return admin_;
}
bool Connection::Closed() const {
  std::lock_guard lk(mu_);
  return channel_ == nullptr;
}
void Connection::Close() {
  std::lock_guard lk(mu_);
  core_.reset();
  admin_.reset();
  channel_.reset();
}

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

// ---------------------------------------------------------------------------
// Background tasks.

class ClientCore::PeriodicTask {
 public:
  PeriodicTask(Duration period, std::function<void()> tick) {
    thread_ = std::thread([this, period, tick = std::move(tick)] {
      std::unique_lock lk(mu_);
      while (true) {
        if (cv_.wait_for(lk, period, [&] { return stop_; })) return;
        lk.unlock();
        tick();
        lk.lock();
      }
    });
  }
  ~PeriodicTask() { Stop(); }
  // Raises the stop signal and waits until the task has ended.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

class ClientCore::RefreshTask {
 public:
  explicit RefreshTask(Duration period) : period_(period) {}
  // Raises the stop signal; does not wait.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  // Waits one period; false once stopped.
  bool Wait() {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, period_, [&] { return stop_; });
  }

 private:
  Duration period_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// ---------------------------------------------------------------------------
// Construction.

Result<std::shared_ptr<ClientCore>> ClientCore::Create(std::string_view uri,
                                                       std::vector<Option> opts,
                                                       std::shared_ptr<logweave::Logger> logger) {
  std::shared_ptr<ClientCore> core(new ClientCore());
  if (auto st = core->NewSteps(uri, std::move(opts), std::move(logger)); !st) {
    return Fail(st.error());
  }
  return core;
}

ClientCore::~ClientCore() { (void)Close(); }

Result<std::shared_ptr<quilla::Client>> NewWithLogger(std::string_view uri,
                                                      std::vector<Option> opts,
                                                      std::shared_ptr<logweave::Logger> logger) {
  auto core = ClientCore::Create(uri, std::move(opts), std::move(logger));
  if (!core) return Fail(core.error());
  return std::shared_ptr<quilla::Client>(*core);
}

Result<std::shared_ptr<quilla::Client>> New(std::string_view uri, std::vector<Option> opts) {
  return NewWithLogger(uri, std::move(opts), nullptr);
}

namespace {
// A lazily connecting channel to target with the given settings.
Result<ConnPtr> MakeConnection(const std::string& target, DialSettings& ds) {
  std::shared_ptr<grpc::Channel> ch;
  try {
    ch = grpc::CreateCustomChannel(target, ds.credentials, ds.arguments);
  } catch (const std::exception& e) {
    return Fail(platform::errors::New(e.what()));
  }
  if (!ch) return Fail(platform::errors::New("the transport refused the target"));
  return std::make_shared<Connection>(target, std::move(ch));
}
}  // namespace

Status ClientCore::NewSteps(std::string_view uri, std::vector<Option> opts,
                            std::shared_ptr<logweave::Logger> logger) {
  // 1. Defaults, the URI, then the options.
  ClientOptions o;
  if (auto st = ApplyOptionsFromURL(uri, o); !st) {
    return Fail(WrapF(st.error(), "failed to parse address"));
  }
  for (auto& fn : opts) {
    if (fn) fn(o);
  }
  // 2. The client record.
  loggerWasAutoCreated_ = logger == nullptr;
  log_ = SyncLogger::New(std::move(logger));
  o.logger_ = log_;
  opts_ = std::move(o);
  serverMode_.Store(std::string(quilla::ServerModeStandalone));

  // 3, 4. Dial settings and the main connection (made lazily).
  auto ds = opts_.CreateTLSDialOptions();
  if (!ds) return Fail(WrapF(ds.error(), "failed to create TLS configuration"));
  auto conn = MakeConnection(opts_.initialAddress_, *ds);
  if (!conn) return Fail(WrapF(conn.error(), "failed to connect to server"));
  SetMainConn(*conn);

  // 5, 6. Sign in, waiting while the server is unavailable.
  auto [tctx, cancel] = platform::WithTimeout(platform::Background(), opts_.connectionTimeout_);
  while (true) {
    auto st = Authenticate(tctx);
    if (st) break;
    Error err = st.error();
    auto code = StatusCodeOf(err);
    if (code && *code == grpc::StatusCode::UNAVAILABLE) {
      if (!tctx->Err()) {
        log_->Wrn()
            .Svc("client")
            .Fn("New")
            .Comment("Server not yet available, retrying in %s...", opts_.retryBackoff_)
            .Write();
        if (platform::Sleep(tctx, opts_.retryBackoff_)) continue;
      }
      MainConn()->Close();
      cancel();
      return Fail(WrapF(err, "timed out after %s waiting for server to become available",
                        opts_.connectionTimeout_));
    }
    MainConn()->Close();
    StopTokenRefresh();
    cancel();
    return Fail(WrapF(err, "authentication failed"));
  }

  // 7. Mode, version and the move to the leader.
  auto status = GetServerStatus();
  bool raft = false;
  if (!status) {
    log_->Wrn()
        .Svc("client")
        .Fn("New")
        .Comment("Failed to get server status: %v", status.error())
        .Write();
  } else {
    serverMode_.Store(status->Mode);
    serverVersion_.Store(status->Version);
    raft = status->Mode == quilla::ServerModeRaft;
    if (raft) {
      log_->Inf().Svc("client").Fn("New").Comment("Connected to QuillaDB RAFT cluster").Write();
      if (!status->IsLeader && !status->LeaderAddress.empty()) {
        log_->Inf()
            .Svc("client")
            .Fn("New")
            .Comment("Reconnecting to leader node at %s", status->LeaderAddress)
            .Write();
        auto lds = opts_.CreateTLSDialOptions();
        if (!lds) {
          log_->Wrn()
              .Svc("client")
              .Fn("New")
              .Comment("Failed to create TLS configuration for leader: %v", lds.error())
              .Write();
        } else if (auto lc = MakeConnection(status->LeaderAddress, *lds); !lc) {
          log_->Wrn()
              .Svc("client")
              .Fn("New")
              .Comment("Failed to connect to leader: %v", lc.error())
              .Write();
        } else {
          ConnPtr old = MainConn();
          SetMainConn(*lc);
          old->Close();
          std::lock_guard lk(refreshMu_);
          if (auto st = Authenticate(platform::Background()); !st) {
            (*lc)->Close();
            cancel();
            ReleaseAfterFailedStart();
            return Fail(WrapF(st.error(), "authentication with leader failed"));
          }
        }
      }
    } else {
      log_->Inf()
          .Svc("client")
          .Fn("New")
          .Comment("Connected to standalone QuillaDB server")
          .Write();
    }
  }

  // 8. Health tasks in a cluster.
  if (raft) {
    clusterHealth_ = std::make_unique<PeriodicTask>(std::chrono::seconds(30),
                                                    [this] { RunClusterHealthTick(); });
    connectionHealth_ = std::make_unique<PeriodicTask>(std::chrono::seconds(60),
                                                       [this] { RunConnectionHealthTick(); });
  }
  cancel();
  return Ok();
}

void ClientCore::ReleaseAfterFailedStart() {
  StopTokenRefresh();
  std::unique_lock lk(poolMu_);
  for (auto& [addr, nc] : pool_) nc->conn->Close();
  pool_.clear();
}

ConnPtr ClientCore::MainConn() const {
  std::lock_guard lk(mainMu_);
  return main_;
}

void ClientCore::SetMainConn(ConnPtr c) {
  std::lock_guard lk(mainMu_);
  main_ = std::move(c);
}

std::string ClientCore::MainTarget() const {
  ConnPtr c = MainConn();
  return c ? c->Target() : std::string();
}

bool ClientCore::StandaloneMode() const { return serverMode_.Load() != quilla::ServerModeRaft; }

// ---------------------------------------------------------------------------
// Sign-in and refresh.

Status ClientCore::Authenticate(const Ctx& ctx) {
  ConnPtr conn = MainConn();
  auto stub = conn ? conn->Core() : nullptr;
  if (!stub) return Fail(ClosingError());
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
  if (opts_.autoRefresh_) {
    StopTokenRefresh();
    StartTokenRefresh();
  }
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

void ClientCore::StartTokenRefresh() {
  // The ticker cannot run with a zero or tiny period: clamp it.
  Duration period = std::max(Duration(refreshInterval_.load()), kMinRefreshPeriod);
  auto task = std::make_shared<RefreshTask>(period);
  std::weak_ptr<ClientCore> weak = weak_from_this();
  std::lock_guard lk(refreshTaskMu_);
  if (refreshClosed_) return;
  refreshTask_ = task;
  refreshThreads_.emplace_back([weak, task] {
    while (task->Wait()) {
      auto core = weak.lock();
      if (!core) return;
      core->RefreshTick(task);
    }
  });
}

void ClientCore::StopTokenRefresh() {
  std::lock_guard lk(refreshTaskMu_);
  if (refreshTask_) refreshTask_->Stop();
  refreshTask_.reset();
}

void ClientCore::RefreshTick(const std::shared_ptr<RefreshTask>&) {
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
  if (!stub) return Fail(ClosingError());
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

// ---------------------------------------------------------------------------
// The call loop.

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
      if (!core || !admin || !channel) return Fail(ClosingError());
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

// ---------------------------------------------------------------------------
// Connection choice.

Result<NodeConnPtr> ClientCore::GetConnectionForRead() {
  if (!StandaloneMode()) {
    std::unique_lock lk(poolMu_);
    if (havePool_) {
      if (pool_.empty()) return Fail(quilla::NewError("no connections available in the pool"));
      NodeConnPtr pick;
      ConsistencyLevel level = opts_.readConsistency_;
      if (level == ConsistencyAnyNode) {
        for (auto& [a, nc] : pool_) {
          if (!pick || nc->lastUsed < pick->lastUsed) pick = nc;
        }
      } else if (level == ConsistencyLeader) {
        for (auto& [a, nc] : pool_) {
          if (nc->isLeader) {
            pick = nc;
            break;
          }
        }
        if (!pick) return Fail(quilla::NewError("no leader connection available"));
      } else if (level == ConsistencyFollowerPreferred) {
        for (auto& [a, nc] : pool_) {
          if (!nc->isLeader && (!pick || nc->lastUsed < pick->lastUsed)) pick = nc;
        }
        if (!pick) {
          for (auto& [a, nc] : pool_) {
            if (nc->isLeader) {
              pick = nc;
              break;
            }
          }
        }
      }
      if (!pick) {
        return Fail(quilla::NewError(
            platform::Sprintf("no suitable connection found for consistency level %v", level)));
      }
      pick->lastUsed = platform::Clock::now();
      return pick;
    }
  }
  auto nc = std::make_shared<NodeConnection>();
  nc->conn = MainConn();
  nc->address = nc->conn ? nc->conn->Target() : std::string();
  nc->lastUsed = platform::Clock::now();
  nc->isLeader = true;
  return nc;
}

Result<NodeConnPtr> ClientCore::GetConnectionForWrite() {
  if (!StandaloneMode()) {
    std::unique_lock lk(poolMu_);
    if (havePool_) {
      for (auto& [a, nc] : pool_) {
        if (nc->isLeader) {
          nc->lastUsed = platform::Clock::now();
          return nc;
        }
      }
      return Fail(
          quilla::NewError("no leader connection available, cluster topology may be outdated"));
    }
  }
  auto nc = std::make_shared<NodeConnection>();
  nc->conn = MainConn();
  nc->address = nc->conn ? nc->conn->Target() : std::string();
  nc->lastUsed = platform::Clock::now();
  nc->isLeader = true;
  return nc;
}

std::vector<std::string> ClientCore::PoolAddresses() const {
  std::shared_lock lk(poolMu_);
  std::vector<std::string> out;
  for (auto& [a, nc] : pool_) out.push_back(a);
  return out;
}

// ---------------------------------------------------------------------------
// Topology.

Result<quilla::ServerStatus> ClientCore::GetServerStatus() {
  auto token = GetRequestToken(platform::Background());
  if (!token) return Fail(WrapF(token.error(), "failed to get request context"));
  ConnPtr conn = MainConn();
  auto stub = conn ? conn->Core() : nullptr;
  if (!stub) return Fail(WrapF(ClosingError(), "failed to get server status"));
  RpcCall call(platform::Background(), *token);
  v6::ServerStatusRequest req;
  v6::ServerStatusResponse resp;
  if (auto st = FromGrpc(stub->GetServerStatus(&call.Context(), req, &resp)); !st) {
    return Fail(WrapF(st.error(), "failed to get server status"));
  }
  if (!resp.success()) {
    return Fail(
        quilla::NewError(platform::Sprintf("server returned error: %s", resp.error_message())));
  }
  quilla::ServerStatus s;
  s.ServerID = resp.server_id();
  s.Version = resp.version();
  s.IsLeader = resp.is_leader();
  s.LeaderID = resp.leader_id();
  s.LeaderAddress = resp.leader_address();
  s.ServerTime = resp.server_time();
  s.Success = resp.success();
  s.ErrorMessage = resp.error_message();
  auto parseStats = [](const std::string& text, std::map<std::string, quilla::Any>& out,
                       Error& err) {
    try {
      auto j = quilla::Any::parse(text);
      if (!j.is_object()) throw std::runtime_error("statistics are not a JSON object");
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value();
    } catch (const std::exception& e) {
      out.clear();
      err = platform::errors::New(e.what());
    }
  };
  if (!resp.stats_json().empty()) {
    Error err;
    parseStats(resp.stats_json(), s.Stats, err);
    if (err) {
      log_->Wrn()
          .Svc("client")
          .Fn("GetServerStatus")
          .Comment("Failed to parse server stats JSON: %v", err)
          .Write();
    }
  }
  s.Mode = resp.status() == "raft" ? std::string(quilla::ServerModeRaft)
                                   : std::string(quilla::ServerModeStandalone);
  serverMode_.Store(s.Mode);
  for (const auto& n : resp.nodes()) {
    quilla::ClusterNode cn;
    cn.ID = n.node_id();
    cn.Address = n.address();
    cn.IsLeader = n.is_leader();
    cn.IsVoter = n.is_voter();
    cn.LastContact = n.last_contact();
    if (!n.stats_json().empty()) {
      Error err;
      parseStats(n.stats_json(), cn.Stats, err);
      if (err) {
        log_->Wrn()
            .Svc("client")
            .Fn("GetServerStatus")
            .Comment("Failed to parse node stats JSON for node %s: %v", cn.ID, err)
            .Write();
      }
    }
    s.Nodes.push_back(std::move(cn));
  }
  if (auto st = UpdateClusterTopology(&s); !st) {
    log_->Wrn()
        .Svc("client")
        .Fn("GetServerStatus")
        .Comment("Failed to update cluster topology: %v", st.error())
        .Write();
  }
  return s;
}

Status ClientCore::RefreshClusterTopology() {
  auto s = GetServerStatus();
  if (!s) return Fail(s.error());
  return Ok();
}

Status ClientCore::UpdateClusterTopology(const quilla::ServerStatus* status) {
  if (!status) return Fail(quilla::NewError("status is nil"));
  if (status->Mode != quilla::ServerModeRaft) return Ok();
  std::unique_lock lk(clusterMu_);
  haveTopology_ = true;
  leader_ = status->LeaderAddress;
  updatedAt_ = platform::Clock::now();
  for (const auto& n : status->Nodes) nodes_[n.ID] = NodeInfo{n.Address, n.IsLeader, n.IsVoter};
  {
    std::unique_lock plk(poolMu_);
    havePool_ = true;
  }
  EnsureConnectionsLocked();
  return Ok();
}

void ClientCore::EnsureConnectionsLocked() {
  std::vector<std::string> cand;
  if (!leader_.empty()) cand.push_back(leader_);
  const auto max = opts_.maxConnections_;
  auto room = [&] { return static_cast<int64_t>(cand.size()) < max; };
  if (opts_.readConsistency_ == ConsistencyAnyNode) {
    for (const auto& [id, n] : nodes_) {
      if (!room()) break;
      cand.push_back(n.address);
    }
  } else if (opts_.readConsistency_ == ConsistencyFollowerPreferred) {
    for (const auto& [id, n] : nodes_) {
      if (!room()) break;
      if (n.isVoter && !n.isLeader) cand.push_back(n.address);
    }
    for (const auto& [id, n] : nodes_) {
      if (!room()) break;
      if (!n.isVoter && !n.isLeader) cand.push_back(n.address);
    }
  }
  for (const auto& addr : cand) {
    {
      std::shared_lock plk(poolMu_);
      if (pool_.count(addr)) continue;
    }
    if (auto st = CreateConnectionLocked(addr, leader_); !st) {
      log_->Wrn()
          .Svc("client")
          .Fn("ensureConnections")
          .Comment("Failed to create connection to %s: %v", addr, st.error())
          .Write();
    }
  }
}

Status ClientCore::CreateConnectionLocked(const std::string& address, const std::string& leader) {
  {
    std::shared_lock plk(poolMu_);
    if (pool_.count(address)) return Ok();
  }
  auto ds = opts_.CreateTLSDialOptions();
  if (!ds)
    return Fail(WrapF(ds.error(), "failed to create TLS configuration for node %s", address));
  auto conn = MakeConnection(address, *ds);
  if (!conn) return Fail(WrapF(conn.error(), "failed to connect to node %s", address));
  auto nc = std::make_shared<NodeConnection>();
  nc->address = address;
  nc->conn = *conn;
  nc->lastUsed = platform::Clock::now();
  nc->isLeader = address == leader;
  std::unique_lock plk(poolMu_);
  pool_[address] = std::move(nc);
  return Ok();
}

bool ClientCore::IsLeader() {
  if (StandaloneMode()) return true;
  std::shared_lock lk(clusterMu_);
  if (!haveTopology_) return false;
  return MainTarget() == leader_;
}

std::string ClientCore::GetLeaderAddress() {
  if (StandaloneMode()) return {};
  std::shared_lock lk(clusterMu_);
  return leader_;
}

Status ClientCore::ReconnectToLeader() {
  if (auto s = GetServerStatus(); !s) {
    return Fail(WrapF(s.error(), "failed to refresh cluster topology"));
  }
  std::string leader;
  {
    std::shared_lock lk(clusterMu_);
    leader = leader_;
  }
  if (leader.empty()) return Fail(quilla::NewError("no leader found in cluster topology"));
  ConnPtr old = MainConn();
  if (old && leader == old->Target()) return Ok();
  // The old main connection is closed unless a pool entry still uses it.
  auto closeOld = [&] {
    if (!old) return;
    std::shared_lock plk(poolMu_);
    for (const auto& [a, nc] : pool_) {
      if (nc->conn == old) return;
    }
    old->Close();
  };
  {
    std::unique_lock plk(poolMu_);
    auto it = pool_.find(leader);
    if (it != pool_.end()) {
      SetMainConn(it->second->conn);
      plk.unlock();
      closeOld();
      return Ok();
    }
  }
  auto ds = opts_.CreateTLSDialOptions();
  if (!ds) return Fail(WrapF(ds.error(), "failed to create TLS configuration for leader"));
  auto conn = MakeConnection(leader, *ds);
  if (!conn) return Fail(WrapF(conn.error(), "failed to connect to leader at %s", leader));
  SetMainConn(*conn);
  closeOld();
  std::lock_guard lk(refreshMu_);
  if (auto st = Authenticate(platform::Background()); !st) {
    return Fail(WrapF(st.error(), "authentication with leader failed"));
  }
  return Ok();
}

void ClientCore::RunClusterHealthTick() {
  if (serverMode_.Load() != quilla::ServerModeRaft) return;
  std::string noted = GetLeaderAddress();
  bool wasLeader = IsLeader();
  auto s = GetServerStatus();
  if (!s) {
    log_->Wrn()
        .Svc("client")
        .Fn("healthCheck")
        .Comment("Health check failed: %v", s.error())
        .Write();
    return;
  }
  if (s->LeaderAddress != noted) {
    log_->Inf()
        .Svc("client")
        .Fn("healthCheck")
        .Comment("Leader changed: %s -> %s", noted, s->LeaderAddress)
        .Write();
    if (opts_.readConsistency_ == ConsistencyLeader) {
      if (auto st = ReconnectToLeader(); !st) {
        log_->Wrn()
            .Svc("client")
            .Fn("healthCheck")
            .Comment("Failed to reconnect to leader: %v", st.error())
            .Write();
      }
    }
  }
  if (wasLeader != s->IsLeader) {
    log_->Inf()
        .Svc("client")
        .Fn("healthCheck")
        .Comment("Our leader status changed: %v -> %v", wasLeader, s->IsLeader)
        .Write();
  }
}

namespace {
Status Ping(const ConnPtr& conn) {
  auto stub = conn ? conn->Core() : nullptr;
  if (!stub) return Fail(ClosingError());
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(5));
  RpcCall call(ctx, "");
  v6::PingRequest req;
  v6::PingResponse resp;
  auto st = FromGrpc(stub->Ping(&call.Context(), req, &resp));
  cancel();
  return st;
}
}  // namespace

void ClientCore::RunConnectionHealthTick() {
  if (serverMode_.Load() != quilla::ServerModeRaft) return;
  std::vector<NodeConnPtr> conns;
  {
    std::shared_lock lk(poolMu_);
    if (!havePool_) return;
    for (auto& [a, nc] : pool_) conns.push_back(nc);
  }
  std::string mainTarget = MainTarget();
  for (const auto& nc : conns) {
    if (nc->address == mainTarget || !nc->conn) continue;
    if (auto st = Ping(nc->conn); !st) {
      log_->Wrn()
          .Svc("client")
          .Fn("connectionHealthCheck")
          .Comment("Connection to %s is not responding: %v", nc->address, st.error())
          .Write();
      std::unique_lock lk(poolMu_);
      auto it = pool_.find(nc->address);
      if (it != pool_.end() && it->second->conn == nc->conn) {
        pool_.erase(it);
        if (nc->conn != MainConn()) nc->conn->Close();
      }
    }
  }
  if (auto st = Ping(MainConn()); !st) {
    log_->Wrn()
        .Svc("client")
        .Fn("connectionHealthCheck")
        .Comment("Main connection to %s is not responding: %v", mainTarget, st.error())
        .Write();
    if (auto s = GetServerStatus(); !s) {
      log_->Wrn()
          .Svc("client")
          .Fn("connectionHealthCheck")
          .Comment("Failed to refresh topology: %v", s.error())
          .Write();
    }
    if (!IsLeader() && opts_.readConsistency_ == ConsistencyLeader) {
      if (auto st2 = ReconnectToLeader(); !st2) {
        log_->Wrn()
            .Svc("client")
            .Fn("connectionHealthCheck")
            .Comment("Failed to reconnect to leader: %v", st2.error())
            .Write();
      }
    }
  }
}

bool ClientCore::HealthTasksRunning() const { return clusterHealth_ && connectionHealth_; }

// ---------------------------------------------------------------------------
// Version gates.

bool ClientCore::ServerSupportsDeleteManyStream() const {
  return VersionAbove(serverVersion_.Load(), kDeleteStreamAbove);
}

bool ClientCore::ServerSupportsFullText() {
  std::string v = serverVersion_.Load();
  if (v.empty()) {
    if (auto s = GetServerStatus(); s && !s->Version.empty()) {
      serverVersion_.Store(s->Version);
      v = s->Version;
    }
  }
  return VersionAtLeast(v, kFullTextMinVersion);
}

bool ClientCore::ServerSupportsScrollers() const {
  if (scrollersUnsupported_.load()) return false;
  std::string v = serverVersion_.Load();
  if (v.empty()) return true;
  quilla::SemVersion parsed;
  if (!quilla::SemVersion::Parse(v, parsed)) return true;
  return VersionAtLeast(v, kScrollerMinVersion);
}

void ClientCore::NoteScrollersUnsupported() {
  if (scrollersUnsupported_.exchange(true)) return;
  log_->Wrn()
      .Svc("client")
      .Fn("ScrollRange")
      .Str("serverVersion", serverVersion_.Load())
      .Comment(
          "the server's protocol predates the scroller RPCs, scrolling through id range reads "
          "instead")
      .Write();
}

// ---------------------------------------------------------------------------
// Transactions registry and Close.

void ClientCore::RegisterTransaction(const std::shared_ptr<OpenTransaction>& tx) {
  if (!tx) return;
  std::string id = tx->TransactionID();
  if (id.empty()) return;
  std::lock_guard lk(txMu_);
  openTxs_[id] = tx;
}

void ClientCore::UnregisterTransaction(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lk(txMu_);
  openTxs_.erase(id);
}

Status ClientCore::Close() {
  std::lock_guard closeLk(closeMu_);
  if (closed_) return Ok();
  closed_ = true;
  std::map<std::string, std::shared_ptr<OpenTransaction>> txs;
  {
    std::lock_guard lk(txMu_);
    txs.swap(openTxs_);
  }
  for (auto& [id, tx] : txs) (void)tx->Rollback();
  StopTokenRefresh();
  {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(refreshTaskMu_);
      refreshClosed_ = true;
      threads.swap(refreshThreads_);
    }
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }
  if (clusterHealth_) clusterHealth_->Stop();
  if (connectionHealth_) connectionHealth_->Stop();
  ConnPtr main = MainConn();
  if (main) main->Close();
  {
    std::unique_lock lk(poolMu_);
    for (auto& [addr, nc] : pool_) {
      if (nc->conn != main) nc->conn->Close();
    }
    pool_.clear();
    if (loggerWasAutoCreated_ && log_) log_->Close();
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Catalogue and users.

Result<std::shared_ptr<quilla::ClientDatabase>> ClientCore::DB(std::string_view name) {
  if (name.empty()) return Fail(quilla::NewError("database name cannot be empty"));
  return std::shared_ptr<quilla::ClientDatabase>(
      std::make_shared<RemoteDatabase>(shared_from_this(), std::string(name)));
}

Result<std::vector<std::string>> ClientCore::ListDatabases() {
  auto token = GetRequestToken(platform::Background());
  if (!token) return Fail(WrapF(token.error(), "failed to get request context"));
  ConnPtr conn = MainConn();
  auto stub = conn ? conn->Core() : nullptr;
  if (!stub) return Fail(WrapF(ClosingError(), "failed to list databases"));
  RpcCall call(platform::Background(), *token);
  v6::ListDatabasesRequest req;
  v6::ListDatabasesResponse resp;
  if (auto st = FromGrpc(stub->ListDatabases(&call.Context(), req, &resp)); !st) {
    return Fail(WrapF(st.error(), "failed to list databases"));
  }
  std::vector<std::string> names;
  for (const auto& d : resp.databases()) names.push_back(d.name());
  return names;
}

Result<std::string> ClientCore::UserRole(std::string_view user, v6::UserRole& role) {
  auto nc = GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection"));
  v6::ListUsersResponse resp;
  auto st = ExecuteWithRetryForConn(platform::Background(), *nc, CallKind::kRead,
                                    [&](Attempt& a) -> Status {
                                      resp.Clear();
                                      v6::ListUsersRequest req;
                                      return FromGrpc(a.admin.ListUsers(&a.rpc, req, &resp));
                                    });
  if (!st) return Fail(WrapErr(st.error(), "failed to list users"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  for (const auto& u : resp.users()) {
    if (u.username() == user) {
      role = u.role();
      return u.username();
    }
  }
  return Fail(
      quilla::NewError(platform::Sprintf("no such user: %s", user), quilla::ErrDocumentNotFound));
}

Status ClientCore::UpdateUserPassword(std::string_view user, std::string_view newPassword) {
  if (user.empty()) return Fail(quilla::NewError("username cannot be empty"));
  if (newPassword.empty()) return Fail(quilla::NewError("new password cannot be empty"));
  v6::UserRole role = v6::USER_ROLE_ADMIN;
  if (auto r = UserRole(user, role); !r) return Fail(r.error());
  auto nc = GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  v6::UpdateUserResponse resp;
  auto st = ExecuteWithRetryForConn(platform::Background(), *nc, CallKind::kWrite,
                                    [&](Attempt& a) -> Status {
                                      resp.Clear();
                                      v6::UpdateUserRequest req;
                                      req.mutable_user()->set_username(std::string(user));
                                      req.mutable_user()->set_password(std::string(newPassword));
                                      req.mutable_user()->set_role(role);
                                      return FromGrpc(a.admin.UpdateUser(&a.rpc, req, &resp));
                                    });
  if (!st) return Fail(WrapErr(st.error(), "failed to update user password"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return Ok();
}

}  // namespace quillasrv::client
