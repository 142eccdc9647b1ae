// The client core: the client object behind New (client.h) and the quilla
// interfaces. Internal to the client. Its work is split by concept, one
// source file each:
//   connection_pool.cpp  the main connection and the cluster's pool, and the
//                        choice of a connection for a read or a write;
//   sign_in.cpp          sign-in, per-connection sessions and token refresh;
//   call_runner.cpp      the attempts of one call and the retry rules
//                        (call_runner.h);
//   cluster_routing.cpp  server status, cluster topology and the move to the
//                        leader;
//   health_tasks.cpp     the periodic cluster and connection checks;
//   client_core.cpp      start, Close, catalogue and user calls, version
//                        gates and the open-transaction registry.
//
// Lock order: clusterMu_ before the pool's lock, never the reverse;
// refreshMu_ is never held while either is being taken. The main connection
// and its stubs are replaced as one unit under mainMu_ (a leaf lock).
//
// Sessions: a sign-in or refresh that answers an empty token is a failure
// (the previous token stays in use), and the refresh task never runs with a
// period under one second, whatever life the server gives its tokens.
//
// Background tasks (token refresh, health checks) are owned by the core and
// hold only its address: Close (also run by the destructor) stops and joins
// them before anything they use goes.
//
// Thread-safety: every public method is safe for concurrent use.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "logweave/logger.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/interfaces.h"
#include "quillasrv/client/call_errors.h"
#include "quillasrv/client/call_runner.h"
#include "quillasrv/client/connection_pool.h"
#include "quillasrv/client/logsync.h"
#include "quillasrv/client/options.h"
#include "quillasrv/client/periodic_task.h"

namespace quillasrv::client {

using platform::Ctx;
using platform::Result;
using platform::Status;

// Returned by the operations the remote client does not offer (batches,
// atomic operations, transactions): they never report success without
// doing the work.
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

  // client_core.cpp
  Status NewSteps(std::string_view uri, std::vector<Option> opts,
                  std::shared_ptr<logweave::Logger> logger);
  void ReleaseAfterFailedStart();
  bool StandaloneMode() const;
  Result<std::string> UserRole(std::string_view user, v6::UserRole& role);

  // connection_pool.cpp
  ConnPtr MainConn() const;
  void SetMainConn(ConnPtr c);
  // A throw-away pool entry for the main connection, which the calls use
  // when there is no pool (standalone, or before the topology is known).
  NodeConnPtr MainAsNodeConnection() const;
  void EnsureConnectionsLocked();
  Status CreateConnectionLocked(const std::string& address, const std::string& leader);

  // sign_in.cpp
  Status Authenticate(const Ctx& ctx);
  Result<std::string> AuthenticateConnection(const Ctx& ctx, NodeConnection* nc);
  Status RefreshToken();
  void StartTokenRefresh();
  void StopTokenRefresh();
  void RefreshTick();
  Status ReauthenticateForConnection(const Ctx& ctx, NodeConnection& nc);

  // cluster_routing.cpp
  Status UpdateClusterTopology(const quilla::ServerStatus* status);
  Status ReconnectToLeader();

  // health_tasks.cpp
  void StartHealthTasks();

  ClientOptions opts_;
  std::shared_ptr<SyncLogger> log_;
  bool loggerWasAutoCreated_ = false;

  mutable std::mutex mainMu_;
  ConnPtr main_;

  AtomicText sessionToken_;
  std::atomic<int64_t> refreshInterval_{0};
  std::mutex refreshMu_;  // one sign-in or refresh at a time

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

  std::mutex closeMu_;
  bool closed_ = false;

  // The tasks run on this object; they are declared last so that they are
  // destroyed (stopped and joined) first, before any member they use.
  PeriodicTask refreshTask_{"quillasrv client token refresh", [this] { RefreshTick(); }};
  PeriodicTask clusterHealth_{"quillasrv client cluster health",
                              [this] { RunClusterHealthTick(); }};
  PeriodicTask connectionHealth_{"quillasrv client connection health",
                                 [this] { RunConnectionHealthTick(); }};
};

// The client made with an explicit host logger; New (client.h) passes none.
Result<std::shared_ptr<quilla::Client>> NewWithLogger(std::string_view uri,
                                                      std::vector<Option> opts,
                                                      std::shared_ptr<logweave::Logger> logger);

}  // namespace quillasrv::client
