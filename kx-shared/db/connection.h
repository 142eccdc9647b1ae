// The process's connection to its local database server: Open signs in as
// the account kxserver, trying the credentials of the database credential
// file in order (a pending new password, the confirmed password, then the
// shared fallback password), keeps the first client the server accepts as
// DefaultClient, confirms a pending password that worked, records what
// happened in OpenOutcome, and opens the synchronisation database "KXSync"
// as SyncDB.
//
// Only a refusal of the credential (gRPC status 16 unauthenticated or 7
// permission denied) moves Open to the next candidate; a server that is
// unreachable or too slow (14, 4) or any other failure ends it at once.
//
// Settings (ConnectionSettings, DefaultConnectionSettings):
// - the connection URI: KX_QUILLAURI, else "quilladbs://127.0.0.1:41415";
// - the database server's certificate, which the client trusts for the
//   server's certificate (the URI key "tlsCA"): KX_QUILLA_TLSCA, else
//   <data folder>/quillad/certs/server.crt;
// - the shared fallback password (kx-shared/util/shared_secrets.h);
// - the time for connecting and signing in: 120 s.
//
// Thread-safety: Open runs once during start-up, before other threads use
// DefaultClient; DefaultClient and SyncDB are nevertheless read and replaced
// atomically, and OpenOutcome under a lock. VerifyCredential and
// HighestDataLayoutStamp may run at any time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/interfaces.h"

namespace kxshared::db {

inline constexpr std::string_view kMainDB = "KXMetadata";
inline constexpr std::string_view kSyncDB = "KXSync";

// What the layer answers while no client is set (before Open, or after a
// failed one).
inline const platform::Error ErrNoDatabaseConnection =
    platform::Error::Sentinel("no database connection");

// The process-wide client and the handle of "KXSync"; null until set.
std::shared_ptr<quilla::Client> DefaultClient();
std::shared_ptr<quilla::ClientDatabase> SyncDB();
// Replaces the process-wide client (Open does; so may a tool that connects
// by other means). SyncDB is left as it is.
void SetDefaultClient(std::shared_ptr<quilla::Client> client);

struct ConnectionSettings {
  std::string uri;
  std::string tlsCAFile;  // empty: the URI is used as it is
  std::string fallbackPassword;
  std::chrono::nanoseconds connectionTimeout = std::chrono::seconds(120);
};
// The settings from the environment and their defaults (file comment).
ConnectionSettings DefaultConnectionSettings();

struct CredentialMessage {
  bool Warning = false;
  bool FellBack = false;
  std::string Text;
  platform::Error Err;
};

// What the last Open did.
struct CredentialOutcome {
  bool OwnCredential = false;    // opened with this installation's own credential
  bool FellBack = false;         // an own credential was refused, the shared one worked
  bool Confirmed = false;        // a pending password worked and was recorded as confirmed
  platform::Error ConfirmError;  // why recording it failed

  // The fallback warning, the confirmation failure, the confirmation, in
  // this order, each when it applies.
  std::vector<CredentialMessage> Messages() const;
};
CredentialOutcome OpenOutcome();

// Connects (see the file comment). Fails with "DB client create/open
// failed: <cause>" (the cause kept in the chain) when no candidate opened
// the connection, or "failed to open sync-database KXSync: <cause>" (the
// client stays set).
platform::Status Open(const ConnectionSettings& settings = DefaultConnectionSettings());

// Opens a separate client with Open's options and this credential, closes
// it, and returns the failure of either step. DefaultClient is not touched.
platform::Status VerifyCredential(std::string_view username, std::string_view password,
                                  const ConnectionSettings& settings = DefaultConnectionSettings());

// Closes DefaultClient; ErrNoDatabaseConnection when none is set.
platform::Status Close();

// The highest data-layout stamp of the server's databases by semantic
// version ("6.14.0" above "6.2.0"); empty when the server has no database.
// Fails with "no database connection", "list the databases: %w", "open
// database %s: %w", "statistics of database %s: %w", "database %s reports no
// data layout stamp" or "database %s reports data layout %q: %w".
platform::Result<std::string> HighestDataLayoutStamp(const std::shared_ptr<quilla::Client>& client);

// Whether err says the server refused the credential: walking the chain,
// the first gRPC status of code 7 or 16 answers true, of code 4 or 14 false;
// other codes and errors without a status are passed over.
bool isCredentialRejected(const platform::Error& err);

namespace internal {
using Stats = std::map<std::string, quilla::Any>;
// The stamp of one database's statistics: "metadata"."dataLayoutVersion"
// when it is a non-blank text, else a top-level text "dataLayoutVersion",
// trimmed; else empty.
std::string stampFromStats(const Stats& stats);
// HighestDataLayoutStamp over the listed names and a reader of each one's
// statistics (whose failures are returned as they are).
platform::Result<std::string> highestDataLayoutStamp(
    const std::vector<std::string>& names,
    const std::function<platform::Result<Stats>(const std::string&)>& statsOf);
}  // namespace internal

}  // namespace kxshared::db
