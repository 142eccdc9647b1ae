#include "quillasrv/server/dbcache.h"

#include <filesystem>
#include <mutex>

#include "quilla/db/database.h"
#include "quilla/errors.h"
#include "quillasrv/server/errmap.h"
#include "quillasrv/server/text_tree.h"

namespace quillasrv::server {
namespace {

nlohmann::ordered_json MetaToJSON(const DatabaseMeta& m) {
  nlohmann::ordered_json j;
  j["_id"] = m.ID;
  j["createdAt"] = m.CreatedAt;
  return j;
}

std::optional<DatabaseMeta> MetaFromJSON(std::string_view text) {
  auto tree = DecodeTree(text, "json");
  if (!tree || !tree->is_object()) return std::nullopt;
  DatabaseMeta m;
  auto id = tree->find("_id");
  if (id == tree->end() || !id->is_string()) return std::nullopt;
  m.ID = id->get<std::string>();
  auto at = tree->find("createdAt");
  if (at != tree->end()) {
    if (!at->is_number_integer()) return std::nullopt;
    m.CreatedAt = at->get<int64_t>();
  }
  return m;
}

// Every readable registry record in key order.
platform::Result<std::vector<DatabaseMeta>> ReadRegistry(quilla::Database& meta) {
  auto coll = meta.Collection("databases");
  if (!coll) return platform::Fail(coll.error());
  std::vector<DatabaseMeta> out;
  auto st = WalkCollection(**coll, platform::Background(), [&](const quilla::DocumentPtr& doc) {
    if (auto m = MetaFromJSON(doc->JSON())) out.push_back(std::move(*m));
  });
  if (!st) return platform::Fail(st.error());
  return out;
}

}  // namespace

DbCache::DbCache(std::shared_ptr<quilla::Database> meta, std::string root,
                 std::function<ServerConfig()> config, std::shared_ptr<logweave::Logger> logger,
                 DatabaseOpener opener)
    : meta_(std::move(meta)),
      root_(std::move(root)),
      config_(std::move(config)),
      logger_(logger ? std::move(logger) : logweave::NewDiscard()),
      opener_(std::move(opener)) {}

platform::Result<std::shared_ptr<quilla::Database>> DbCache::Open(std::string_view name) {
  return opener_(root_, name, GetDatabaseOptions(config_(), logger_));
}

void DbCache::CloseLogged(quilla::Database& db, std::string_view name) {
  if (auto st = db.Close(platform::Background()); !st) {
    logger_->Err()
        .Svc("quilla-srv")
        .Fn("close")
        .Tag("dbCache")
        .Str("db", name)
        .Error(st.error())
        .Comment("cannot close the database")
        .Write();
  }
}

platform::Status DbCache::Init() {
  if (!config_) return platform::Fail(EngineError("server instance cannot be nil"));
  auto records = ReadRegistry(*meta_);
  if (!records) return platform::Fail(records.error());
  for (const DatabaseMeta& m : *records) {
    auto db = Open(m.ID);
    if (!db) continue;  // stays registered; opened again on its next use
    std::unique_lock lock(mu_);
    if (open_.emplace(m.ID, *db).second) {
      logger_->Trc()
          .Svc("quilla-srv")
          .Fn("init")
          .Tag("dbCache")
          .Str("db", m.ID)
          .Comment("database added to cache")
          .Write();
    } else {
      CloseLogged(**db, m.ID);
    }
  }
  return platform::Ok();
}

platform::Result<std::vector<DatabaseMeta>> DbCache::List() {
  std::shared_lock lock(mu_);
  return ReadRegistry(*meta_);
}

platform::Result<std::shared_ptr<quilla::Database>> DbCache::GetOrCreate(std::string_view name) {
  if (name.empty()) return platform::Fail(EngineError("database name cannot be empty"));
  if (!config_) return platform::Fail(EngineError("server instance cannot be nil"));
  {
    std::shared_lock lock(mu_);
    if (auto it = open_.find(name); it != open_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  return OpenLocked(name, false);
}

platform::Result<std::shared_ptr<quilla::Database>> DbCache::GetExisting(std::string_view name) {
  if (name.empty()) return platform::Fail(EngineError("database name cannot be empty"));
  {
    std::shared_lock lock(mu_);
    if (auto it = open_.find(name); it != open_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  return OpenLocked(name, true);
}

platform::Result<std::shared_ptr<quilla::Database>> DbCache::OpenLocked(std::string_view name,
                                                                        bool mustExist) {
  if (auto it = open_.find(name); it != open_.end()) return it->second;
  std::error_code ec;
  auto folder = std::filesystem::absolute(root_, ec) / quilla::db::databaseFolderName(name);
  if (ec) return platform::Fail(platform::errors::New(ec.message()));
  // With the databases beside the metadata database, the name of the
  // metadata database would reach the users and the registry.
  if (meta_) {
    std::error_code e1, e2;
    auto a = std::filesystem::weakly_canonical(folder, e1);
    auto b = std::filesystem::weakly_canonical(meta_->Path(), e2);
    if (!e1 && !e2 && a == b) {
      return platform::Fail(EngineError(platform::Sprintf("database name %s is reserved", name)));
    }
  }
  if (mustExist && !std::filesystem::is_directory(folder, ec)) {
    return platform::Fail(ErrNoSuchDatabase);
  }
  auto db = Open(name);
  if (!db) return platform::Fail(db.error());
  auto coll = meta_->Collection("databases");
  if (!coll) {
    CloseLogged(**db, name);
    return platform::Fail(coll.error());
  }
  DatabaseMeta rec{std::string(name), std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()};
  if (auto up = (*coll)->UpsertJSON(platform::Background(), MetaToJSON(rec).dump()); !up) {
    CloseLogged(**db, name);
    return platform::Fail(up.error());
  }
  open_.emplace(std::string(name), *db);
  return *db;
}

std::map<std::string, std::shared_ptr<quilla::Database>> DbCache::GetAllCachedDatabases() {
  std::shared_lock lock(mu_);
  return {open_.begin(), open_.end()};
}

void DbCache::CloseAll() {
  std::unique_lock lock(mu_);
  for (auto& [name, db] : open_) CloseLogged(*db, name);
  open_.clear();
}

platform::Status DbCache::Drop(std::string_view name, bool removeFiles) {
  std::unique_lock lock(mu_);
  auto it = open_.find(name);
  if (it == open_.end()) return platform::Ok();
  std::string path = it->second->Path();
  if (auto st = it->second->Close(platform::Background()); !st) return st;
  open_.erase(it);
  if (removeFiles) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) {
      return platform::Fail(
          WrapErr(platform::errors::New(ec.message()), "failed to delete database from disk"));
    }
  }
  auto coll = meta_->Collection("databases");
  if (!coll) {
    return platform::Fail(
        WrapErr(coll.error(), "failed to get 'databases' collection from metadata database"));
  }
  return (*coll)->Delete(platform::Background(), name);
}

}  // namespace quillasrv::server
