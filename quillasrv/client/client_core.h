// The client core: connections, sign-in, token refresh, the call loop with
// its retry rules, cluster routing and the background tasks. Internal to the
// client; callers use New (client.h) and the quilla interfaces.
//
// Lock order: clusterMu_ before the pool's lock, never the reverse;
// refreshMu_ is never held while either is being taken. The main connection
// and its stubs are replaced as one unit under mainMu_ (a leaf lock).
//
// Retry rules (decided here, stricter than repeating every connectivity
// failure): a call is repeated after a failure only when repeating cannot
// apply a change twice. Reads are repeated after DeadlineExceeded, Aborted,
// Unavailable and failures without a status; writes only when the failure
// happened before the request was sent (building the request context, or
// Unavailable while the connection was never established during the
// attempt) or when the server refused the session (Unauthenticated, which it
// answers before running anything). A failure the attempt marks as final
// (local encoding, an in-band server failure) is never repeated.
//
// Sessions: a sign-in or refresh that answers an empty token is a failure
// (the previous token stays in use), and the refresh task never runs with a
// period under one second, whatever life the server gives its tokens.
//
// Thread-safety: every public method is safe for concurrent use.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "logweave/logger.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/interfaces.h"
#include "quillasrv/client/call_errors.h"
#include "quillasrv/client/logsync.h"
#include "quillasrv/client/options.h"
#include "quillasrv/proto/quilladb_admin.grpc.pb.h"
#include "quillasrv/proto/quilladb_core.grpc.pb.h"

namespace quillasrv::client {

namespace v6 = ::quilla::v6;
using platform::Ctx;
using platform::Result;
using platform::Status;

// A text replaced and read atomically.
class AtomicText {
 public:
  std::string Load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void Store(std::string v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// One transport connection with its two service stubs. Close drops the
// connection's own references; calls already running finish on it, later
// calls fail with Canceled "grpc: the client connection is closing".
class Connection {
 public:
  Connection(std::string target, std::shared_ptr<grpc::Channel> channel);
  const std::string& Target() const { return target_; }
  std::shared_ptr<grpc::Channel> Channel() const;
  std::shared_ptr<v6::QuillaDBService::Stub> Core() const;
  std::shared_ptr<v6::QuillaDBAdminService::Stub> Admin() const;
  bool Closed() const;
  void Close();

 private:
  std::string target_;
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<v6::QuillaDBService::Stub> core_;
  std::shared_ptr<v6::QuillaDBAdminService::Stub> admin_;
};
using ConnPtr = std::shared_ptr<Connection>;

// A connection of the pool (or a throw-away wrapper of the main connection).
struct NodeConnection {
  std::string address;
  ConnPtr conn;
  AtomicText session;                    // this connection's token in cluster mode
  platform::Clock::time_point lastUsed;  // guarded by the pool's lock
  bool isLeader = false;                 // the address was the leader's when made
};
using NodeConnPtr = std::shared_ptr<NodeConnection>;

// The grpc call context of one attempt: the caller's deadline, cancellation
// tied to the caller's context, and the bearer token when one is given.
class RpcCall {
 public:
  RpcCall(const Ctx& ctx, std::string_view token);
  ~RpcCall();
  RpcCall(const RpcCall&) = delete;
  RpcCall& operator=(const RpcCall&) = delete;
  grpc::ClientContext& Context() { return *rpc_; }

 private:
  Ctx ctx_;
  std::shared_ptr<grpc::ClientContext> rpc_;
  uint64_t reg_ = 0;
};

// What one attempt of a call works with.
struct Attempt {
  grpc::ClientContext& rpc;
  v6::QuillaDBService::Stub& core;
  v6::QuillaDBAdminService::Stub& admin;
  // Set by the body: the failure is deterministic and must not be repeated.
  bool final = false;
};
using CallBody = std::function<Status(Attempt&)>;

enum class CallKind { kRead, kWrite };

// Returned by the operations that come with later work (batches, atomic
// operations, transactions): they never report success without doing it.
inline const platform::Error ErrNotImplemented =
    quilla::NewError("operation not implemented by the remote client");

// A transaction the client rolls back when it closes.
class OpenTransaction {
 public:
  virtual ~OpenTransaction() = default;
  virtual std::string TransactionID() const = 0;
  virtual Status Rollback() = 0;
};

class ClientCore final : public quilla::Client, public std::enable_shared_from_this<ClientCore> {
 public:
  // New with an explicit host logger (null: a discarding one).
  static Result<std::shared_ptr<ClientCore>> Create(std::string_view uri, std::vector<Option> opts,
                                                    std::shared_ptr<logweave::Logger> logger);
  ~ClientCore() override;

  // quilla::Client
  Status Close() override;
  Result<std::shared_ptr<quilla::ClientDatabase>> DB(std::string_view name) override;
  std::string GetLeaderAddress() override;
  Result<quilla::ServerStatus> GetServerStatus() override;
  bool IsLeader() override;
  Result<std::vector<std::string>> ListDatabases() override;
  Status RefreshClusterTopology() override;
  Status UpdateUserPassword(std::string_view user, std::string_view newPassword) override;

  // Calls.
  Result<std::string> GetRequestToken(const Ctx& ctx);
  Result<std::string> GetRequestTokenForConn(const Ctx& ctx, NodeConnection& nc);
  Status ExecuteWithRetryForConn(const Ctx& ctx, const NodeConnPtr& nc, CallKind kind,
                                 const CallBody& body);
  Result<NodeConnPtr> GetConnectionForRead();
  Result<NodeConnPtr> GetConnectionForWrite();
  bool ServerSupportsDeleteManyStream() const;
  bool ServerSupportsFullText();
  bool ServerSupportsScrollers() const;
  void NoteScrollersUnsupported();

  // Transactions registry.
  void RegisterTransaction(const std::shared_ptr<OpenTransaction>& tx);
  void UnregisterTransaction(const std::string& id);

  const ClientOptions& Options() const { return opts_; }
  const std::shared_ptr<SyncLogger>& Log() const { return log_; }
  std::string ServerMode() const { return serverMode_.Load(); }
  std::string ServerVersion() const { return serverVersion_.Load(); }

  // Test and diagnostics hooks.
  std::string SessionToken() const { return sessionToken_.Load(); }
  Duration RefreshInterval() const { return Duration(refreshInterval_.load()); }
  std::string MainTarget() const;
  std::vector<std::string> PoolAddresses() const;
  void RunClusterHealthTick();
  void RunConnectionHealthTick();
  bool HealthTasksRunning() const;

 private:
  ClientCore() = default;
  class PeriodicTask;
  class RefreshTask;

  Status NewSteps(std::string_view uri, std::vector<Option> opts,
                  std::shared_ptr<logweave::Logger> logger);
  ConnPtr MainConn() const;
  void SetMainConn(ConnPtr c);

  Status Authenticate(const Ctx& ctx);
  Result<std::string> AuthenticateConnection(const Ctx& ctx, NodeConnection* nc);
  Status RefreshToken();
  void StartTokenRefresh();
  void StopTokenRefresh();
  void RefreshTick(const std::shared_ptr<RefreshTask>& task);
  Status ReauthenticateForConnection(const Ctx& ctx, NodeConnection& nc);
  bool StandaloneMode() const;

  Status UpdateClusterTopology(const quilla::ServerStatus* status);
  void EnsureConnectionsLocked();
  Status CreateConnectionLocked(const std::string& address, const std::string& leader);
  Status ReconnectToLeader();
  Result<std::string> UserRole(std::string_view user, v6::UserRole& role);
  void ReleaseAfterFailedStart();

  ClientOptions opts_;
  std::shared_ptr<SyncLogger> log_;
  bool loggerWasAutoCreated_ = false;

  mutable std::mutex mainMu_;
  ConnPtr main_;

  AtomicText sessionToken_;
  std::atomic<int64_t> refreshInterval_{0};
  std::mutex refreshMu_;
  std::mutex refreshTaskMu_;  // guards refreshTask_ and refreshThreads_
  std::shared_ptr<RefreshTask> refreshTask_;
  std::vector<std::thread> refreshThreads_;
  bool refreshClosed_ = false;  // no task starts once Close began

  std::mutex txMu_;
  std::map<std::string, std::shared_ptr<OpenTransaction>> openTxs_;

  struct NodeInfo {
    std::string address;
    bool isLeader = false;
    bool isVoter = false;
  };
  mutable std::shared_mutex clusterMu_;
  bool haveTopology_ = false;
  std::string leader_;
  std::map<std::string, NodeInfo> nodes_;
  platform::Clock::time_point updatedAt_;

  mutable std::shared_mutex poolMu_;
  bool havePool_ = false;
  std::map<std::string, NodeConnPtr> pool_;

  AtomicText serverMode_;
  AtomicText serverVersion_;
  std::atomic<bool> scrollersUnsupported_{false};

  std::unique_ptr<PeriodicTask> clusterHealth_;
  std::unique_ptr<PeriodicTask> connectionHealth_;

  std::mutex closeMu_;
  bool closed_ = false;
};

// The client made with an explicit host logger; New (client.h) passes none.
Result<std::shared_ptr<quilla::Client>> NewWithLogger(std::string_view uri,
                                                      std::vector<Option> opts,
                                                      std::shared_ptr<logweave::Logger> logger);

}  // namespace quillasrv::client
