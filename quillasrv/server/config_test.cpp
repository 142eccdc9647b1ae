#include "quillasrv/server/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/testing/temp_dir.h"

namespace quillasrv::server {
namespace {

class ConfigFiles : public platform::testing::TempDirTest {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    return dir_.Write(name, text);
  }
};

// One configuration written in each of the three formats must decode to the
// same record.
struct Equivalent {
  std::string yaml, json, toml;
};

const Equivalent kFull = {
    R"(metadataPath: /srv/meta
databasePath: /srv/dbs
listenAddress: 127.0.0.1:4000
maxConnections: 7
gzipEnabled: true
rateLimit: 5
clientSessionTTL: 30
ipAllowList: [10.0.0.0/8, "::1"]
tlsEnabled: true
tlsCertFile: /c.pem
tlsKeyFile: /k.pem
databaseSettings:
  openLockTimeout: 1h30m
  compactionInterval: 1000
  resultSetDefaultLimit: 50
  uidGenerator: " UUID "
  engineSyncWrites: true
raftSettings:
  raftEnabled: true
  raftLocalNodeID: n1
  raftServerConfig:
    servers:
      - {suffrage: 0, id: n2, address: "10.0.0.2:31569", grpcAddress: "10.0.0.2:31415"}
      - {suffrage: 1, id: n3, address: "10.0.0.3:31569"}
  raftConfig:
    heartbeatTimeout: 0
    logLevel: ""
webUISettings:
  enabled: true
  corsConfig:
    enable: true
    requestheaders: X-One
    maxageseconds: 60
  securityConfig:
    hstsincludesubdomains: false
)",
    R"({"MetadataPath": "/srv/meta", "databasePath": "/srv/dbs",
  "listenaddress": "127.0.0.1:4000", "maxConnections": 7, "gzipEnabled": true,
  "rateLimit": 5, "clientSessionTTL": 30, "ipAllowList": ["10.0.0.0/8", "::1"],
  "tlsEnabled": true, "tlsCertFile": "/c.pem", "tlsKeyFile": "/k.pem",
  "databaseSettings": {"openLockTimeout": 5400000000000, "compactionInterval": 1000,
    "resultSetDefaultLimit": 50, "uidGenerator": " UUID ", "engineSyncWrites": true},
  "raftSettings": {"raftEnabled": true, "raftLocalNodeID": "n1",
    "raftServerConfig": {"servers": [
      {"suffrage": 0, "id": "n2", "address": "10.0.0.2:31569", "grpcAddress": "10.0.0.2:31415"},
      {"suffrage": 1, "id": "n3", "address": "10.0.0.3:31569"}]},
    "raftConfig": {"heartbeatTimeout": 0, "logLevel": ""}},
  "webUISettings": {"enabled": true,
    "corsConfig": {"enable": true, "requestHeaders": "X-One", "maxAgeSeconds": 60},
    "securityConfig": {"hstsIncludeSubDomains": false}}}
)",
    R"(metadataPath = "/srv/meta"
databasePath = "/srv/dbs"
LISTENADDRESS = "127.0.0.1:4000"
maxConnections = 7
gzipEnabled = true
rateLimit = 5
clientSessionTTL = 30
ipAllowList = ["10.0.0.0/8", "::1"]
tlsEnabled = true
tlsCertFile = "/c.pem"
tlsKeyFile = "/k.pem"
[databaseSettings]
openLockTimeout = "1h30m"
compactionInterval = 1000
resultSetDefaultLimit = 50
uidGenerator = " UUID "
engineSyncWrites = true
[raftSettings]
raftEnabled = true
raftLocalNodeID = "n1"
[[raftSettings.raftServerConfig.servers]]
suffrage = 0
id = "n2"
address = "10.0.0.2:31569"
grpcAddress = "10.0.0.2:31415"
[[raftSettings.raftServerConfig.servers]]
suffrage = 1
id = "n3"
address = "10.0.0.3:31569"
[raftSettings.raftConfig]
heartbeatTimeout = 0
logLevel = ""
[webUISettings]
enabled = true
[webUISettings.corsConfig]
enable = true
requestHeaders = "X-One"
maxAgeSeconds = 60
[webUISettings.securityConfig]
hstsIncludeSubDomains = false
)"};

TEST_F(ConfigFiles, SameRecordFromYamlJsonAndToml) {
  auto y = ConfigFromFile(Write("c.yaml", kFull.yaml));
  auto j = ConfigFromFile(Write("c.json", kFull.json));
  auto t = ConfigFromFile(Write("c.toml", kFull.toml));
  ASSERT_TRUE(y) << y.error().Message();
  ASSERT_TRUE(j) << j.error().Message();
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(ConfigToJSON(*y).dump(1), ConfigToJSON(*j).dump(1));
  EXPECT_EQ(ConfigToJSON(*y).dump(1), ConfigToJSON(*t).dump(1));

  const ServerConfig& c = *y;
  EXPECT_EQ(c.listenAddress, "127.0.0.1:4000");
  EXPECT_EQ(c.maxConnections, 7);
  EXPECT_EQ(c.maxGRPCMessageSize, 67108864);
  EXPECT_EQ(c.rateLimit, 5u);
  EXPECT_EQ(*c.ipAllowList, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  EXPECT_EQ(c.databaseSettings->openLockTimeout, std::chrono::minutes(90));
  EXPECT_EQ(c.databaseSettings->compactionInterval, std::chrono::nanoseconds(1000));
  EXPECT_EQ(c.databaseSettings->resultSetHardLimit, 100000);
  EXPECT_EQ(c.databaseSettings->writeOpHardLimit, 10000);
  EXPECT_EQ(c.ResolvedUIDGenerator()().size(), 36u);  // UUID text

  // Raft on: the local node is appended with suffrage 0 and no gRPC address;
  // a present raftConfig gets the per-key defaults, trailingLogs stays 0.
  const auto& servers = c.raftSettings->raftServerConfig->servers;
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[2].id, "n1");
  EXPECT_EQ(servers[2].address, "127.0.0.1:31569");
  EXPECT_EQ(servers[2].suffrage, 0);
  EXPECT_EQ(servers[2].grpcAddress, "");
  EXPECT_EQ(c.raftSettings->raftConfig->heartbeatTimeout, 1000);
  EXPECT_EQ(c.raftSettings->raftConfig->logLevel, "INFO");
  EXPECT_EQ(c.raftSettings->raftConfig->trailingLogs, 0u);

  // Web console: CORS defaults where empty, HSTS sub-domains forced on.
  const auto& w = *c.webUISettings;
  EXPECT_EQ(w.listenAddress, "127.0.0.1:31173");
  EXPECT_EQ(w.maxConnections, 1000);
  EXPECT_EQ(w.corsConfig->requestHeaders, "X-One");
  EXPECT_EQ(w.corsConfig->origins, "*");
  EXPECT_EQ(w.corsConfig->maxAgeSeconds, 60);
  EXPECT_TRUE(w.securityConfig->hstsIncludeSubDomains);
  EXPECT_EQ(w.securityConfig->csp, "default-src 'self'");
}

TEST_F(ConfigFiles, EmptyYamlAndTomlGiveDefaultsEmptyJsonFails) {
  for (const char* name : {"e.yaml", "e.yml", "e.toml"}) {
    auto c = ConfigFromFile(Write(name, ""));
    ASSERT_TRUE(c) << name << ": " << c.error().Message();
    EXPECT_EQ(c->metadataPath, "./metadata");
    EXPECT_EQ(c->databasePath, "./databases");
    EXPECT_EQ(c->listenAddress, "127.0.0.1:31415");
    EXPECT_EQ(c->maxConnections, 1000);
    EXPECT_EQ(c->maxConnectionsPerIP, 100);
    EXPECT_EQ(c->maxRequestSize, 10485760);
    EXPECT_EQ(c->maxGRPCMessageSize, 67108864);
    EXPECT_EQ(c->transactionIdleTimeout, 120);
    EXPECT_EQ(c->transactionCleanupInterval, 30);
    EXPECT_TRUE(c->ipAllowList && c->ipAllowList->empty());
    EXPECT_FALSE(c->logConfig.has_value());
    EXPECT_TRUE(c->databaseSettings->engineSyncWrites);
    EXPECT_EQ(c->databaseSettings->openLockTimeout, std::chrono::seconds(5));
    EXPECT_EQ(c->databaseSettings->compactionInterval, std::chrono::hours(24));
    EXPECT_EQ(c->databaseSettings->resultSetDefaultLimit, 20000);
    EXPECT_FALSE(c->raftSettings->raftEnabled);
    EXPECT_EQ(c->raftSettings->raftListenAddress, "127.0.0.1:31569");
    EXPECT_EQ(c->raftSettings->raftConfig->trailingLogs, 10240u);
    EXPECT_EQ(c->raftSettings->raftConfig->logLevel, "DEBUG");
    EXPECT_EQ(c->webUISettings->maxConnections, 100);  // the console's own defaults
  }
  std::string path = Write("e.json", "");
  auto j = ConfigFromFile(path);
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().Message().starts_with("failed to unmarshal data: " + path + ", error: "))
      << j.error().Message();
}

TEST_F(ConfigFiles, RefusalsOfTheLoader) {
  struct Case {
    std::string name;  // file to create, or "" for the folder itself
    std::string expect;
  };
  std::string folder = dir_.path();
  std::vector<Case> cases = {
      {"c.YAML", "unsupported file type: .YAML"},
      {"config", "unsupported file type: "},
      {"", "file does not exist: " + folder},
      {"t.yaml", "invalid server config: TLS is enabled but cert/key files are not provided"},
      {"u.yaml",
       "invalid server config: invalid database settings: unknown UID generator name: \"ulid\""},
      {"r.toml", "invalid server config: RAFT is enabled but LocalNodeID is not provided"},
  };
  Write("c.YAML", "listenAddress: x");
  Write("config", "");
  Write("t.yaml", "tlsEnabled: true\ntlsCertFile: /c.pem\n");
  Write("u.yaml", "databaseSettings:\n  uidGenerator: ulid\n");
  Write("r.toml", "[raftSettings]\nraftEnabled = true\n");
  for (const Case& c : cases) {
    std::string path = c.name.empty() ? folder : dir_.Path(c.name);
    auto r = ConfigFromFile(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.expect) << c.name;
  }
  auto missing = ConfigFromFile(dir_.Path("nope.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "file does not exist: " + dir_.Path("nope.yaml"));
}

TEST_F(ConfigFiles, KeyCaseRulesPerFormat) {
  // YAML matches keys exactly; JSON and TOML ignore case.
  auto y = ConfigFromFile(Write("k.yaml", "ListenAddress: 127.0.0.1:9\n"));
  auto j = ConfigFromFile(Write("k.json", R"({"LISTENADDRESS": "127.0.0.1:9"})"));
  auto t = ConfigFromFile(Write("k.toml", "ListenAddress = \"127.0.0.1:9\"\n"));
  ASSERT_TRUE(y && j && t);
  EXPECT_EQ(y->listenAddress, "127.0.0.1:31415");
  EXPECT_EQ(j->listenAddress, "127.0.0.1:9");
  EXPECT_EQ(t->listenAddress, "127.0.0.1:9");
  // YAML spells the CORS keys in lower case; the mixed-case form is unknown.
  auto cors = ConfigFromFile(
      Write("cors.yaml",
            "webUISettings:\n  corsConfig:\n    requestHeaders: A\n    exposedheaders: B\n"));
  ASSERT_TRUE(cors);
  EXPECT_EQ(cors->webUISettings->corsConfig->requestHeaders,
            "Origin,Authorization,Content-Type,Accept");
  EXPECT_EQ(cors->webUISettings->corsConfig->exposedHeaders, "B");
}

TEST_F(ConfigFiles, TypeErrorsAndDurationsPerFormat) {
  // JSON durations are integers only; text is a decoding error there.
  auto j = ConfigFromFile(Write("d.json", R"({"databaseSettings": {"openLockTimeout": "5s"}})"));
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().Message().starts_with("failed to unmarshal data: "));
  auto y = ConfigFromFile(Write("d.yaml", "maxConnections: many\n"));
  ASSERT_FALSE(y);
  EXPECT_TRUE(y.error().Message().starts_with("failed to unmarshal data: "));
  auto neg = ConfigFromFile(Write("n.json", R"({"rateLimit": -1})"));
  ASSERT_FALSE(neg);
  auto ns = ConfigFromFile(Write("d2.yaml", "databaseSettings:\n  openLockTimeout: 2500\n"));
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->databaseSettings->openLockTimeout, std::chrono::nanoseconds(2500));
}

TEST_F(ConfigFiles, PresentDatabaseBlockKeepsItsZeroes) {
  auto c = ConfigFromFile(Write("p.yaml", "databaseSettings:\n  finderBatchSize: 3\n"));
  ASSERT_TRUE(c);
  const DatabaseSettings& d = *c->databaseSettings;
  EXPECT_FALSE(d.engineSyncWrites);  // absent key in a present block: off
  EXPECT_EQ(d.openLockTimeout.count(), 0);
  EXPECT_EQ(d.resultSetHardLimit, 100000);
  EXPECT_EQ(d.deleteOpHardLimit, 50000);

  auto opts = GetDatabaseOptions(*c, nullptr);
  std::vector<DbOptionKind> kinds;
  for (const auto& o : opts) kinds.push_back(o.kind);
  EXPECT_EQ(kinds, (std::vector<DbOptionKind>{
                       DbOptionKind::FileModes, DbOptionKind::ResultSetHardLimit,
                       DbOptionKind::FinderBatchSize, DbOptionKind::UIDGenerator,
                       DbOptionKind::EngineAsyncDocCacheInBatch, DbOptionKind::EngineReadOnly,
                       DbOptionKind::EngineSyncWrites}));
  EXPECT_EQ(opts[0].dirMode, 0750u);
  EXPECT_EQ(opts[0].fileMode, 0640u);
  EXPECT_FALSE(opts.back().flag);
}

TEST(ConfigOptions, DefaultBlockOptionOrder) {
  ServerConfig c;
  ASSERT_TRUE(c.SanitizeAndValidate());
  c.databaseSettings->encryptionPass = "pw";
  auto opts = GetDatabaseOptions(c, logweave::NewDiscard());
  std::vector<DbOptionKind> kinds;
  for (const auto& o : opts) kinds.push_back(o.kind);
  EXPECT_EQ(kinds,
            (std::vector<DbOptionKind>{
                DbOptionKind::FileModes, DbOptionKind::Logger, DbOptionKind::Encryption,
                DbOptionKind::OpenLockTimeout, DbOptionKind::CompactionInterval,
                DbOptionKind::ResultSetDefaultLimit, DbOptionKind::ResultSetHardLimit,
                DbOptionKind::UIDGenerator, DbOptionKind::EngineDocumentCacheSize,
                DbOptionKind::EngineCachedValMaxSize, DbOptionKind::EngineEncryptionCacheSize,
                DbOptionKind::EngineAsyncDocCacheInBatch, DbOptionKind::EngineReadOnly,
                DbOptionKind::EngineSyncWrites}));
  EXPECT_EQ(opts[2].text, "pw");
  EXPECT_TRUE(opts.back().flag);
}

TEST(ConfigOptions, RaftOffDropsConfiguredClusterKeys) {
  auto c = DecodeConfig(
      "raftSettings:\n  raftListenAddress: 10.1.1.1:1\n  raftClusterPSK: k\n"
      "  raftServerConfig:\n    servers:\n      - {id: a}\n",
      "yaml");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SanitizeAndValidate());
  EXPECT_EQ(c->raftSettings->raftListenAddress, "127.0.0.1:31569");
  EXPECT_TRUE(c->raftSettings->raftServerConfig->servers.empty());
  EXPECT_EQ(c->raftSettings->raftClusterPSK, "k");  // other keys stay
  // Idempotent on a filled record.
  std::string once = ConfigToJSON(*c).dump();
  ASSERT_TRUE(c->SanitizeAndValidate());
  EXPECT_EQ(ConfigToJSON(*c).dump(), once);
}

TEST_F(ConfigFiles, PassphraseSources) {
  ServerConfig c;
  ASSERT_TRUE(c.SanitizeAndValidate());
  c.databaseSettings->encryptionPass = "  literal  ";
  ASSERT_TRUE(c.ResolveEncryptionPass());
  EXPECT_EQ(c.databaseSettings->encryptionPass, "  literal  ");

  c.databaseSettings->encryptionPassFromFile = Write("pass.txt", "from-file\n");
  ASSERT_TRUE(c.ResolveEncryptionPass());
  EXPECT_EQ(c.databaseSettings->encryptionPass, "from-file");

  c.databaseSettings->encryptionPassFromFile = dir_.Path("absent");
  auto st = c.ResolveEncryptionPass();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to read encryption passphrase from file: "));

  c.databaseSettings->encryptionPassFromFile.clear();
  c.databaseSettings->encryptionPassFromEnv = "KX_SRV_TEST_PASS_UNSET";
  ::unsetenv("KX_SRV_TEST_PASS_UNSET");
  st = c.ResolveEncryptionPass();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "encryption passphrase environment variable KX_SRV_TEST_PASS_UNSET is not set");
  ::setenv("KX_SRV_TEST_PASS_UNSET", " env-pass ", 1);
  ASSERT_TRUE(c.ResolveEncryptionPass());
  EXPECT_EQ(c.databaseSettings->encryptionPass, "env-pass");

  // The URL comes first and is the only source read; a plain-http URL to
  // another machine is never fetched.
  c.databaseSettings->encryptionPassFromURL = "http://192.0.2.1/pass";
  st = c.ResolveEncryptionPass();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to fetch encryption passphrase from URL");
  ::unsetenv("KX_SRV_TEST_PASS_UNSET");
}

TEST(ConfigLogger, SeverityAndOutputs) {
  struct Case {
    std::string level;
    logweave::Severity want;
  };
  for (const Case& c : std::vector<Case>{{"TRACE", 1},
                                         {"debug", 2},
                                         {"Warn", 4},
                                         {"WARNING", 3},
                                         {"error", 5},
                                         {"info", 3},
                                         {"bogus", 3}}) {
    EXPECT_EQ(SeverityFromLogLevel(c.level), c.want) << c.level;
  }
  std::optional<LogConfig> none;
  EXPECT_NE(GetLoggerFromConfig(none), nullptr);
  std::optional<LogConfig> file{LogConfig{}};
  file->logOutput = "File";
  EXPECT_EQ(GetLoggerFromConfig(file), nullptr);
  std::optional<LogConfig> dflt{LogConfig{}};
  dflt->logOutput = "stderr";
  EXPECT_NE(GetLoggerFromConfig(dflt), nullptr);
  EXPECT_EQ(dflt->serviceName, "quilladb");  // defaults written back
  EXPECT_EQ(dflt->logRotationSize, 10485760);
  EXPECT_EQ(dflt->logLevel, "info");
}

}  // namespace
}  // namespace quillasrv::server
