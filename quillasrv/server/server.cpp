#include "quillasrv/server/server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/background.h"
#include "platform/fileio.h"
#include "platform/format.h"
#include "platform/timeval.h"
#include "quillasrv/proto/wire_int32.h"
#include "quillasrv/server/core_service.h"
#include "quillasrv/server/errmap.h"

namespace quillasrv::server {
namespace {

using platform::errors::Errorf;

// TLS 1.2 suites the listener offers, in this order; TLS 1.2 is the lowest
// version (grpc's default floor).
constexpr const char* kTLS12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

platform::Result<std::unique_ptr<Server>> Server::New(ServerConfig cfg, ServerOptions opts) {
  if (auto st = cfg.SanitizeAndValidate(); !st) return platform::Fail(st.error());
  if (auto st = cfg.ResolveEncryptionPass(); !st) return platform::Fail(st.error());
  std::unique_ptr<Server> s(new Server());
  s->uidGen_ = cfg.ResolvedUIDGenerator();
  // The web console signs its tokens with 32 bytes from the random source,
  // fresh in every process.
  unsigned char secret[32];
  if (RAND_bytes(secret, sizeof(secret)) != 1) {
    return platform::Fail(platform::errors::New("cannot make the web token secret"));
  }
  SetWebTokenSecret(std::string(reinterpret_cast<char*>(secret), sizeof(secret)));
  s->logger_ = GetLoggerFromConfig(cfg.logConfig);
  if (!s->logger_) s->logger_ = logweave::NewDiscard();
  s->opener_ = opts.opener ? std::move(opts.opener) : DefaultDatabaseOpener();
  s->config_.store(std::make_shared<const ServerConfig>(std::move(cfg)));
  s->sessions_ = std::make_unique<SessionManager>(s->logger_);
  s->sessions_->SetMissHash(NewMissHash());
  s->raftPSK_.store(std::make_shared<const std::string>());
  return s;
}

Server::~Server() {
  if (started_.load()) {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(5));
    (void)Stop(ctx);  // always succeeds: failures on the way are logged by Stop
    cancel();
  }
}

platform::Error Server::CheckError() {
  std::lock_guard l(errMu_);
  if (errQueue_.empty()) return {};
  platform::Error e = errQueue_.front();
  errQueue_.erase(errQueue_.begin());
  return e;
}

std::string Server::ListenAddress() const {
  std::lock_guard l(errMu_);
  return boundAddress_;
}

std::string Server::GetRaftPSK() const {
  auto k = raftPSK_.load();
  return k ? *k : std::string();
}

std::string Server::ServerUID() const { return uidGen_ ? uidGen_() : quilla::UID(); }

nlohmann::json Server::CallMetricsSnapshot() const {
  return callMetrics_ ? callMetrics_->Snapshot() : nlohmann::json::object();
}

std::shared_ptr<UserStore> Server::Users() {
  std::lock_guard l(errMu_);
  return users_;
}

std::chrono::nanoseconds Server::Uptime() const {
  int64_t at = startedAtNs_.load();
  if (!started_.load() || at == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(NowNs() - at);
}

nlohmann::json Server::GetServerStats() const {
  nlohmann::json j = stats_.GetStatsWithSysMetricsAsMap();
  j["version"] = std::string(kServerVersion);
  j["uptime"] = platform::FormatDuration(Uptime());
  int64_t at = startedAtNs_.load();
  // Whole seconds, in UTC.
  j["started_at"] = at ? platform::Time::FromUnix(at / 1'000'000'000).RFC3339() : std::string();
  auto cfg = config_.load();
  j["resultset_hard_lim"] = cfg->databaseSettings ? cfg->databaseSettings->resultSetHardLimit : 0;
  return j;
}

std::optional<Session> Server::ValidateToken(std::string_view token) {
  auto s = sessions_->ValidateSession(token);
  // A web console session's token id is no bearer credential.
  if (!s || s->WebOnly) return std::nullopt;
  return s;
}

platform::Status Server::Start() {
  if (started_.load() || everStarted_.load()) return platform::Ok();
  auto st = StartSteps();
  if (!st) return st;
  everStarted_.store(true);
  return platform::Ok();
}

platform::Status Server::StartSteps() {
  const ServerConfig cfg = *config_.load();
  auto fail = [&](std::string_view step, platform::Error err) {
    logger_->Err().Svc("quilla-srv").Fn("Start").Str("step", step).Error(err).Write();
    return platform::Fail(std::move(err));
  };

  // 1-2. The metadata database must exist; it is opened, never created.
  std::error_code ec;
  auto metaDir = std::filesystem::absolute(cfg.metadataPath, ec);
  if (ec) {
    return fail("metadata", WrapErr(platform::errors::New(ec.message()),
                                    "failed to get absolute path for metadata database"));
  }
  metaDir = metaDir.lexically_normal();
  if (!std::filesystem::is_directory(metaDir / std::string(kMetadataFolder), ec)) {
    return fail("metadata", WrapErr({}, "metadata database does not exist"));
  }
  auto meta = opener_(metaDir.string(), kMetadataDatabase,
                      MetadataDatabaseOptions(logger_, cfg.databaseSettings->encryptionPass));
  if (!meta) return fail("metadata", meta.error());
  metaDB_ = *meta;
  {
    std::lock_guard l(errMu_);
    users_ = NewDatabaseUserStore(metaDB_, logger_);
  }
  sessions_->SetUserStore(users_);

  // 3. Session lifetime.
  if (cfg.clientSessionTTL >= 1) {
    sessions_->SetSessionTimeout(std::chrono::minutes(cfg.clientSessionTTL));
  }

  // 4. The open-database cache.
  dbCache_ = std::make_unique<DbCache>(
      metaDB_, cfg.databasePath, [this] { return GetConfig(); }, logger_, opener_);
  if (auto st = dbCache_->Init(); !st) {
    return fail("dbcache", WrapErr(st.error(), "failed to initialize database cache"));
  }

  // 5. The command processor. Clustering needs the Raft processor, which
  // this server does not have: refuse rather than run a cluster member as a
  // single node.
  if (cfg.raftSettings && cfg.raftSettings->raftEnabled) {
    auto cause = Errorf("failed to initialize RAFT command processor: %v",
                        platform::errors::New("clustering is not available in this build"));
    return fail("processor", WrapErr(cause, "failed to initialize command processor"));
  }
  processor_ = std::make_unique<StandardCommandProcessor>(this, logger_);

  // 6. Transactions that span calls, and the connections that began them.
  txStore_ = std::make_unique<TxSessionStore>(std::chrono::seconds(cfg.transactionIdleTimeout));
  connTracker_ = std::make_unique<ConnTracker>(
      [this](const std::string& id) { RollbackOrphanTransaction(id); });

  // 7. The web console is a separate component.
  if (cfg.webUISettings && cfg.webUISettings->enabled) {
    logger_->Wrn()
        .Svc("quilla-srv")
        .Fn("Start")
        .Comment("web console is enabled in the configuration but not available in this build")
        .Write();
  }

  // 8-10. Interceptors, limits, allow lists.
  ChainOptions chain;
  chain.logger = logger_;
  if (cfg.rateLimit > 0) {
    if (auto lim = NewRateLimiter(cfg.rateLimit)) chain.limiter = *lim;
  }
  writeHardLimit_.store(
      cfg.databaseSettings->writeOpHardLimit < 1 ? 10000 : cfg.databaseSettings->writeOpHardLimit);
  deleteHardLimit_.store(cfg.databaseSettings->deleteOpHardLimit < 1
                             ? 50000
                             : cfg.databaseSettings->deleteOpHardLimit);
  readDefaultLimit_.store(cfg.databaseSettings->resultSetDefaultLimit < 1
                              ? 20000
                              : cfg.databaseSettings->resultSetDefaultLimit);
  dbSrvAllowList_->AtomicReset(*cfg.ipAllowList);
  chain.mainAllowList = dbSrvAllowList_;
  chain.raftAllowList = raftSrvAllowList_;
  if (cfg.metricsEnabled) {
    callMetrics_ = std::make_shared<CallMetrics>();
    chain.metrics = callMetrics_;
  }
  chain.gzip = cfg.gzipEnabled;
  chain.validator = this;
  chain.raftPSK = [this] { return GetRaftPSK(); };
  chain_ = std::make_unique<InterceptorChain>(std::move(chain));

  // 11. Transport options.
  grpc::ServerBuilder builder;
  if (cfg.maxConnections > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                               static_cast<int>(cfg.maxConnections));
  }
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (cfg.tlsEnabled) {
    auto cert = platform::ReadFile(cfg.tlsCertFile);
    if (!cert) return platform::Fail(cert.error());
    auto key = platform::ReadFile(cfg.tlsKeyFile);
    if (!key) return platform::Fail(key.error());
    // grpc reads its OpenSSL cipher list from the environment when the first
    // TLS credentials of the process are made.
    ::setenv("GRPC_SSL_CIPHER_SUITES", kTLS12Suites, 1);
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(ssl);
    logger_->Trc()
        .Svc("quilla-srv")
        .Fn("Start")
        .Comment("TLS enabled, using certificate %s", cfg.tlsCertFile)
        .Write();
  } else {
    creds = grpc::InsecureServerCredentials();
    logger_->Wrn()
        .Svc("quilla-srv")
        .Fn("Start")
        .Comment("TLS not enabled, for security reasons enabling TLS is highly recommended")
        .Write();
  }
  builder.SetMaxReceiveMessageSize(proto::ClampToInt32(cfg.maxGRPCMessageSize));
  builder.SetMaxSendMessageSize(proto::ClampToInt32(cfg.maxGRPCMessageSize));
  if (cfg.gzipEnabled) {
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  }
  // Every call runs on a thread of the synchronous server. Keeping a pool of
  // polling threads alive avoids starting and ending a thread per call under
  // load (the transport's defaults keep one or two).
  {
    int cpus = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, std::min(cpus, 8));
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 4);
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 16);
  }
  // The transport's registry of open connections tells which client
  // connections went away (their transactions are rolled back).
  builder.AddChannelArgument(GRPC_ARG_ENABLE_CHANNELZ, 1);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);

  // 12-14. Services.
  core_ = std::make_unique<CoreService>(chain_.get(), this);
  admin_ = std::make_unique<GatedAdminService>(chain_.get());
  builder.RegisterService(core_.get());
  builder.RegisterService(admin_.get());
  if (cfg.enableReflection) grpc::reflection::InitProtoReflectionServerBuilderPlugin();

  // 15-16. Listener and serving.
  int port = 0;
  builder.AddListeningPort(cfg.listenAddress, creds, &port);
  grpc_ = builder.BuildAndStart();
  if (!grpc_ || port == 0) {
    grpc_.reset();
    return fail(
        "listener",
        WrapErr(platform::errors::New(platform::Sprintf("cannot listen on %s", cfg.listenAddress)),
                "failed to start main server listener"));
  }
  {
    std::string host = cfg.listenAddress.substr(0, cfg.listenAddress.rfind(':'));
    std::lock_guard l(errMu_);
    boundAddress_ = host + ":" + std::to_string(port);
  }
  serveTask_ = std::jthread([srv = grpc_.get()] { srv->Wait(); });

  // 17. Started; background tasks.
  started_.store(true);
  startedAtNs_.store(NowNs());
  StartBackgroundTasks(cfg);
  if (cfg.metricsEnabled) {
    stats_.StartMetricsCollector(logger_, cfg.databasePath, std::chrono::seconds(5));
  }
  logger_->Dbg()
      .Svc("quilla-srv")
      .Fn("Start")
      .Comment("Server started and listening on %s", ListenAddress())
      .Write();
  return platform::Ok();
}

namespace {

// Runs fn every period until stop is requested (at once first when
// runFirst); whatever fn throws is reported as a failure of the task named
// where and the task goes on.
std::jthread Periodic(std::string_view where, std::chrono::nanoseconds period, std::stop_token stop,
                      std::function<void()> fn, bool runFirst = false) {
  return std::jthread([where, period, stop, runFirst, fn = std::move(fn)] {
    if (runFirst) platform::RunGuarded(where, fn);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!cv.wait_for(lk, stop, period, [&] { return stop.stop_requested(); })) {
      platform::RunGuarded(where, fn);
    }
  });
}

}  // namespace

// The tasks use the server (this) and end before it: Stop requests their
// end and joins them, and the destructor stops a started server.
void Server::StartBackgroundTasks(const ServerConfig& cfg) {
  auto stop = shutdown_.get_token();
  logger_->Dbg()
      .Svc("quilla-srv")
      .Fn("startSessionCleanupJob")
      .Comment("Started session cleanup job with interval %s", std::chrono::minutes(15))
      .Write();
  sessionCleanupTask_ = Periodic(
      "quillasrv session clean-up", std::chrono::minutes(15), stop,
      [this] {
        if (size_t n = sessions_->CleanupExpiredSessions(); n > 0) {
          logger_->Dbg()
              .Svc("quilla-srv")
              .Fn("startSessionCleanupJob")
              .Comment("Cleaned up %d expired sessions", n)
              .Write();
        }
      },
      /*runFirst=*/true);
  auto txPeriod = std::chrono::seconds(
      cfg.transactionCleanupInterval > 0 ? cfg.transactionCleanupInterval : 30);
  txCleanupTask_ = Periodic("quillasrv transaction reaper", txPeriod, stop, [this] {
    if (size_t n = txStore_->RollbackExpired(); n > 0) {
      logger_->Inf()
          .Svc("quilla-srv")
          .Fn("startTransactionSessionCleanupJob")
          .Comment("Rolled back %d idle transaction sessions", n)
          .Write();
    }
  });
  // Connections that went away are noticed within about a second.
  connWatchTask_ = Periodic("quillasrv connection watch", std::chrono::seconds(1), stop, [this] {
    if (connTracker_->Empty()) return;
    if (auto live = LiveServerConnections()) connTracker_->Sweep(*live);
  });
  std::chrono::nanoseconds idle =
      std::chrono::seconds(cfg.scrollerStaleTimeout > 0 ? cfg.scrollerStaleTimeout : 300);
  scrollerEvictionTask_ =
      Periodic("quillasrv scroller eviction", ScrollerEvictionPeriod(idle), stop, [this, idle] {
        if (size_t n = scrollers_.EvictStale(idle); n > 0) {
          logger_->Dbg()
              .Svc("quilla-srv")
              .Fn("evictStaleScrollers")
              .Comment("Evicted %d idle scrollers", n)
              .Write();
        }
      });
}

void Server::RollbackOrphanTransaction(const std::string& txID) {
  if (txID.empty() || !processor_) return;
  Session s;
  s.Token = "internal-orphan-rollback";
  s.UserID = "internal-orphan-rollback";
  s.Role = std::string(kRoleService);
  s.CreatedAt = std::chrono::system_clock::now();
  Command c;
  c.Type = CommandType::TransactionRollback;
  c.TransactionID = txID;
  c.RequestTime = std::chrono::system_clock::now();
  c.Context = WithSessionValues(platform::Background(), s);
  c.NodeID = nodeID_;
  if (auto r = processor_->Process(c); !r) {
    logger_->Wrn()
        .Svc("quilla-srv")
        .Fn("rollbackOrphanTransaction")
        .Str("tx", txID)
        .Error(r.error())
        .Write();
  }
}

platform::Status Server::Stop(const platform::Ctx& ctx) {
  if (!started_.load()) return platform::Ok();
  logger_->Inf().Svc("quilla-srv").Fn("Stop").Comment("Beginning server shutdown").Write();
  shutdown_.request_stop();
  stats_.StopMetricsCollector();

  platform::Ctx c = ctx ? ctx : platform::Background();
  platform::CancelFunc cancel;
  if (!c->Deadline()) {
    auto [d, f] = platform::WithTimeout(c, std::chrono::seconds(5));
    c = d;
    cancel = f;
  }
  StopNow(*c->Deadline());
  if (c->Err()) {
    logger_->Wrn()
        .Svc("quilla-srv")
        .Fn("Stop")
        .Comment("Context %v, performing forced shutdown", c->Err())
        .Write();
  } else {
    logger_->Inf().Svc("quilla-srv").Fn("Stop").Comment("Graceful shutdown completed").Write();
  }
  if (cancel) cancel();

  // The databases close only after the gRPC server and the tasks are done,
  // so no call or task still uses them; open transactions and scrollers end
  // before their databases.
  if (txStore_) {
    if (size_t n = txStore_->RollbackAll(); n > 0) {
      logger_->Inf()
          .Svc("quilla-srv")
          .Fn("Stop")
          .Comment("Rolled back %d open transactions", n)
          .Write();
    }
  }
  scrollers_.CloseAll();
  if (dbCache_) dbCache_->CloseAll();
  if (metaDB_) {
    auto [mctx, mcancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(2));
    if (auto st = metaDB_->Close(mctx); !st) {
      logger_->Err()
          .Svc("quilla-srv")
          .Fn("Stop")
          .Error(st.error())
          .Comment("cannot close the metadata database")
          .Write();
    }
    mcancel();
  }
  {
    std::lock_guard l(errMu_);
    errQueue_.clear();
  }
  started_.store(false);
  return platform::Ok();
}

void Server::StopNow(platform::TimePoint deadline) {
  auto begin = std::chrono::steady_clock::now();
  logger_->Inf().Svc("quilla-srv").Fn("Stop").Comment("Stopping main gRPC server").Write();
  // Graceful: no new calls, running calls may finish for up to 20 s, and
  // never past the stop's deadline; then every call is cancelled.
  auto graceful = std::min(platform::Clock::now() + std::chrono::seconds(20), deadline);
  auto wall = std::chrono::system_clock::now() +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  graceful - platform::Clock::now());
  if (grpc_) grpc_->Shutdown(wall);
  auto took = std::chrono::steady_clock::now() - begin;
  if (platform::Clock::now() < graceful) {
    logger_->Dbg()
        .Svc("quilla-srv")
        .Fn("Stop")
        .Comment("gRPC server stopped gracefully in %v",
                 std::chrono::duration_cast<std::chrono::nanoseconds>(took))
        .Write();
  } else {
    logger_->Wrn()
        .Svc("quilla-srv")
        .Fn("Stop")
        .Comment("gRPC server graceful stop timed out after %v, forcing stop",
                 std::chrono::duration_cast<std::chrono::nanoseconds>(took))
        .Write();
  }
  logger_->Dbg().Svc("quilla-srv").Fn("Stop").Comment("waiting for server tasks").Write();
  if (serveTask_.joinable()) serveTask_.join();
  if (sessionCleanupTask_.joinable()) sessionCleanupTask_.join();
  for (std::jthread* t : {&txCleanupTask_, &connWatchTask_, &scrollerEvictionTask_}) {
    if (t->joinable()) t->join();
  }
  logger_->Inf()
      .Svc("quilla-srv")
      .Fn("Stop")
      .Comment("Server shutdown sequence completed in %v",
               std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - begin))
      .Write();
}

}  // namespace quillasrv::server
