// The database server: the configuration, the metadata database (users and
// the database registry), the open databases, the session table, the
// command processor, and one gRPC listener serving the core and admin
// services behind the interceptor chain.
//
// Use from the server program:
//   auto cfg = ConfigFromFile(path);              // config.h
//   auto srv = Server::New(*cfg);                 // validates, builds the logger
//   if (auto st = (*srv)->Start(); !st) ...       // opens databases, listens
//   ... on a stop request:
//   auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 28s);
//   (*srv)->Stop(ctx);                            // bounded; never fails
//
// Lifecycle: created -> started (Start succeeded) -> stopped. Start on a
// started server and Stop on a server that is not started do nothing; a
// stopped server cannot be started again. The metadata database is never
// created here: the program's "init" command does that (InitUsersFromFile,
// users.h); Start on a folder without it fails with "metadata database
// does not exist".
//
// Thread-safety: Start and Stop are for the owning thread; every other
// operation is safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "kitbag/ipnetlist.h"
#include "logweave/logger.h"
#include "platform/chan.h"
#include "platform/context.h"
#include "quilla/interfaces.h"
#include "quillasrv/server/config.h"
#include "quillasrv/server/dbcache.h"
#include "quillasrv/server/dbopen.h"
#include "quillasrv/server/interceptors.h"
#include "quillasrv/server/processor.h"
#include "quillasrv/server/sessions.h"
#include "quillasrv/server/stats.h"

namespace grpc {
class Server;
}

namespace quillasrv::server {

class CoreService;
class GatedAdminService;

struct ServerOptions {
  // How databases are opened; empty: the database core.
  DatabaseOpener opener;
};

class Server final : public quilla::Server, public ServerEnv, public SessionValidator {
 public:
  // Validates the configuration, resolves the encryption passphrase and
  // builds the logger; the returned server is not started.
  static platform::Result<std::unique_ptr<Server>> New(ServerConfig cfg, ServerOptions opts = {});
  // Stops a started server (5 s bound).
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // --- quilla::Server ---
  // One failure of the serving task, without waiting; none when there is
  // none queued.
  platform::Error CheckError() override;
  platform::Status Start() override;
  bool Status() override { return started_.load(); }
  // Takes everything down within the context's deadline (5 s when it has
  // none): graceful gRPC stop of at most 20 s, background tasks, open
  // databases, then the metadata database. Always succeeds.
  platform::Status Stop(const platform::Ctx& ctx) override;

  // The address the listener is bound to ("127.0.0.1:31415"); empty
  // before Start. Useful with port 0 in the configuration.
  std::string ListenAddress() const;
  // The cluster key; empty when clustering is off.
  std::string GetRaftPSK() const;
  // A new id from the configured document-id generator.
  std::string ServerUID() const;
  // The per-method call counts (empty unless metricsEnabled).
  nlohmann::json CallMetricsSnapshot() const;

  // --- ServerEnv ---
  ServerStats& Stats() override { return stats_; }
  SessionManager& Sessions() override { return *sessions_; }
  std::shared_ptr<UserStore> Users() override;
  DbCache* Databases() override { return dbCache_.get(); }
  ServerConfig GetConfig() const override { return *config_.load(); }
  std::string NodeID() const override { return nodeID_; }
  std::chrono::nanoseconds Uptime() const override;
  // The statistics map: counters and machine figures, "version",
  // "uptime", "started_at" and "resultset_hard_lim".
  nlohmann::json GetServerStats() const override;
  CommandProcessor* Processor() override { return processor_.get(); }
  bool Started() const override { return started_.load(); }
  std::shared_ptr<logweave::Logger> Logger() const override { return logger_; }
  TxSessionStore* Transactions() override { return txStore_.get(); }
  ConnTracker* Connections() override { return connTracker_.get(); }
  ScrollerCache* Scrollers() override { return &scrollers_; }
  std::string NewID() const override { return ServerUID(); }
  int64_t ResultSetDefaultLimit() const override { return readDefaultLimit_.load(); }
  int64_t WriteHardLimit() const override { return writeHardLimit_.load(); }
  int64_t DeleteHardLimit() const override { return deleteHardLimit_.load(); }

  // Rolls back a transaction whose connection went away, through the
  // command processor under an internal service session.
  void RollbackOrphanTransaction(const std::string& txID);

  // --- SessionValidator (the interceptors) ---
  std::optional<Session> ValidateToken(std::string_view token) override;

 private:
  Server() = default;
  platform::Status StartSteps();
  void StartBackgroundTasks(const ServerConfig& cfg);
  void StopNow(platform::TimePoint deadline);

  std::shared_ptr<logweave::Logger> logger_;
  std::atomic<std::shared_ptr<const ServerConfig>> config_;
  DatabaseOpener opener_;
  quilla::UIDGenerator uidGen_;
  std::string nodeID_ = "local";
  ServerStats stats_;
  std::unique_ptr<SessionManager> sessions_;
  std::shared_ptr<kitbag::IPNetList> dbSrvAllowList_ = kitbag::NewIPNetList();
  std::shared_ptr<kitbag::IPNetList> raftSrvAllowList_ = kitbag::NewIPNetList();
  std::shared_ptr<CallMetrics> callMetrics_;

  std::shared_ptr<quilla::Database> metaDB_;
  std::shared_ptr<UserStore> users_;
  std::unique_ptr<DbCache> dbCache_;
  std::unique_ptr<CommandProcessor> processor_;
  std::unique_ptr<TxSessionStore> txStore_;
  std::unique_ptr<ConnTracker> connTracker_;
  ScrollerCache scrollers_;
  std::unique_ptr<InterceptorChain> chain_;
  std::unique_ptr<CoreService> core_;
  std::unique_ptr<GatedAdminService> admin_;
  std::unique_ptr<grpc::Server> grpc_;
  std::string boundAddress_;

  std::atomic<bool> started_{false};
  std::atomic<bool> everStarted_{false};
  std::atomic<int64_t> startedAtNs_{0};
  std::atomic<int64_t> writeHardLimit_{10000}, deleteHardLimit_{50000}, readDefaultLimit_{20000};
  std::atomic<std::shared_ptr<const std::string>> raftPSK_;

  mutable std::mutex errMu_;
  std::vector<platform::Error> errQueue_;  // capacity 5

  std::stop_source shutdown_;
  std::jthread serveTask_;
  std::jthread sessionCleanupTask_;
  std::jthread txCleanupTask_;
  std::jthread connWatchTask_;
  std::jthread scrollerEvictionTask_;
};

}  // namespace quillasrv::server
