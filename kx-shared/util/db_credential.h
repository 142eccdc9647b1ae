// The database credential file ".kxrv-database.cred" in the data folder:
// this installation's own password for the database account kxserver, and
// a pending new password while the password is being changed.
//
// File: one compact JSON object, members in this order: "format" (always 1),
// "username", "password" (the confirmed password; may be empty while only a
// pending one exists), "pending" (left out when empty), "createdAt",
// "updatedAt" (RFC 3339 UTC; "updatedAt" is the zero time
// "0001-01-01T00:00:00Z" until a pending password is first recorded,
// confirmed or dropped). Unknown members are ignored. A file is usable when
// its format is 1, its user name is not empty and it holds a password or a
// pending password. Written with mode 0600, whole or not at all
// (secret_file.h); its folder, when missing, is made with mode 0700.
//
// Every function fails with the file's error as it is; nothing is logged.
//
// Thread-safety: one process-wide lock serialises every function that
// touches the file, from its read to its last write. Separate processes are
// not coordinated: each replacement is whole, and password changes run while
// the services are stopped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kxshared::util {

inline constexpr std::string_view kDBCredentialFileName = ".kxrv-database.cred";

// One candidate credential for opening the database.
struct DBCredential {
  std::string Username;
  std::string Password;
  bool PerNode = false;  // this installation's own, from the file
  bool Pending = false;  // the pending new password, not yet confirmed

  bool operator==(const DBCredential&) const = default;
};

// The file's path: the value of the process-wide path function, which is at
// first <data folder>/.kxrv-database.cred. SetDBCredentialPathFunc replaces
// the function and returns the previous one.
std::string DBCredentialPath();
std::function<std::string()> SetDBCredentialPathFunc(std::function<std::string()> fn);

// The candidates in the order Open tries them: the pending password, the
// confirmed password (both PerNode, with the file's user name), then always
// the shared fallback credential (kxserver and fallbackPassword). A file that
// cannot be read or is not usable leaves the fallback alone.
std::vector<DBCredential> DBCredentials(std::string_view fallbackPassword);
// With the fallback password setting (shared_secrets.h).
std::vector<DBCredential> DBCredentials();

// Whether a usable file exists.
bool HasDBCredential();

// 32 random bytes in URL-safe base64 without padding: 43 characters of
// letters, digits, "-" and "_".
std::string NewDBPassword();

// Creates the file with a confirmed password when none is usable. Fails with
// "refusing to record an empty database credential", "this installation
// already has a database credential", or the exclusive creation's failure
// (a file that exists but is not usable is not overwritten).
platform::Status ProvisionDBCredential(std::string_view username, std::string_view password);

// Records a pending password, keeping the confirmed one; a missing file is
// created. Fails with "refusing to record an empty pending database
// password" or the read failure of an existing file (nothing is written).
platform::Status RecordPendingDBPassword(std::string_view username, std::string_view password);

// Makes the password the confirmed one and drops any pending one; a file
// that already holds exactly that is left untouched. Fails with "refusing to
// confirm an empty database password" or the read failure of an existing
// file.
platform::Status ConfirmDBPassword(std::string_view username, std::string_view password);

// Drops the pending password: the file is rewritten without it, or deleted
// when it held nothing else. No file, an unreadable file or no pending
// password: nothing happens, and no error.
platform::Status ClearPendingDBPassword();

// Deletes the file; a missing file is no failure.
platform::Status DiscardDBCredential();

}  // namespace kxshared::util
