// The database server's configuration file: one YAML, JSON or TOML file read
// once at start into a ServerConfig record, then filled with defaults and
// checked by SanitizeAndValidate. The record, with every default filled in,
// is what the server runs with and what the server-configuration command
// reports (with the passphrase and the cluster key blanked).
//
// Reading rules:
// - The format follows the file name's extension exactly: ".yml"/".yaml",
//   ".json", ".toml"; anything else (upper-case forms included) is refused.
// - YAML keys match exactly (case matters); inside corsConfig and
//   securityConfig the YAML keys are the names written all in lower case.
//   JSON and TOML keys match without regard to case.
// - Unknown keys are ignored; an absent key leaves the zero value.
// - The two durations of databaseSettings are duration text ("5s", "1h30m")
//   or integer nanoseconds in YAML and TOML, integer nanoseconds in JSON.
//
// Thread-safety: a ServerConfig is a plain value; functions here are safe
// for concurrent use on distinct records.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logweave/logger.h"
#include "platform/errors.h"
#include "quilla/ids.h"

namespace quillasrv::server {

struct DatabaseSettings {
  std::string encryptionPass;
  std::string encryptionPassFromEnv;
  std::string encryptionPassFromFile;
  std::string encryptionPassFromURL;
  std::chrono::nanoseconds openLockTimeout{0};
  std::chrono::nanoseconds compactionInterval{0};
  int64_t writeOpHardLimit = 0;
  int64_t deleteOpHardLimit = 0;
  int64_t resultSetDefaultLimit = 0;
  int64_t resultSetHardLimit = 0;
  int64_t finderBatchSize = 0;
  bool failSetOnMissingID = false;
  std::string uidGenerator;
  int64_t engineMaxOpenFiles = 0;
  int64_t engineL0CacheSize = 0;
  int64_t engineDocCacheSize = 0;
  int64_t engineCachedValMaxSize = 0;
  int64_t engineEncryptCacheSize = 0;
  bool engineAsyncDocCache = false;
  bool engineReadOnly = false;
  bool engineSyncWrites = false;
  uint64_t engineMemTableSize = 0;
  int64_t engineL0StopWritesThreshold = 0;
  int64_t engineL0CompactionThreshold = 0;
};

// The block that applies when the configuration has no databaseSettings.
DatabaseSettings DefaultDatabaseSettings();

struct LogConfig {
  std::string logLevel;
  std::string serviceName;
  std::string logOutput;
  std::string logTarget;
  int64_t logRotationSize = 0;
  int64_t logMaxFilesToKeep = 0;
  bool logGZipOnRotate = false;
  std::string logFileMode;
};

struct RaftServerConfiguration {
  int64_t suffrage = 0;  // 0 voter, 1 non-voter, 2 staging
  std::string id;
  std::string address;
  std::string grpcAddress;
};

struct RaftClusterConfiguration {
  std::vector<RaftServerConfiguration> servers;
};

// Raft timing in milliseconds (kept in the record and reported with it).
struct RaftConfigSettings {
  int64_t heartbeatTimeout = 0;
  int64_t electionTimeout = 0;
  int64_t commitTimeout = 0;
  int64_t maxAppendEntries = 0;
  bool batchApplyCh = false;
  uint64_t trailingLogs = 0;
  int64_t snapshotInterval = 0;
  uint64_t snapshotThreshold = 0;
  int64_t leaderLeaseTimeout = 0;
  std::string logLevel;
  bool noSnapshotRestoreOnStart = false;
  bool preVoteDisabled = false;
  bool noLegacyTelemetry = false;
};

struct RaftSettings {
  bool raftEnabled = false;
  std::string raftLocalNodeID;
  std::string raftListenAddress;
  std::optional<std::vector<std::string>> raftIPAllowList;
  bool raftMetricsEnabled = false;
  std::string raftClusterPSK;
  bool raftTLSInsecureSkipVerify = false;
  bool raftGzipEnabled = false;
  std::optional<RaftClusterConfiguration> raftServerConfig;
  std::optional<RaftConfigSettings> raftConfig;
};

// The Raft library's timing, as FromRaftConfig reads it.
struct RaftLibraryConfig {
  std::chrono::nanoseconds HeartbeatTimeout{std::chrono::milliseconds(1000)};
  std::chrono::nanoseconds ElectionTimeout{std::chrono::milliseconds(1000)};
  std::chrono::nanoseconds CommitTimeout{std::chrono::milliseconds(50)};
  int64_t MaxAppendEntries = 64;
  bool BatchApplyCh = false;
  uint64_t TrailingLogs = 10240;
  std::chrono::nanoseconds SnapshotInterval{std::chrono::seconds(120)};
  uint64_t SnapshotThreshold = 8192;
  std::chrono::nanoseconds LeaderLeaseTimeout{std::chrono::milliseconds(500)};
  std::string LogLevel = "DEBUG";
  bool NoSnapshotRestoreOnStart = false;
  bool PreVoteDisabled = false;
  bool NoLegacyTelemetry = false;
};

// Converts library timing into the block (times in whole milliseconds);
// with no library configuration the library's defaults are converted.
void FromRaftConfig(const RaftLibraryConfig* lib, RaftConfigSettings& out);

struct CORSConfig {
  bool enable = false;
  std::string origins;
  std::string requestHeaders;
  std::string exposedHeaders;
  std::string methods;
  int64_t maxAgeSeconds = 0;
};

struct SecConfig {
  bool enable = false;
  std::string xssProtection;
  std::string contentTypeOpts;
  std::string frameOpts;
  int64_t hstsMaxAge = 0;
  bool hstsIncludeSubDomains = false;
  std::string csp;
};

struct WebUISettings {
  bool enabled = false;
  std::string listenAddress;
  bool tlsEnabled = false;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  int64_t maxConnections = 0;
  int64_t maxConnectionsPerIP = 0;
  int64_t maxRequestSize = 0;
  int64_t globalRateLimit = 0;
  int64_t perIPRateLimit = 0;
  std::vector<std::string> ipAllowList;
  bool metricsEnabled = false;
  std::vector<std::string> metricsAllowList;
  bool useCSRF = false;
  std::optional<CORSConfig> corsConfig;
  std::optional<SecConfig> securityConfig;
  std::vector<std::string> trustedProxies;
};

// The web console's settings when the configuration has none.
WebUISettings NewDefaultWebUISettings();

struct ServerConfig {
  std::string metadataPath;
  std::string databasePath;
  std::string listenAddress;
  int64_t maxConnections = 0;
  int64_t maxConnectionsPerIP = 0;
  int64_t maxRequestSize = 0;
  int64_t maxGRPCMessageSize = 0;
  bool gzipEnabled = false;
  uint64_t rateLimit = 0;
  int64_t clientSessionTTL = 0;            // minutes
  int64_t scrollerStaleTimeout = 0;        // seconds
  int64_t batchStaleTimeout = 0;           // seconds
  int64_t transactionIdleTimeout = 0;      // seconds
  int64_t transactionCleanupInterval = 0;  // seconds
  bool metricsEnabled = false;
  std::optional<std::vector<std::string>> ipAllowList;
  bool enableReflection = false;
  std::optional<LogConfig> logConfig;
  bool tlsEnabled = false;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::optional<DatabaseSettings> databaseSettings;
  std::optional<RaftSettings> raftSettings;
  std::optional<WebUISettings> webUISettings;

  // Fills defaults in place and returns the first violation. Idempotent on
  // a record it has already filled.
  platform::Status SanitizeAndValidate();

  // Replaces encryptionPass with the first configured source (URL, file,
  // environment variable); fails when a configured source fails.
  platform::Status ResolveEncryptionPass();

  // The document-id generator named by uidGenerator; UID when the block is
  // absent or the name is unknown.
  quilla::UIDGenerator ResolvedUIDGenerator() const;
};

// Reads, decodes and validates a configuration file.
platform::Result<ServerConfig> ConfigFromFile(std::string_view path);

// Decodes configuration text of the named format ("yaml", "json" or "toml")
// without validating it.
platform::Result<ServerConfig> DecodeConfig(std::string_view text, std::string_view format);

// The record as the configuration report writes it: the configuration keys
// in declaration order, durations as integer nanoseconds, absent blocks as
// null.
nlohmann::ordered_json ConfigToJSON(const ServerConfig& cfg);

// One database option in the order the database core receives them; the
// open-database cache turns the list into the core's option functions.
enum class DbOptionKind {
  FileModes,                    // dirMode, fileMode
  Logger,                       // logger
  Encryption,                   // text
  OpenLockTimeout,              // duration
  CompactionInterval,           // duration
  ResultSetDefaultLimit,        // number
  ResultSetHardLimit,           // number
  FinderBatchSize,              // number
  UIDGenerator,                 // uidGen
  EngineMaxOpenFiles,           // number
  EngineL0CacheSize,            // number
  EngineDocumentCacheSize,      // number
  EngineCachedValMaxSize,       // number
  EngineEncryptionCacheSize,    // number
  EngineAsyncDocCacheInBatch,   // flag
  EngineReadOnly,               // flag
  EngineSyncWrites,             // flag
  EngineMemTableSize,           // unsignedNumber
  EngineL0StopWritesThreshold,  // number
  EngineL0CompactionThreshold,  // number
};

struct DbOption {
  DbOptionKind kind;
  int64_t number = 0;
  uint64_t unsignedNumber = 0;
  bool flag = false;
  std::string text;
  std::chrono::nanoseconds duration{0};
  uint32_t dirMode = 0, fileMode = 0;
  std::shared_ptr<logweave::Logger> logger;
  quilla::UIDGenerator uidGen;
};

// The ordered option list for opening or creating a user database.
std::vector<DbOption> GetDatabaseOptions(const ServerConfig& cfg,
                                         std::shared_ptr<logweave::Logger> logger);

// The logger of a logConfig block (defaults written back into the block);
// a discarding logger without a block; nullptr when logOutput names no known
// output.
std::shared_ptr<logweave::Logger> GetLoggerFromConfig(std::optional<LogConfig>& cfg);

// The severity for a logLevel text (compared after lowering the case).
logweave::Severity SeverityFromLogLevel(std::string_view level);

// The text of an HTTP GET answer with status 200 within 5 s; empty on any
// failure. Only https URLs are fetched (http only to a loopback host), so
// that a secret never travels in clear.
std::string GetUrlAsString(std::string_view url);

}  // namespace quillasrv::server
