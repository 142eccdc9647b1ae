// The client core's start, Close, catalogue and user calls, version gates
// and the open-transaction registry (client_core.h).
#include "quillasrv/client/client_core.h"

#include "quillasrv/client/client.h"
#include "quillasrv/client/remote_database.h"

namespace quillasrv::client {

using platform::Error;
using platform::Fail;
using platform::Ok;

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

ClientCore::~ClientCore() { (void)Close(); }  // Close always succeeds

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
  if (raft) StartHealthTasks();
  cancel();
  return Ok();
}

void ClientCore::ReleaseAfterFailedStart() {
  StopTokenRefresh();
  std::unique_lock lk(poolMu_);
  for (auto& [addr, nc] : pool_) nc->conn->Close();
  pool_.clear();
}

bool ClientCore::StandaloneMode() const { return serverMode_.Load() != quilla::ServerModeRaft; }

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
  for (auto& [id, tx] : txs) {
    if (auto st = tx->Rollback(); !st) {
      log_->Wrn()
          .Svc("client")
          .Fn("Close")
          .Str("transactionId", id)
          .Comment("Failed to roll back an open transaction: %v", st.error())
          .Write();
    }
  }
  // The tasks end before the connections they use.
  refreshTask_.Stop();
  clusterHealth_.Stop();
  connectionHealth_.Stop();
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
  if (!stub) return Fail(WrapF(ClientClosingError(), "failed to list databases"));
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
