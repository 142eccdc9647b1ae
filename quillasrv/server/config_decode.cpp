// Decoding of the configuration file's three formats into ServerConfig.
//
// Every format is first turned into one JSON tree; YAML scalars stay texts
// (YAML leaves a scalar's type to the field that reads it) and TOML values
// keep their types. One reader then fills the record, matching keys exactly
// for YAML and without regard to case for JSON and TOML.
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <exception>
#include <sstream>

#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/json_member.h"
#include "quillasrv/server/config.h"
#include "quillasrv/server/text_tree.h"

namespace quillasrv::server {
namespace {

using Json = nlohmann::json;

enum class Format { kYaml, kJson, kToml };

platform::Error DecodeErr(std::string_view fmt, std::string_view key) {
  return platform::errors::New(platform::Sprintf(fmt, key));
}

// YAML: every scalar as text, nulls as null.
Json FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      return n.Scalar();
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& item : n) arr.push_back(FromYaml(item));
      return arr;
    }
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      for (const auto& kv : n) obj[kv.first.as<std::string>()] = FromYaml(kv.second);
      return obj;
    }
  }
  return nullptr;
}

Json FromToml(const toml::node& n) {
  if (auto* t = n.as_table()) {
    Json obj = Json::object();
    for (auto&& [k, v] : *t) obj[std::string(k.str())] = FromToml(v);
    return obj;
  }
  if (auto* a = n.as_array()) {
    Json arr = Json::array();
    for (auto&& v : *a) arr.push_back(FromToml(v));
    return arr;
  }
  if (auto* s = n.as_string()) return s->get();
  if (auto* i = n.as_integer()) return i->get();
  if (auto* f = n.as_floating_point()) return f->get();
  if (auto* b = n.as_boolean()) return b->get();
  // Dates and times: their TOML text.
  std::ostringstream out;
  n.visit([&](auto&& v) { out << v; });
  return out.str();
}

class Reader {
 public:
  explicit Reader(Format f) : fmt_(f) {}

  // The member named key; for YAML the exact key, else any case.
  const Json* Member(const Json& obj, std::string_view key) const {
    const Json* m = TreeMember(obj, key, fmt_ == Format::kYaml);
    if (m && m->is_null()) return nullptr;
    return m;
  }

  bool IsYaml() const { return fmt_ == Format::kYaml; }

  platform::Status Str(const Json& obj, std::string_view key, std::string& out) const {
    const Json* m = Member(obj, key);
    if (!m) return platform::Ok();
    if (m->is_string()) {
      out = m->get<std::string>();
      return platform::Ok();
    }
    return platform::Fail(DecodeErr("cannot read %s: expected a text", key));
  }

  template <class Int>
  platform::Status Integer(const Json& obj, std::string_view key, Int& out) const {
    const Json* m = Member(obj, key);
    if (!m) return platform::Ok();
    if (IsYaml() && m->is_string()) {
      std::string s = m->get<std::string>();
      std::string_view v = s;
      if (!v.empty() && v.front() == '+') v.remove_prefix(1);
      Int parsed{};
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
      if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) {
        out = parsed;
        return platform::Ok();
      }
    } else if (!IsYaml() && m->is_number_integer()) {
      if constexpr (std::is_unsigned_v<Int>) {
        if (m->is_number_unsigned()) {
          out = m->get<Int>();
          return platform::Ok();
        }
        if (m->get<int64_t>() >= 0) {
          out = static_cast<Int>(m->get<int64_t>());
          return platform::Ok();
        }
      } else {
        if (m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(INT64_MAX)) {
          return platform::Fail(DecodeErr("cannot read %s: number out of range", key));
        }
        out = static_cast<Int>(m->get<int64_t>());
        return platform::Ok();
      }
    }
    return platform::Fail(DecodeErr(std::is_unsigned_v<Int>
                                        ? "cannot read %s: expected an unsigned integer"
                                        : "cannot read %s: expected an integer",
                                    key));
  }

  platform::Status Bool(const Json& obj, std::string_view key, bool& out) const {
    const Json* m = Member(obj, key);
    if (!m) return platform::Ok();
    if (m->is_boolean()) {
      out = m->get<bool>();
      return platform::Ok();
    }
    if (IsYaml() && m->is_string()) {
      const std::string& s = m->get_ref<const std::string&>();
      if (s == "true" || s == "True" || s == "TRUE") {
        out = true;
        return platform::Ok();
      }
      if (s == "false" || s == "False" || s == "FALSE") {
        out = false;
        return platform::Ok();
      }
    }
    return platform::Fail(DecodeErr("cannot read %s: expected true or false", key));
  }

  platform::Status Strings(const Json& obj, std::string_view key,
                           std::optional<std::vector<std::string>>& out) const {
    const Json* m = Member(obj, key);
    if (!m) return platform::Ok();
    if (!m->is_array()) return platform::Fail(DecodeErr("cannot read %s: expected a list", key));
    std::vector<std::string> list;
    for (const Json& item : *m) {
      if (!item.is_string()) {
        return platform::Fail(DecodeErr("cannot read %s: expected a list of texts", key));
      }
      list.push_back(item.get<std::string>());
    }
    out = std::move(list);
    return platform::Ok();
  }

  platform::Status Strings(const Json& obj, std::string_view key,
                           std::vector<std::string>& out) const {
    std::optional<std::vector<std::string>> v;
    if (auto st = Strings(obj, key, v); !st) return st;
    if (v) out = std::move(*v);
    return platform::Ok();
  }

  // Duration text or integer nanoseconds (YAML and TOML); integer
  // nanoseconds only (JSON).
  platform::Status Duration(const Json& obj, std::string_view key,
                            std::chrono::nanoseconds& out) const {
    const Json* m = Member(obj, key);
    if (!m) return platform::Ok();
    if (fmt_ != Format::kJson && m->is_string()) {
      const std::string& s = m->get_ref<const std::string&>();
      if (auto d = platform::ParseDuration(s)) {
        out = *d;
        return platform::Ok();
      }
      if (IsYaml()) {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) {
          out = std::chrono::nanoseconds(n);
          return platform::Ok();
        }
      }
      return platform::Fail(DecodeErr("cannot read %s: invalid duration", key));
    }
    if (m->is_number_integer()) {
      out = std::chrono::nanoseconds(m->get<int64_t>());
      return platform::Ok();
    }
    return platform::Fail(DecodeErr("cannot read %s: expected a duration", key));
  }

  // A present, non-null block must be an object.
  platform::Result<const Json*> Block(const Json& obj, std::string_view key) const {
    const Json* m = Member(obj, key);
    if (!m) return nullptr;
    if (!m->is_object()) return platform::Fail(DecodeErr("cannot read %s: expected a block", key));
    return m;
  }

 private:
  Format fmt_;
};

#define KX_TRY(expr)            \
  do {                          \
    auto kx_st_ = (expr);       \
    if (!kx_st_) return kx_st_; \
  } while (0)

platform::Status ReadDatabaseSettings(const Reader& r, const Json& j, DatabaseSettings& d) {
  KX_TRY(r.Str(j, "encryptionPass", d.encryptionPass));
  KX_TRY(r.Str(j, "encryptionPassFromEnv", d.encryptionPassFromEnv));
  KX_TRY(r.Str(j, "encryptionPassFromFile", d.encryptionPassFromFile));
  KX_TRY(r.Str(j, "encryptionPassFromURL", d.encryptionPassFromURL));
  KX_TRY(r.Duration(j, "openLockTimeout", d.openLockTimeout));
  KX_TRY(r.Duration(j, "compactionInterval", d.compactionInterval));
  KX_TRY(r.Integer(j, "writeOpHardLimit", d.writeOpHardLimit));
  KX_TRY(r.Integer(j, "deleteOpHardLimit", d.deleteOpHardLimit));
  KX_TRY(r.Integer(j, "resultSetDefaultLimit", d.resultSetDefaultLimit));
  KX_TRY(r.Integer(j, "resultSetHardLimit", d.resultSetHardLimit));
  KX_TRY(r.Integer(j, "finderBatchSize", d.finderBatchSize));
  KX_TRY(r.Bool(j, "failSetOnMissingID", d.failSetOnMissingID));
  KX_TRY(r.Str(j, "uidGenerator", d.uidGenerator));
  KX_TRY(r.Integer(j, "engineMaxOpenFiles", d.engineMaxOpenFiles));
  KX_TRY(r.Integer(j, "engineL0CacheSize", d.engineL0CacheSize));
  KX_TRY(r.Integer(j, "engineDocCacheSize", d.engineDocCacheSize));
  KX_TRY(r.Integer(j, "engineCachedValMaxSize", d.engineCachedValMaxSize));
  KX_TRY(r.Integer(j, "engineEncryptCacheSize", d.engineEncryptCacheSize));
  KX_TRY(r.Bool(j, "engineAsyncDocCache", d.engineAsyncDocCache));
  KX_TRY(r.Bool(j, "engineReadOnly", d.engineReadOnly));
  KX_TRY(r.Bool(j, "engineSyncWrites", d.engineSyncWrites));
  KX_TRY(r.Integer(j, "engineMemTableSize", d.engineMemTableSize));
  KX_TRY(r.Integer(j, "engineL0StopWritesThreshold", d.engineL0StopWritesThreshold));
  KX_TRY(r.Integer(j, "engineL0CompactionThreshold", d.engineL0CompactionThreshold));
  return platform::Ok();
}

platform::Status ReadLogConfig(const Reader& r, const Json& j, LogConfig& l) {
  KX_TRY(r.Str(j, "logLevel", l.logLevel));
  KX_TRY(r.Str(j, "serviceName", l.serviceName));
  KX_TRY(r.Str(j, "logOutput", l.logOutput));
  KX_TRY(r.Str(j, "logTarget", l.logTarget));
  KX_TRY(r.Integer(j, "logRotationSize", l.logRotationSize));
  KX_TRY(r.Integer(j, "logMaxFilesToKeep", l.logMaxFilesToKeep));
  KX_TRY(r.Bool(j, "logGZipOnRotate", l.logGZipOnRotate));
  KX_TRY(r.Str(j, "logFileMode", l.logFileMode));
  return platform::Ok();
}

platform::Status ReadRaftSettings(const Reader& r, const Json& j, RaftSettings& s) {
  KX_TRY(r.Bool(j, "raftEnabled", s.raftEnabled));
  KX_TRY(r.Str(j, "raftLocalNodeID", s.raftLocalNodeID));
  KX_TRY(r.Str(j, "raftListenAddress", s.raftListenAddress));
  KX_TRY(r.Strings(j, "raftIPAllowList", s.raftIPAllowList));
  KX_TRY(r.Bool(j, "raftMetricsEnabled", s.raftMetricsEnabled));
  KX_TRY(r.Str(j, "raftClusterPSK", s.raftClusterPSK));
  KX_TRY(r.Bool(j, "raftTLSInsecureSkipVerify", s.raftTLSInsecureSkipVerify));
  KX_TRY(r.Bool(j, "raftGzipEnabled", s.raftGzipEnabled));
  auto sc = r.Block(j, "raftServerConfig");
  if (!sc) return platform::Fail(sc.error());
  if (*sc) {
    RaftClusterConfiguration cc;
    if (const Json* list = r.Member(**sc, "servers")) {
      if (!list->is_array())
        return platform::Fail(DecodeErr("cannot read %s: expected a list", "servers"));
      for (const Json& e : *list) {
        if (!e.is_object()) {
          return platform::Fail(DecodeErr("cannot read %s: expected a list of blocks", "servers"));
        }
        RaftServerConfiguration one;
        KX_TRY(r.Integer(e, "suffrage", one.suffrage));
        KX_TRY(r.Str(e, "id", one.id));
        KX_TRY(r.Str(e, "address", one.address));
        KX_TRY(r.Str(e, "grpcAddress", one.grpcAddress));
        cc.servers.push_back(std::move(one));
      }
    }
    s.raftServerConfig = std::move(cc);
  }
  auto rc = r.Block(j, "raftConfig");
  if (!rc) return platform::Fail(rc.error());
  if (*rc) {
    const Json& b = **rc;
    RaftConfigSettings c;
    KX_TRY(r.Integer(b, "heartbeatTimeout", c.heartbeatTimeout));
    KX_TRY(r.Integer(b, "electionTimeout", c.electionTimeout));
    KX_TRY(r.Integer(b, "commitTimeout", c.commitTimeout));
    KX_TRY(r.Integer(b, "maxAppendEntries", c.maxAppendEntries));
    KX_TRY(r.Bool(b, "batchApplyCh", c.batchApplyCh));
    KX_TRY(r.Integer(b, "trailingLogs", c.trailingLogs));
    KX_TRY(r.Integer(b, "snapshotInterval", c.snapshotInterval));
    KX_TRY(r.Integer(b, "snapshotThreshold", c.snapshotThreshold));
    KX_TRY(r.Integer(b, "leaderLeaseTimeout", c.leaderLeaseTimeout));
    KX_TRY(r.Str(b, "logLevel", c.logLevel));
    KX_TRY(r.Bool(b, "noSnapshotRestoreOnStart", c.noSnapshotRestoreOnStart));
    KX_TRY(r.Bool(b, "preVoteDisabled", c.preVoteDisabled));
    KX_TRY(r.Bool(b, "noLegacyTelemetry", c.noLegacyTelemetry));
    s.raftConfig = std::move(c);
  }
  return platform::Ok();
}

// YAML spells the keys of the CORS and security blocks all in lower case.
std::string SubKey(const Reader& r, std::string_view key) {
  return r.IsYaml() ? platform::ToLowerASCII(key) : std::string(key);
}

platform::Status ReadWebUISettings(const Reader& r, const Json& j, WebUISettings& w) {
  KX_TRY(r.Bool(j, "enabled", w.enabled));
  KX_TRY(r.Str(j, "listenAddress", w.listenAddress));
  KX_TRY(r.Bool(j, "tlsEnabled", w.tlsEnabled));
  KX_TRY(r.Str(j, "tlsCertFile", w.tlsCertFile));
  KX_TRY(r.Str(j, "tlsKeyFile", w.tlsKeyFile));
  KX_TRY(r.Integer(j, "maxConnections", w.maxConnections));
  KX_TRY(r.Integer(j, "maxConnectionsPerIP", w.maxConnectionsPerIP));
  KX_TRY(r.Integer(j, "maxRequestSize", w.maxRequestSize));
  KX_TRY(r.Integer(j, "globalRateLimit", w.globalRateLimit));
  KX_TRY(r.Integer(j, "perIPRateLimit", w.perIPRateLimit));
  KX_TRY(r.Strings(j, "ipAllowList", w.ipAllowList));
  KX_TRY(r.Bool(j, "metricsEnabled", w.metricsEnabled));
  KX_TRY(r.Strings(j, "metricsAllowList", w.metricsAllowList));
  KX_TRY(r.Bool(j, "useCSRF", w.useCSRF));
  auto cb = r.Block(j, "corsConfig");
  if (!cb) return platform::Fail(cb.error());
  if (*cb) {
    const Json& b = **cb;
    CORSConfig c;
    KX_TRY(r.Bool(b, SubKey(r, "enable"), c.enable));
    KX_TRY(r.Str(b, SubKey(r, "origins"), c.origins));
    KX_TRY(r.Str(b, SubKey(r, "requestHeaders"), c.requestHeaders));
    KX_TRY(r.Str(b, SubKey(r, "exposedHeaders"), c.exposedHeaders));
    KX_TRY(r.Str(b, SubKey(r, "methods"), c.methods));
    KX_TRY(r.Integer(b, SubKey(r, "maxAgeSeconds"), c.maxAgeSeconds));
    w.corsConfig = std::move(c);
  }
  auto sb = r.Block(j, "securityConfig");
  if (!sb) return platform::Fail(sb.error());
  if (*sb) {
    const Json& b = **sb;
    SecConfig s;
    KX_TRY(r.Bool(b, SubKey(r, "enable"), s.enable));
    KX_TRY(r.Str(b, SubKey(r, "xssProtection"), s.xssProtection));
    KX_TRY(r.Str(b, SubKey(r, "contentTypeOpts"), s.contentTypeOpts));
    KX_TRY(r.Str(b, SubKey(r, "frameOpts"), s.frameOpts));
    KX_TRY(r.Integer(b, SubKey(r, "hstsMaxAge"), s.hstsMaxAge));
    KX_TRY(r.Bool(b, SubKey(r, "hstsIncludeSubDomains"), s.hstsIncludeSubDomains));
    KX_TRY(r.Str(b, SubKey(r, "csp"), s.csp));
    w.securityConfig = std::move(s);
  }
  KX_TRY(r.Strings(j, "trustedProxies", w.trustedProxies));
  return platform::Ok();
}

platform::Status ReadServerConfig(const Reader& r, const Json& j, ServerConfig& c) {
  if (!j.is_null() && !j.is_object()) {
    return platform::Fail(platform::errors::New("cannot read the configuration: expected a block"));
  }
  KX_TRY(r.Str(j, "metadataPath", c.metadataPath));
  KX_TRY(r.Str(j, "databasePath", c.databasePath));
  KX_TRY(r.Str(j, "listenAddress", c.listenAddress));
  KX_TRY(r.Integer(j, "maxConnections", c.maxConnections));
  KX_TRY(r.Integer(j, "maxConnectionsPerIP", c.maxConnectionsPerIP));
  KX_TRY(r.Integer(j, "maxRequestSize", c.maxRequestSize));
  KX_TRY(r.Integer(j, "maxGRPCMessageSize", c.maxGRPCMessageSize));
  KX_TRY(r.Bool(j, "gzipEnabled", c.gzipEnabled));
  KX_TRY(r.Integer(j, "rateLimit", c.rateLimit));
  KX_TRY(r.Integer(j, "clientSessionTTL", c.clientSessionTTL));
  KX_TRY(r.Integer(j, "scrollerStaleTimeout", c.scrollerStaleTimeout));
  KX_TRY(r.Integer(j, "batchStaleTimeout", c.batchStaleTimeout));
  KX_TRY(r.Integer(j, "transactionIdleTimeout", c.transactionIdleTimeout));
  KX_TRY(r.Integer(j, "transactionCleanupInterval", c.transactionCleanupInterval));
  KX_TRY(r.Bool(j, "metricsEnabled", c.metricsEnabled));
  KX_TRY(r.Strings(j, "ipAllowList", c.ipAllowList));
  KX_TRY(r.Bool(j, "enableReflection", c.enableReflection));
  KX_TRY(r.Bool(j, "tlsEnabled", c.tlsEnabled));
  KX_TRY(r.Str(j, "tlsCertFile", c.tlsCertFile));
  KX_TRY(r.Str(j, "tlsKeyFile", c.tlsKeyFile));

  auto lb = r.Block(j, "logConfig");
  if (!lb) return platform::Fail(lb.error());
  if (*lb) {
    LogConfig l;
    KX_TRY(ReadLogConfig(r, **lb, l));
    c.logConfig = std::move(l);
  }
  auto db = r.Block(j, "databaseSettings");
  if (!db) return platform::Fail(db.error());
  if (*db) {
    DatabaseSettings d;
    KX_TRY(ReadDatabaseSettings(r, **db, d));
    c.databaseSettings = std::move(d);
  }
  auto rb = r.Block(j, "raftSettings");
  if (!rb) return platform::Fail(rb.error());
  if (*rb) {
    RaftSettings s;
    KX_TRY(ReadRaftSettings(r, **rb, s));
    c.raftSettings = std::move(s);
  }
  auto wb = r.Block(j, "webUISettings");
  if (!wb) return platform::Fail(wb.error());
  if (*wb) {
    WebUISettings w;
    KX_TRY(ReadWebUISettings(r, **wb, w));
    c.webUISettings = std::move(w);
  }
  return platform::Ok();
}

}  // namespace

platform::Result<nlohmann::json> DecodeTree(std::string_view text, std::string_view format) {
  try {
    if (format == "yaml") return FromYaml(YAML::Load(std::string(text)));
    if (format == "json") return Json::parse(text);
    if (format == "toml") {
      toml::table t = toml::parse(text);
      return FromToml(t);
    }
  } catch (const std::exception& e) {
    return platform::Fail(platform::errors::New(e.what()));
  }
  return platform::Fail(platform::errors::New(platform::Sprintf("unknown format %s", format)));
}

std::string FormatForExtension(std::string_view ext) {
  if (ext == ".yml" || ext == ".yaml") return "yaml";
  if (ext == ".json") return "json";
  if (ext == ".toml") return "toml";
  return {};
}

const nlohmann::json* TreeMember(const nlohmann::json& obj, std::string_view key, bool exact) {
  if (!exact) return platform::JsonMember(obj, key);
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() ? &*it : nullptr;
}

std::string FileExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

platform::Result<ServerConfig> DecodeConfig(std::string_view text, std::string_view format) {
  auto tree = DecodeTree(text, format);
  if (!tree) return platform::Fail(tree.error());
  ServerConfig cfg;
  Reader r(format == "yaml" ? Format::kYaml : format == "json" ? Format::kJson : Format::kToml);
  if (auto st = ReadServerConfig(r, *tree, cfg); !st) return platform::Fail(st.error());
  return cfg;
}

}  // namespace quillasrv::server
