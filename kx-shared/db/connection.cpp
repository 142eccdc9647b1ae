#include "kx-shared/db/connection.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "kx-shared/util/db_credential.h"
#include "kx-shared/util/shared_secrets.h"
#include "kitbag/folders.h"
#include "quilla/ids.h"
#include "quillasrv/client/call_errors.h"
#include "quillasrv/client/client.h"

namespace kxshared::db {
namespace {

using platform::Error;
using platform::Fail;
using platform::Ok;

std::atomic<std::shared_ptr<quilla::Client>> defaultClient;
std::atomic<std::shared_ptr<quilla::ClientDatabase>> syncDB;

std::mutex outcomeMu;
CredentialOutcome outcome;

void SetOutcome(CredentialOutcome o) {
  std::lock_guard lk(outcomeMu);
  outcome = std::move(o);
}

std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::string URIOf(const ConnectionSettings& s) {
  if (s.tlsCAFile.empty() || s.uri.find("tlsCA=") != std::string::npos) return s.uri;
  return s.uri + (s.uri.find('?') == std::string::npos ? "?" : "&") + "tlsCA=" + s.tlsCAFile;
}

platform::Result<std::shared_ptr<quilla::Client>> NewClient(const ConnectionSettings& s,
                                                            std::string_view username,
                                                            std::string_view password) {
  namespace qc = quillasrv::client;
  return qc::New(URIOf(s),
                 {qc::WithAutoRefresh(true), qc::WithConnectionTimeout(s.connectionTimeout),
                  qc::WithCredentials(std::string(username), std::string(password))});
}

// The first decision on the chain: true refused, false not refused, nullopt
// no decision yet.
std::optional<bool> Rejection(const Error& err) {
  if (!err) return std::nullopt;
  if (const auto* st = dynamic_cast<const quillasrv::client::StatusError*>(err.Node())) {
    switch (st->code()) {
      case grpc::StatusCode::DEADLINE_EXCEEDED:
      case grpc::StatusCode::UNAVAILABLE:
        return false;
      case grpc::StatusCode::PERMISSION_DENIED:
      case grpc::StatusCode::UNAUTHENTICATED:
        return true;
      default:
        break;
    }
  }
  for (const Error& cause : err.Node()->Unwrap()) {
    if (auto r = Rejection(cause)) return r;
  }
  return std::nullopt;
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Whether a < b as semantic versions.
platform::Result<bool> versionLess(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    return Fail(platform::errors::New("both versions are required to compare them"));
  }
  quilla::SemVersion va, vb;
  for (auto [text, v] : {std::pair{a, &va}, std::pair{b, &vb}}) {
    if (!quilla::SemVersion::Parse(text, *v)) {
      return Fail(platform::errors::Errorf("parse version %q: %w", text,
                                           platform::errors::New("invalid semantic version")));
    }
  }
  return va.Compare(vb) < 0;
}

}  // namespace

std::shared_ptr<quilla::Client> DefaultClient() { return defaultClient.load(); }
std::shared_ptr<quilla::ClientDatabase> SyncDB() { return syncDB.load(); }
void SetDefaultClient(std::shared_ptr<quilla::Client> client) {
  defaultClient.store(std::move(client));
}

ConnectionSettings DefaultConnectionSettings() {
  ConnectionSettings s;
  s.uri = Env("KX_QUILLAURI", "quilladbs://127.0.0.1:41415");
  s.tlsCAFile = Env("KX_QUILLA_TLSCA", kitbag::DataDir() + "/quillad/certs/server.crt");
  s.fallbackPassword = util::FallbackDBPassword();
  return s;
}

std::vector<CredentialMessage> CredentialOutcome::Messages() const {
  std::vector<CredentialMessage> out;
  if (FellBack) {
    out.push_back({true,
                   true,
                   "the database refused this node's own credential and the connection was opened "
                   "with the shared one every copy of the product knows; the node is running, but "
                   "until this is put right its database is reachable by anyone who can read the "
                   "binary",
                   {}});
  }
  if (ConfirmError) {
    out.push_back({true, false,
                   "connected with this node's new database password but could not record it as "
                   "confirmed; it will be confirmed on a later start",
                   ConfirmError});
  }
  if (Confirmed) {
    out.push_back({false, false, "confirmed this node's new database password", {}});
  }
  return out;
}

CredentialOutcome OpenOutcome() {
  std::lock_guard lk(outcomeMu);
  return outcome;
}

bool isCredentialRejected(const Error& err) { return Rejection(err).value_or(false); }

platform::Status Open(const ConnectionSettings& settings) {
  bool refusedPerNode = false;
  Error last;
  for (const util::DBCredential& c : util::DBCredentials(settings.fallbackPassword)) {
    auto cli = NewClient(settings, c.Username, c.Password);
    if (!cli) {
      last = cli.error();
      if (isCredentialRejected(last)) {
        refusedPerNode = refusedPerNode || c.PerNode;
        continue;
      }
      break;
    }
    SetDefaultClient(*cli);
    CredentialOutcome o;
    if (c.Pending) {
      auto st = util::ConfirmDBPassword(c.Username, c.Password);
      o.Confirmed = st.has_value();
      if (!st) o.ConfirmError = st.error();
    }
    o.OwnCredential = c.PerNode;
    o.FellBack = !c.PerNode && refusedPerNode;
    SetOutcome(std::move(o));
    auto sync = (*cli)->DB(kSyncDB);
    if (!sync) {
      return Fail(
          platform::errors::Errorf("failed to open sync-database %s: %w", kSyncDB, sync.error()));
    }
    syncDB.store(*sync);
    return Ok();
  }
  SetOutcome({});
  return Fail(platform::errors::Wrap(last, "DB client create/open failed"));
}

platform::Status VerifyCredential(std::string_view username, std::string_view password,
                                  const ConnectionSettings& settings) {
  auto cli = NewClient(settings, username, password);
  if (!cli) return Fail(cli.error());
  return (*cli)->Close();
}

platform::Status Close() {
  auto cli = DefaultClient();
  if (!cli) return Fail(ErrNoDatabaseConnection);
  return cli->Close();
}

platform::Result<std::string> HighestDataLayoutStamp(
    const std::shared_ptr<quilla::Client>& client) {
  if (!client) return Fail(ErrNoDatabaseConnection);
  auto names = client->ListDatabases();
  if (!names) return Fail(platform::errors::Errorf("list the databases: %w", names.error()));
  return internal::highestDataLayoutStamp(
      *names, [&](const std::string& name) -> platform::Result<internal::Stats> {
        auto db = client->DB(name);
        if (!db) return Fail(platform::errors::Errorf("open database %s: %w", name, db.error()));
        auto stats = (*db)->Stats();
        if (!stats) {
          return Fail(
              platform::errors::Errorf("statistics of database %s: %w", name, stats.error()));
        }
        return *stats;
      });
}

namespace internal {

std::string stampFromStats(const Stats& stats) {
  if (auto m = stats.find("metadata"); m != stats.end() && m->second.is_object()) {
    auto v = m->second.find("dataLayoutVersion");
    if (v != m->second.end() && v->is_string()) {
      std::string_view t = TrimSpace(v->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    }
  }
  if (auto v = stats.find("dataLayoutVersion"); v != stats.end() && v->second.is_string()) {
    return std::string(TrimSpace(v->second.get_ref<const std::string&>()));
  }
  return "";
}

platform::Result<std::string> highestDataLayoutStamp(
    const std::vector<std::string>& names,
    const std::function<platform::Result<Stats>(const std::string&)>& statsOf) {
  std::string highest;
  bool first = true;
  for (const std::string& name : names) {
    auto stats = statsOf(name);
    if (!stats) return Fail(stats.error());
    std::string stamp = stampFromStats(*stats);
    if (stamp.empty()) {
      return Fail(platform::errors::Errorf("database %s reports no data layout stamp", name));
    }
    if (first) {
      highest = stamp;
      first = false;
      continue;
    }
    auto less = versionLess(highest, stamp);
    if (!less) {
      return Fail(platform::errors::Errorf("database %s reports data layout %q: %w", name, stamp,
                                           less.error()));
    }
    if (*less) highest = stamp;
  }
  return highest;
}

}  // namespace internal

}  // namespace kxshared::db
