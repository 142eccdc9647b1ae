// The server's own accounts: users with one role each, stored in the
// collection "users" of the metadata database ("metadata", folder
// "6d65746164617461" under the metadata path), one document per user with
// the user name as id. Passwords are stored only as bcrypt hashes.
//
// Thread-safety: the functions are safe for concurrent use; a UserStore is
// safe for concurrent use (the engine's document locks apply; of two
// concurrent updates of one user the later write wins).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "logweave/logger.h"
#include "platform/errors.h"
#include "quilla/interfaces.h"
#include "quillasrv/server/dbopen.h"

namespace quillasrv::server {

// "admin", "rw", "ro" or "svc" (exact, case-sensitive); anything else is
// invalid, not an administrator and cannot write.
using UserRole = std::string;
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleReadWrite = "rw";
inline constexpr std::string_view kRoleReadOnly = "ro";
inline constexpr std::string_view kRoleService = "svc";

bool RoleIsValid(std::string_view role);
bool RoleIsAdmin(std::string_view role);
bool RoleCanWrite(std::string_view role);

struct ServerUser {
  std::string ID;        // "_id": the user name
  std::string Password;  // "password": a bcrypt hash when stored
  UserRole Role;         // "role"
};

// {"_id", "password", "role"}, always all three in this order.
nlohmann::ordered_json UserToJSON(const ServerUser& u);
// Keys matched exactly, else ignoring case; absent keys stay empty.
platform::Result<ServerUser> UserFromJSON(std::string_view json);

// The "users" collection.
class UserStore {
 public:
  virtual ~UserStore() = default;
  // The stored user; the engine's "document not found" when absent.
  virtual platform::Result<ServerUser> Get(std::string_view name) = 0;
  // "cannot insert, document already exists" when the name is stored.
  virtual platform::Status Insert(const ServerUser& u) = 0;
  // "cannot update, document does not exist" when the name is not stored.
  virtual platform::Status Update(const ServerUser& u) = 0;
  virtual platform::Status Upsert(const ServerUser& u) = 0;
  // Deleting a name that is not stored succeeds.
  virtual platform::Status Delete(std::string_view name) = 0;
  // Every readable user in id order; unreadable documents are logged and
  // skipped. Fails only when the collection cannot be walked.
  virtual platform::Result<std::vector<ServerUser>> List(const platform::Ctx& ctx) = 0;
};

// The store over an open metadata database.
std::shared_ptr<UserStore> NewDatabaseUserStore(std::shared_ptr<quilla::Database> meta,
                                                std::shared_ptr<logweave::Logger> logger);

// The init file: the metadata folder and the users to store (passwords
// already bcrypt hashes).
struct InitUsersObject {
  std::string MetadataPath;       // "metadataPath"
  std::vector<ServerUser> Users;  // "users"

  // Drops users with an empty id or an invalid role, lower-cases the ids of
  // the others, and requires one "admin".
  platform::Status SanitizeAndValidate();
};

// Reads, checks and applies an init file (YAML ".yml"/".yaml", JSON
// ".json" or TOML ".toml", compared exactly).
platform::Status InitUsersFromFile(std::string_view path, bool force,
                                   const DatabaseOpener& opener = DefaultDatabaseOpener());

// Creates the metadata database and stores the users: inserted, or with
// force upserted. Refuses an existing metadata database without force.
platform::Status InitUsers(const InitUsersObject& obj, bool force,
                           const DatabaseOpener& opener = DefaultDatabaseOpener());

// The stored user merged with an update: the password replaced when the
// update has one (hashed unless passwordHashed), the role required valid.
platform::Result<ServerUser> ApplyUserUpdate(const ServerUser& stored, const ServerUser& update,
                                             bool passwordHashed);

// The folder name of the metadata database.
inline constexpr std::string_view kMetadataFolder = "6d65746164617461";
inline constexpr std::string_view kMetadataDatabase = "metadata";

}  // namespace quillasrv::server
