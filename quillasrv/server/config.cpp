#include "quillasrv/server/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kitbag/filemode.h"
#include "platform/ascii.h"
#include "platform/fileio.h"
#include "platform/httpclient.h"
#include "quilla/errors.h"
#include "quillasrv/server/text_tree.h"

namespace quillasrv::server {
namespace {

using platform::errors::Errorf;

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void FillRaftDefaults(RaftSettings& r) {
  r.raftListenAddress = "127.0.0.1:31569";
  r.raftIPAllowList = std::vector<std::string>{};
  RaftConfigSettings rc;
  FromRaftConfig(nullptr, rc);
  rc.logLevel = "DEBUG";
  r.raftConfig = rc;
  r.raftServerConfig = RaftClusterConfiguration{};
}

}  // namespace

DatabaseSettings DefaultDatabaseSettings() {
  DatabaseSettings d;
  d.openLockTimeout = std::chrono::seconds(5);
  d.compactionInterval = std::chrono::hours(24);
  d.writeOpHardLimit = 10000;
  d.deleteOpHardLimit = 50000;
  d.resultSetDefaultLimit = 20000;
  d.resultSetHardLimit = 100000;
  d.finderBatchSize = 0;
  d.uidGenerator = "ksuid";
  d.engineDocCacheSize = 10000;
  d.engineCachedValMaxSize = 2048;
  d.engineEncryptCacheSize = 2000;
  d.engineSyncWrites = true;
  return d;
}

WebUISettings NewDefaultWebUISettings() {
  WebUISettings w;
  w.enabled = false;
  w.listenAddress = "127.0.0.1:31173";
  w.maxConnections = 100;
  w.maxConnectionsPerIP = 10;
  w.maxRequestSize = 5242880;
  w.globalRateLimit = 2500;
  w.perIPRateLimit = 100;
  w.metricsEnabled = true;
  w.useCSRF = true;
  CORSConfig c;
  c.origins = "*";
  c.requestHeaders = "Origin,Authorization,Content-Type,Accept";
  c.exposedHeaders =
      "Content-Length,Cache-Control,Content-Language,Content-Type,Expires,Last-Modified,"
      "X-Total-Count";
  c.methods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
  c.maxAgeSeconds = 3600;
  w.corsConfig = c;
  SecConfig s;
  s.xssProtection = "1; mode=block";
  s.contentTypeOpts = "nosniff";
  s.frameOpts = "deny";
  s.hstsMaxAge = 31536000;
  s.hstsIncludeSubDomains = true;
  s.csp = "default-src 'self'";
  w.securityConfig = s;
  return w;
}

void FromRaftConfig(const RaftLibraryConfig* lib, RaftConfigSettings& out) {
  RaftLibraryConfig defaults;
  const RaftLibraryConfig& c = lib ? *lib : defaults;
  auto ms = [](std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  out.heartbeatTimeout = ms(c.HeartbeatTimeout);
  out.electionTimeout = ms(c.ElectionTimeout);
  out.commitTimeout = ms(c.CommitTimeout);
  out.maxAppendEntries = c.MaxAppendEntries;
  out.batchApplyCh = c.BatchApplyCh;
  out.trailingLogs = c.TrailingLogs;
  out.snapshotInterval = ms(c.SnapshotInterval);
  out.snapshotThreshold = c.SnapshotThreshold;
  out.leaderLeaseTimeout = ms(c.LeaderLeaseTimeout);
  out.logLevel = c.LogLevel;
  out.noSnapshotRestoreOnStart = c.NoSnapshotRestoreOnStart;
  out.preVoteDisabled = c.PreVoteDisabled;
  out.noLegacyTelemetry = c.NoLegacyTelemetry;
}

platform::Status ServerConfig::SanitizeAndValidate() {
  // 1. Top-level texts, sizes and times.
  if (metadataPath.empty()) metadataPath = "./metadata";
  if (databasePath.empty()) databasePath = "./databases";
  if (listenAddress.empty()) listenAddress = "127.0.0.1:31415";
  if (maxConnections < 1) maxConnections = 1000;
  if (maxConnectionsPerIP < 1) maxConnectionsPerIP = 100;
  if (maxRequestSize < 1) maxRequestSize = 10485760;
  if (maxGRPCMessageSize < 1) maxGRPCMessageSize = 67108864;
  if (transactionIdleTimeout < 1) transactionIdleTimeout = 120;
  if (transactionCleanupInterval < 1) transactionCleanupInterval = 30;
  if (!ipAllowList) ipAllowList = std::vector<std::string>{};

  // 2. TLS files.
  if (tlsEnabled && (tlsCertFile.empty() || tlsKeyFile.empty())) {
    return platform::Fail(
        platform::errors::New("TLS is enabled but cert/key files are not provided"));
  }

  // 3. Database settings.
  if (!databaseSettings) {
    databaseSettings = DefaultDatabaseSettings();
  } else {
    DatabaseSettings& d = *databaseSettings;
    if (d.resultSetHardLimit < 1) d.resultSetHardLimit = 100000;
    if (d.writeOpHardLimit < 1) d.writeOpHardLimit = 10000;
    if (d.deleteOpHardLimit < 1) d.deleteOpHardLimit = 50000;
    if (auto gen = quilla::UIDGeneratorByName(d.uidGenerator); !gen) {
      return platform::Fail(Errorf("invalid database settings: %w", gen.error()));
    }
  }

  // 4. Raft settings.
  if (!raftSettings) {
    raftSettings = RaftSettings{};
    FillRaftDefaults(*raftSettings);
  } else if (!raftSettings->raftEnabled) {
    FillRaftDefaults(*raftSettings);
  } else {
    RaftSettings& r = *raftSettings;
    if (r.raftLocalNodeID.empty()) {
      return platform::Fail(
          platform::errors::New("RAFT is enabled but LocalNodeID is not provided"));
    }
    if (r.raftListenAddress.empty()) r.raftListenAddress = "127.0.0.1:31569";
    if (!r.raftIPAllowList) r.raftIPAllowList = std::vector<std::string>{};
    if (!r.raftConfig) {
      RaftConfigSettings rc;
      FromRaftConfig(nullptr, rc);
      rc.logLevel = "DEBUG";
      r.raftConfig = rc;
    } else {
      RaftConfigSettings& rc = *r.raftConfig;
      if (rc.heartbeatTimeout < 1) rc.heartbeatTimeout = 1000;
      if (rc.electionTimeout < 1) rc.electionTimeout = 1000;
      if (rc.commitTimeout < 1) rc.commitTimeout = 50;
      if (rc.maxAppendEntries < 1) rc.maxAppendEntries = 64;
      if (rc.snapshotInterval < 1) rc.snapshotInterval = 120000;
      if (rc.leaderLeaseTimeout < 1) rc.leaderLeaseTimeout = 500;
      if (rc.snapshotThreshold == 0) rc.snapshotThreshold = 8192;
      if (rc.logLevel.empty()) rc.logLevel = "INFO";
    }
    if (!r.raftServerConfig) r.raftServerConfig = RaftClusterConfiguration{};
    auto& servers = r.raftServerConfig->servers;
    bool present =
        std::any_of(servers.begin(), servers.end(),
                    [&](const RaftServerConfiguration& s) { return s.id == r.raftLocalNodeID; });
    if (!present) servers.push_back({0, r.raftLocalNodeID, r.raftListenAddress, ""});
  }

  // 5. Web console settings.
  if (!webUISettings) {
    webUISettings = NewDefaultWebUISettings();
  } else {
    WebUISettings& w = *webUISettings;
    if (w.listenAddress.empty()) w.listenAddress = "127.0.0.1:31173";
    if (w.maxConnections < 1) w.maxConnections = 1000;
    if (w.maxConnectionsPerIP < 1) w.maxConnectionsPerIP = 100;
    if (w.maxRequestSize < 1) w.maxRequestSize = 10485760;
    if (w.globalRateLimit < 1) w.globalRateLimit = 1000;
    if (w.perIPRateLimit < 1) w.perIPRateLimit = 100;
    if (!w.corsConfig) {
      w.corsConfig = CORSConfig{};
    } else {
      CORSConfig& c = *w.corsConfig;
      if (c.origins.empty()) c.origins = "*";
      if (c.methods.empty()) c.methods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
      if (c.requestHeaders.empty()) c.requestHeaders = "Origin,Authorization,Content-Type,Accept";
      if (c.exposedHeaders.empty()) {
        c.exposedHeaders =
            "Content-Length,Cache-Control,Content-Language,Content-Type,Expires,Last-Modified,"
            "X-Total-Count";
      }
      if (c.maxAgeSeconds < 1) c.maxAgeSeconds = 3600;
    }
    if (!w.securityConfig) {
      w.securityConfig = SecConfig{};
    } else {
      SecConfig& s = *w.securityConfig;
      if (s.xssProtection.empty()) s.xssProtection = "1; mode=block";
      if (s.contentTypeOpts.empty()) s.contentTypeOpts = "nosniff";
      if (s.frameOpts.empty()) s.frameOpts = "deny";
      if (s.csp.empty()) s.csp = "default-src 'self'";
      if (s.hstsMaxAge < 1) s.hstsMaxAge = 31536000;
      s.hstsIncludeSubDomains = true;
    }
  }
  return platform::Ok();
}

platform::Status ServerConfig::ResolveEncryptionPass() {
  if (!databaseSettings) databaseSettings = DefaultDatabaseSettings();
  DatabaseSettings& d = *databaseSettings;
  if (!d.encryptionPassFromURL.empty()) {
    std::string body = GetUrlAsString(d.encryptionPassFromURL);
    if (body.empty()) {
      return platform::Fail(quilla::NewError("failed to fetch encryption passphrase from URL"));
    }
    d.encryptionPass = Trim(body);
    return platform::Ok();
  }
  if (!d.encryptionPassFromFile.empty()) {
    auto text = platform::ReadFile(d.encryptionPassFromFile);
    if (!text) {
      return platform::Fail(
          quilla::NewError("failed to read encryption passphrase from file", text.error()));
    }
    d.encryptionPass = Trim(*text);
    return platform::Ok();
  }
  if (!d.encryptionPassFromEnv.empty()) {
    const char* v = std::getenv(d.encryptionPassFromEnv.c_str());
    if (!v || !*v) {
      return platform::Fail(quilla::NewError(platform::Sprintf(
          "encryption passphrase environment variable %s is not set", d.encryptionPassFromEnv)));
    }
    d.encryptionPass = Trim(v);
  }
  return platform::Ok();
}

quilla::UIDGenerator ServerConfig::ResolvedUIDGenerator() const {
  if (databaseSettings) {
    if (auto gen = quilla::UIDGeneratorByName(databaseSettings->uidGenerator)) return *gen;
  }
  return quilla::UID;
}

platform::Result<ServerConfig> ConfigFromFile(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec || path.empty()) {
    auto cause = platform::errors::New(ec ? ec.message() : std::string("empty path"));
    return platform::Fail(Errorf("failed to get absolute path: %w", cause));
  }
  std::string absPath = abs.lexically_normal().string();
  if (!FileExists(absPath)) {
    return platform::Fail(
        platform::errors::New(platform::Sprintf("file does not exist: %s", absPath)));
  }
  auto text = platform::ReadFile(absPath);
  if (!text) {
    return platform::Fail(Errorf("failed to read file: %s, error: %w", absPath, text.error()));
  }
  std::string ext = FileExtension(absPath);
  std::string format = FormatForExtension(ext);
  if (format.empty()) {
    return platform::Fail(
        platform::errors::New(platform::Sprintf("unsupported file type: %s", ext)));
  }
  auto cfg = DecodeConfig(*text, format);
  if (!cfg) {
    return platform::Fail(Errorf("failed to unmarshal data: %s, error: %w", absPath, cfg.error()));
  }
  if (auto st = cfg->SanitizeAndValidate(); !st) {
    return platform::Fail(Errorf("invalid server config: %w", st.error()));
  }
  return cfg;
}

std::vector<DbOption> GetDatabaseOptions(const ServerConfig& cfg,
                                         std::shared_ptr<logweave::Logger> logger) {
  DatabaseSettings d = cfg.databaseSettings ? *cfg.databaseSettings : DefaultDatabaseSettings();
  std::vector<DbOption> out;
  auto add = [&](DbOptionKind k) -> DbOption& {
    out.push_back(DbOption{k});
    return out.back();
  };
  auto number = [&](DbOptionKind k, int64_t v) { add(k).number = v; };
  auto flag = [&](DbOptionKind k, bool v) { add(k).flag = v; };

  DbOption& modes = add(DbOptionKind::FileModes);
  modes.dirMode = 0750;
  modes.fileMode = 0640;
  if (logger) add(DbOptionKind::Logger).logger = std::move(logger);
  if (!d.encryptionPass.empty()) add(DbOptionKind::Encryption).text = d.encryptionPass;
  if (d.openLockTimeout.count() > 0)
    add(DbOptionKind::OpenLockTimeout).duration = d.openLockTimeout;
  if (d.compactionInterval.count() > 0) {
    add(DbOptionKind::CompactionInterval).duration = d.compactionInterval;
  }
  if (d.resultSetDefaultLimit > 0)
    number(DbOptionKind::ResultSetDefaultLimit, d.resultSetDefaultLimit);
  number(DbOptionKind::ResultSetHardLimit, d.resultSetHardLimit);
  if (d.finderBatchSize > 0) number(DbOptionKind::FinderBatchSize, d.finderBatchSize);
  add(DbOptionKind::UIDGenerator).uidGen = cfg.ResolvedUIDGenerator();
  if (d.engineMaxOpenFiles > 0) number(DbOptionKind::EngineMaxOpenFiles, d.engineMaxOpenFiles);
  if (d.engineL0CacheSize > 0) number(DbOptionKind::EngineL0CacheSize, d.engineL0CacheSize);
  if (d.engineDocCacheSize > 0) number(DbOptionKind::EngineDocumentCacheSize, d.engineDocCacheSize);
  if (d.engineCachedValMaxSize > 0) {
    number(DbOptionKind::EngineCachedValMaxSize, d.engineCachedValMaxSize);
  }
  if (d.engineEncryptCacheSize > 0) {
    number(DbOptionKind::EngineEncryptionCacheSize, d.engineEncryptCacheSize);
  }
  flag(DbOptionKind::EngineAsyncDocCacheInBatch, d.engineAsyncDocCache);
  flag(DbOptionKind::EngineReadOnly, d.engineReadOnly);
  flag(DbOptionKind::EngineSyncWrites, d.engineSyncWrites);
  if (d.engineMemTableSize != 0)
    add(DbOptionKind::EngineMemTableSize).unsignedNumber = d.engineMemTableSize;
  if (d.engineL0StopWritesThreshold > 0) {
    number(DbOptionKind::EngineL0StopWritesThreshold, d.engineL0StopWritesThreshold);
  }
  if (d.engineL0CompactionThreshold > 0) {
    number(DbOptionKind::EngineL0CompactionThreshold, d.engineL0CompactionThreshold);
  }
  return out;
}

logweave::Severity SeverityFromLogLevel(std::string_view level) {
  std::string l = platform::ToLowerASCII(level);
  if (l == "trace") return logweave::SeverityTrace;
  if (l == "debug") return logweave::SeverityDebug;
  if (l == "warn") return logweave::SeverityWarning;
  if (l == "error") return logweave::SeverityError;
  return logweave::SeverityInfo;
}

std::shared_ptr<logweave::Logger> GetLoggerFromConfig(std::optional<LogConfig>& cfg) {
  if (!cfg) return logweave::NewDiscard();
  LogConfig& c = *cfg;
  if (c.logLevel.empty()) c.logLevel = "info";
  if (c.serviceName.empty()) c.serviceName = "quilladb";
  if (c.logOutput.empty()) c.logOutput = "stdout";
  if (c.logTarget.empty()) c.logTarget = "stdout";
  if (c.logRotationSize < 1) c.logRotationSize = 10485760;
  logweave::Severity sev = SeverityFromLogLevel(c.logLevel);

  std::vector<logweave::LoggerOption> opts;
  if (c.logOutput == "file") {
    logweave::FileOptions f;
    f.LogDir = c.logTarget;
    f.MaxFilesToKeep = static_cast<int>(c.logMaxFilesToKeep);
    f.MaxSizeInBytes = c.logRotationSize;
    f.GzipOnRotation = c.logGZipOnRotate;
    f.RotateDaily = true;
    f.FileMode = kitbag::ParseOctalFileMode(c.logFileMode);
    f.DirMode = kitbag::DirModeForFileMode(f.FileMode);
    opts = {logweave::OptDestination(logweave::DstFile), logweave::OptSeverity(sev),
            logweave::OptFileOptions(f)};
  } else if (c.logOutput == "stderr" || c.logOutput == "stdout") {
    opts = {logweave::OptDestination(c.logOutput == "stderr" ? logweave::DstStderr
                                                             : logweave::DstStdout),
            logweave::OptSeverity(sev), logweave::OptColorOutput(true)};
  } else if (c.logOutput == "syslog") {
    std::string_view t = c.logTarget;
    size_t sep = t.find("://");
    if (sep == std::string_view::npos) return logweave::NewDiscard();
    std::string scheme = platform::ToLowerASCII(t.substr(0, sep));
    std::string_view rest = t.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if ((scheme != "udp" && scheme != "tcp") || rest.empty()) return logweave::NewDiscard();
    logweave::SyslogOptions s;
    s.Network = scheme;
    s.Address = std::string(rest);
    s.Tag = c.serviceName;
    s.Marker = c.serviceName;
    s.Facility = 0;
    opts = {logweave::OptDestination(logweave::DstSyslog), logweave::OptSeverity(sev),
            logweave::OptSyslogOptions(s)};
  } else {
    return nullptr;
  }
  auto logger = logweave::New(c.serviceName, std::move(opts));
  if (!logger) return logweave::NewDiscard();
  return *logger;
}

std::string GetUrlAsString(std::string_view url) {
  // Only https, or http to this machine: the answer is a secret.
  std::string lower = platform::ToLowerASCII(url);
  bool ok = lower.starts_with("https://");
  if (!ok && lower.starts_with("http://")) {
    std::string_view host = std::string_view(lower).substr(7);
    host = host.substr(0, host.find_first_of("/?#"));
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    ok = host == "localhost" || host.starts_with("localhost:") || host.starts_with("127.0.0.1") ||
         host.starts_with("[::1]");
  }
  if (!ok) return {};
  platform::HTTPClientOptions o;
  o.Timeout = std::chrono::seconds(5);
  o.CheckRedirect = platform::NoRedirects;
  platform::HTTPClient client(o);
  auto req = platform::NewHTTPRequest("GET", url);
  if (!req) return {};
  auto resp = client.Do(platform::Background(), *req);
  if (!resp || resp->StatusCode != 200) return {};
  return resp->Body;
}

namespace {

using OJ = nlohmann::ordered_json;

OJ ListOrNull(const std::optional<std::vector<std::string>>& v) { return v ? OJ(*v) : OJ(nullptr); }

}  // namespace

nlohmann::ordered_json ConfigToJSON(const ServerConfig& c) {
  OJ j;
  j["metadataPath"] = c.metadataPath;
  j["databasePath"] = c.databasePath;
  j["listenAddress"] = c.listenAddress;
  j["maxConnections"] = c.maxConnections;
  j["maxConnectionsPerIP"] = c.maxConnectionsPerIP;
  j["maxRequestSize"] = c.maxRequestSize;
  j["maxGRPCMessageSize"] = c.maxGRPCMessageSize;
  j["gzipEnabled"] = c.gzipEnabled;
  j["rateLimit"] = c.rateLimit;
  j["clientSessionTTL"] = c.clientSessionTTL;
  j["scrollerStaleTimeout"] = c.scrollerStaleTimeout;
  j["batchStaleTimeout"] = c.batchStaleTimeout;
  j["transactionIdleTimeout"] = c.transactionIdleTimeout;
  j["transactionCleanupInterval"] = c.transactionCleanupInterval;
  j["metricsEnabled"] = c.metricsEnabled;
  j["ipAllowList"] = ListOrNull(c.ipAllowList);
  j["enableReflection"] = c.enableReflection;
  if (c.logConfig) {
    const LogConfig& l = *c.logConfig;
    j["logConfig"] = OJ{{"logLevel", l.logLevel},
                        {"serviceName", l.serviceName},
                        {"logOutput", l.logOutput},
                        {"logTarget", l.logTarget},
                        {"logRotationSize", l.logRotationSize},
                        {"logMaxFilesToKeep", l.logMaxFilesToKeep},
                        {"logGZipOnRotate", l.logGZipOnRotate},
                        {"logFileMode", l.logFileMode}};
  } else {
    j["logConfig"] = nullptr;
  }
  j["tlsEnabled"] = c.tlsEnabled;
  j["tlsCertFile"] = c.tlsCertFile;
  j["tlsKeyFile"] = c.tlsKeyFile;
  if (c.databaseSettings) {
    const DatabaseSettings& d = *c.databaseSettings;
    OJ o;
    o["encryptionPass"] = d.encryptionPass;
    o["encryptionPassFromEnv"] = d.encryptionPassFromEnv;
    o["encryptionPassFromFile"] = d.encryptionPassFromFile;
    o["encryptionPassFromURL"] = d.encryptionPassFromURL;
    o["openLockTimeout"] = d.openLockTimeout.count();
    o["compactionInterval"] = d.compactionInterval.count();
    o["writeOpHardLimit"] = d.writeOpHardLimit;
    o["deleteOpHardLimit"] = d.deleteOpHardLimit;
    o["resultSetDefaultLimit"] = d.resultSetDefaultLimit;
    o["resultSetHardLimit"] = d.resultSetHardLimit;
    o["finderBatchSize"] = d.finderBatchSize;
    o["failSetOnMissingID"] = d.failSetOnMissingID;
    o["uidGenerator"] = d.uidGenerator;
    o["engineMaxOpenFiles"] = d.engineMaxOpenFiles;
    o["engineL0CacheSize"] = d.engineL0CacheSize;
    o["engineDocCacheSize"] = d.engineDocCacheSize;
    o["engineCachedValMaxSize"] = d.engineCachedValMaxSize;
    o["engineEncryptCacheSize"] = d.engineEncryptCacheSize;
    o["engineAsyncDocCache"] = d.engineAsyncDocCache;
    o["engineReadOnly"] = d.engineReadOnly;
    o["engineSyncWrites"] = d.engineSyncWrites;
    o["engineMemTableSize"] = d.engineMemTableSize;
    o["engineL0StopWritesThreshold"] = d.engineL0StopWritesThreshold;
    o["engineL0CompactionThreshold"] = d.engineL0CompactionThreshold;
    j["databaseSettings"] = std::move(o);
  } else {
    j["databaseSettings"] = nullptr;
  }
  if (c.raftSettings) {
    const RaftSettings& r = *c.raftSettings;
    OJ o;
    o["raftEnabled"] = r.raftEnabled;
    o["raftLocalNodeID"] = r.raftLocalNodeID;
    o["raftListenAddress"] = r.raftListenAddress;
    o["raftIPAllowList"] = ListOrNull(r.raftIPAllowList);
    o["raftMetricsEnabled"] = r.raftMetricsEnabled;
    o["raftClusterPSK"] = r.raftClusterPSK;
    o["raftTLSInsecureSkipVerify"] = r.raftTLSInsecureSkipVerify;
    o["raftGzipEnabled"] = r.raftGzipEnabled;
    if (r.raftServerConfig) {
      OJ servers = OJ::array();
      for (const auto& s : r.raftServerConfig->servers) {
        servers.push_back(OJ{{"suffrage", s.suffrage},
                             {"id", s.id},
                             {"address", s.address},
                             {"grpcAddress", s.grpcAddress}});
      }
      o["raftServerConfig"] = OJ{{"servers", servers}};
    } else {
      o["raftServerConfig"] = nullptr;
    }
    if (r.raftConfig) {
      const RaftConfigSettings& rc = *r.raftConfig;
      o["raftConfig"] = OJ{{"heartbeatTimeout", rc.heartbeatTimeout},
                           {"electionTimeout", rc.electionTimeout},
                           {"commitTimeout", rc.commitTimeout},
                           {"maxAppendEntries", rc.maxAppendEntries},
                           {"batchApplyCh", rc.batchApplyCh},
                           {"trailingLogs", rc.trailingLogs},
                           {"snapshotInterval", rc.snapshotInterval},
                           {"snapshotThreshold", rc.snapshotThreshold},
                           {"leaderLeaseTimeout", rc.leaderLeaseTimeout},
                           {"logLevel", rc.logLevel},
                           {"noSnapshotRestoreOnStart", rc.noSnapshotRestoreOnStart},
                           {"preVoteDisabled", rc.preVoteDisabled},
                           {"noLegacyTelemetry", rc.noLegacyTelemetry}};
    } else {
      o["raftConfig"] = nullptr;
    }
    j["raftSettings"] = std::move(o);
  } else {
    j["raftSettings"] = nullptr;
  }
  if (c.webUISettings) {
    const WebUISettings& w = *c.webUISettings;
    OJ o;
    o["enabled"] = w.enabled;
    o["listenAddress"] = w.listenAddress;
    o["tlsEnabled"] = w.tlsEnabled;
    o["tlsCertFile"] = w.tlsCertFile;
    o["tlsKeyFile"] = w.tlsKeyFile;
    o["maxConnections"] = w.maxConnections;
    o["maxConnectionsPerIP"] = w.maxConnectionsPerIP;
    o["maxRequestSize"] = w.maxRequestSize;
    o["globalRateLimit"] = w.globalRateLimit;
    o["perIPRateLimit"] = w.perIPRateLimit;
    o["ipAllowList"] = w.ipAllowList;
    o["metricsEnabled"] = w.metricsEnabled;
    o["metricsAllowList"] = w.metricsAllowList;
    o["useCSRF"] = w.useCSRF;
    if (w.corsConfig) {
      const CORSConfig& cc = *w.corsConfig;
      o["corsConfig"] = OJ{{"enable", cc.enable},
                           {"origins", cc.origins},
                           {"requestHeaders", cc.requestHeaders},
                           {"exposedHeaders", cc.exposedHeaders},
                           {"methods", cc.methods},
                           {"maxAgeSeconds", cc.maxAgeSeconds}};
    } else {
      o["corsConfig"] = nullptr;
    }
    if (w.securityConfig) {
      const SecConfig& s = *w.securityConfig;
      o["securityConfig"] = OJ{{"enable", s.enable},
                               {"xssProtection", s.xssProtection},
                               {"contentTypeOpts", s.contentTypeOpts},
                               {"frameOpts", s.frameOpts},
                               {"hstsMaxAge", s.hstsMaxAge},
                               {"hstsIncludeSubDomains", s.hstsIncludeSubDomains},
                               {"csp", s.csp}};
    } else {
      o["securityConfig"] = nullptr;
    }
    o["trustedProxies"] = w.trustedProxies;
    j["webUISettings"] = std::move(o);
  } else {
    j["webUISettings"] = nullptr;
  }
  return j;
}

}  // namespace quillasrv::server
