// The open user databases by name, and their registry: the collection
// "databases" of the metadata database, one record {"_id": name,
// "createdAt": Unix seconds} per database.
//
// A database stays open from its first use until Drop or CloseAll. The map
// holds at most one open handle per name; a name enters it only after the
// database was opened (and, for GetOrCreate, registered). Registered
// databases that failed to open at start stay registered and are opened by
// the next command that names them.
//
// Thread-safety: safe for concurrent use. Look-ups of open databases take a
// shared lock; opening, Drop and CloseAll take the exclusive lock, so two
// first uses of one name open it once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logweave/logger.h"
#include "platform/errors.h"
#include "quilla/interfaces.h"
#include "quillasrv/server/config.h"
#include "quillasrv/server/dbopen.h"

namespace quillasrv::server {

struct DatabaseMeta {
  std::string ID;         // "_id"
  int64_t CreatedAt = 0;  // "createdAt"
};

// "database does not exist": GetExisting of a name with no database.
inline const platform::Error ErrNoSuchDatabase =
    platform::Error::Sentinel("database does not exist");

class DbCache {
 public:
  DbCache(std::shared_ptr<quilla::Database> meta, std::string root,
          std::function<ServerConfig()> config, std::shared_ptr<logweave::Logger> logger,
          DatabaseOpener opener);
  DbCache(const DbCache&) = delete;
  DbCache& operator=(const DbCache&) = delete;

  // Opens every registered database; those that fail stay registered.
  platform::Status Init();
  // The registry in name order (registered databases that are not open
  // included); unreadable records are skipped.
  platform::Result<std::vector<DatabaseMeta>> List();
  // The open database of that name, opened or created and registered.
  platform::Result<std::shared_ptr<quilla::Database>> GetOrCreate(std::string_view name);
  // Like GetOrCreate, but only for a database that exists (open, or with a
  // folder on disk); ErrNoSuchDatabase otherwise. Reads never create.
  platform::Result<std::shared_ptr<quilla::Database>> GetExisting(std::string_view name);
  std::map<std::string, std::shared_ptr<quilla::Database>> GetAllCachedDatabases();
  // Closes every open database and empties the map; a database that fails
  // to close is logged and dropped all the same.
  void CloseAll();
  // Closes an open database, optionally deletes its folder, and
  // unregisters it; a name that is not open is left alone.
  platform::Status Drop(std::string_view name, bool removeFiles);

 private:
  platform::Result<std::shared_ptr<quilla::Database>> Open(std::string_view name);
  // Closes db, logging a failure (the callers drop the handle either way).
  void CloseLogged(quilla::Database& db, std::string_view name);
  platform::Result<std::shared_ptr<quilla::Database>> OpenLocked(std::string_view name,
                                                                 bool mustExist);

  std::shared_mutex mu_;
  std::shared_ptr<quilla::Database> meta_;
  std::string root_;
  std::function<ServerConfig()> config_;
  std::shared_ptr<logweave::Logger> logger_;
  DatabaseOpener opener_;
  std::map<std::string, std::shared_ptr<quilla::Database>, std::less<>> open_;
};

}  // namespace quillasrv::server
