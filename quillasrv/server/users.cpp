#include "quillasrv/server/users.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/ascii.h"
#include "platform/fileio.h"
#include "platform/json.h"
#include "quilla/errors.h"
#include "quillasrv/server/bcrypt.h"
#include "quillasrv/server/text_tree.h"

namespace quillasrv::server {
namespace {

using platform::errors::Errorf;

std::string Text(const nlohmann::json& obj, std::string_view key, bool exact) {
  const nlohmann::json* m = TreeMember(obj, key, exact);
  return (m && m->is_string()) ? m->get<std::string>() : std::string();
}

platform::Status RequireText(const nlohmann::json& obj, std::string_view key, bool exact) {
  const nlohmann::json* m = TreeMember(obj, key, exact);
  if (m && !m->is_null() && !m->is_string()) {
    return platform::Fail(
        platform::errors::New(platform::Sprintf("cannot read %s: expected a text", key)));
  }
  return platform::Ok();
}

platform::Result<ServerUser> UserFromTree(const nlohmann::json& obj, bool exact) {
  if (!obj.is_object())
    return platform::Fail(platform::errors::New("cannot read user: expected a block"));
  for (std::string_view k : {"_id", "password", "role"}) {
    if (auto st = RequireText(obj, k, exact); !st) return platform::Fail(st.error());
  }
  return ServerUser{Text(obj, "_id", exact), Text(obj, "password", exact),
                    Text(obj, "role", exact)};
}

class DatabaseUserStore final : public UserStore {
 public:
  DatabaseUserStore(std::shared_ptr<quilla::Database> db, std::shared_ptr<logweave::Logger> logger)
      : db_(std::move(db)), logger_(std::move(logger)) {}

  platform::Result<ServerUser> Get(std::string_view name) override {
    auto coll = Users();
    if (!coll) return platform::Fail(coll.error());
    auto doc = (*coll)->GetJSON(platform::Background(), name, nullptr);
    if (!doc) return platform::Fail(doc.error());
    return UserFromJSON(*doc);
  }
  platform::Status Insert(const ServerUser& u) override {
    auto coll = Users();
    if (!coll) return platform::Fail(coll.error());
    auto r = (*coll)->InsertJSON(platform::Background(), UserToJSON(u).dump());
    return r ? platform::Ok() : platform::Fail(r.error());
  }
  platform::Status Update(const ServerUser& u) override {
    auto coll = Users();
    if (!coll) return platform::Fail(coll.error());
    auto r = (*coll)->UpdateJSON(platform::Background(), UserToJSON(u).dump());
    return r ? platform::Ok() : platform::Fail(r.error());
  }
  platform::Status Upsert(const ServerUser& u) override {
    auto coll = Users();
    if (!coll) return platform::Fail(coll.error());
    auto r = (*coll)->UpsertJSON(platform::Background(), UserToJSON(u).dump());
    return r ? platform::Ok() : platform::Fail(r.error());
  }
  platform::Status Delete(std::string_view name) override {
    auto coll = Users();
    if (!coll) return platform::Fail(coll.error());
    return (*coll)->Delete(platform::Background(), name);
  }
  platform::Result<std::vector<ServerUser>> List(const platform::Ctx& ctx) override {
    auto coll = Users();
    if (!coll) return platform::Fail(coll.error());
    std::vector<ServerUser> out;
    auto st = WalkCollection(**coll, ctx, [&](const quilla::DocumentPtr& doc) {
      auto u = UserFromJSON(doc->JSON());
      if (!u) {
        logger_->Err()
            .Svc("quilla-srv")
            .Fn("processListUsers")
            .Error(u.error())
            .Comment("cannot decode a user record")
            .Write();
        return;
      }
      out.push_back(std::move(*u));
    });
    if (!st) return platform::Fail(st.error());
    return out;
  }

 private:
  platform::Result<std::shared_ptr<quilla::CollectionEx>> Users() {
    return db_->Collection("users");
  }

  std::shared_ptr<quilla::Database> db_;
  std::shared_ptr<logweave::Logger> logger_;
};

}  // namespace

bool RoleIsValid(std::string_view role) {
  return role == kRoleAdmin || role == kRoleReadWrite || role == kRoleReadOnly ||
         role == kRoleService;
}
bool RoleIsAdmin(std::string_view role) { return role == kRoleAdmin || role == kRoleService; }
bool RoleCanWrite(std::string_view role) {
  return role == kRoleAdmin || role == kRoleReadWrite || role == kRoleService;
}

nlohmann::ordered_json UserToJSON(const ServerUser& u) {
  nlohmann::ordered_json j;
  j["_id"] = u.ID;
  j["password"] = u.Password;
  j["role"] = u.Role;
  return j;
}

platform::Result<ServerUser> UserFromJSON(std::string_view json) {
  auto tree = DecodeTree(json, "json");
  if (!tree) return platform::Fail(tree.error());
  return UserFromTree(*tree, false);
}

std::shared_ptr<UserStore> NewDatabaseUserStore(std::shared_ptr<quilla::Database> meta,
                                                std::shared_ptr<logweave::Logger> logger) {
  if (!logger) logger = logweave::NewDiscard();
  return std::make_shared<DatabaseUserStore>(std::move(meta), std::move(logger));
}

platform::Status InitUsersObject::SanitizeAndValidate() {
  if (MetadataPath.empty())
    return platform::Fail(platform::errors::New("metadataPath is required"));
  std::vector<ServerUser> kept;
  for (ServerUser u : Users) {
    if (u.ID.empty() || !RoleIsValid(u.Role)) continue;
    platform::LowerASCIIInPlace(u.ID);
    kept.push_back(std::move(u));
  }
  bool admin = std::any_of(kept.begin(), kept.end(),
                           [](const ServerUser& u) { return u.Role == kRoleAdmin; });
  if (!admin) return platform::Fail(platform::errors::New("at least one admin user is required"));
  Users = std::move(kept);
  return platform::Ok();
}

platform::Status InitUsersFromFile(std::string_view path, bool force,
                                   const DatabaseOpener& opener) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return platform::Fail(platform::errors::New(platform::Sprintf("file does not exist: %s", p)));
  }
  auto text = platform::ReadFile(p);
  if (!text) {
    return platform::Fail(Errorf("failed to read file: %s, error: %w", p, text.error()));
  }
  std::string ext = FileExtension(p);
  std::string format = FormatForExtension(ext);
  if (format.empty()) {
    return platform::Fail(
        platform::errors::New(platform::Sprintf("unsupported file type: %s", ext)));
  }
  InitUsersObject obj;
  auto parse = [&]() -> platform::Status {
    auto tree = DecodeTree(*text, format);
    if (!tree) return platform::Fail(tree.error());
    bool exact = format == "yaml";
    if (tree->is_null()) return platform::Ok();
    if (!tree->is_object()) return platform::Fail(platform::errors::New("expected a block"));
    if (auto s = RequireText(*tree, "metadataPath", exact); !s) return s;
    obj.MetadataPath = Text(*tree, "metadataPath", exact);
    const nlohmann::json* users = TreeMember(*tree, "users", exact);
    if (users && !users->is_null()) {
      if (!users->is_array())
        return platform::Fail(platform::errors::New("cannot read users: expected a list"));
      for (const auto& u : *users) {
        auto user = UserFromTree(u, exact);
        if (!user) return platform::Fail(user.error());
        obj.Users.push_back(std::move(*user));
      }
    }
    return platform::Ok();
  };
  if (auto s = parse(); !s) {
    return platform::Fail(Errorf("failed to unmarshal data: %s, error: %w", p, s.error()));
  }
  if (auto s = obj.SanitizeAndValidate(); !s) {
    return platform::Fail(Errorf("invalid server init object: %w", s.error()));
  }
  if (auto s = InitUsers(obj, force, opener); !s) {
    return platform::Fail(Errorf("failed to initialize server metadata: %w", s.error()));
  }
  return platform::Ok();
}

platform::Status InitUsers(const InitUsersObject& obj, bool force, const DatabaseOpener& opener) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(obj.MetadataPath), ec);
  if (ec) {
    return platform::Fail(Errorf("failed to get absolute path for metadata directory: %w",
                                 platform::errors::New(ec.message())));
  }
  std::string absDir = abs.lexically_normal().string();
  if (!force && fs::exists(abs / std::string(kMetadataFolder), ec)) {
    return platform::Fail(platform::errors::New(platform::Sprintf(
        "metadata directory already exists: %s (user `force` to re-init)", absDir)));
  }
  fs::create_directories(abs, ec);
  if (ec) {
    return platform::Fail(Errorf("failed to create metadata directory: %s, error: %w", absDir,
                                 platform::errors::New(ec.message())));
  }
  ::chmod(absDir.c_str(), 0750);

  std::vector<DbOption> opts;
  DbOption modes{DbOptionKind::FileModes};
  modes.dirMode = 0750;
  modes.fileMode = 0640;
  opts.push_back(modes);
  DbOption compaction{DbOptionKind::CompactionInterval};
  compaction.duration = std::chrono::hours(24);
  opts.push_back(compaction);
  DbOption sync{DbOptionKind::EngineSyncWrites};
  sync.flag = true;
  opts.push_back(sync);
  DbOption lock{DbOptionKind::OpenLockTimeout};
  lock.duration = std::chrono::seconds(5);
  opts.push_back(lock);
  DbOption dflt{DbOptionKind::ResultSetDefaultLimit};
  dflt.number = 20000;
  opts.push_back(dflt);
  DbOption hard{DbOptionKind::ResultSetHardLimit};
  hard.number = 100000;
  opts.push_back(hard);
  DbOption log{DbOptionKind::Logger};
  log.logger = logweave::NewDiscard();
  opts.push_back(log);

  auto db = opener(absDir, kMetadataDatabase, opts);
  if (!db) return platform::Fail(db.error());
  auto store = NewDatabaseUserStore(*db, logweave::NewDiscard());
  platform::Error failed;
  if (auto coll = (*db)->Collection("users"); !coll) {
    failed = coll.error();
  } else {
    for (const ServerUser& u : obj.Users) {
      auto st = force ? store->Upsert(u) : store->Insert(u);
      if (!st) {
        failed = Errorf("failed to initialize user %s: %w", u.ID, st.error());
        break;
      }
    }
  }
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(5));
  auto closed = (*db)->Close(ctx);
  cancel();
  if (failed) return platform::Fail(failed);
  if (!closed)
    return platform::Fail(Errorf("failed to close metadata database: %w", closed.error()));
  return platform::Ok();
}

platform::Result<ServerUser> ApplyUserUpdate(const ServerUser& stored, const ServerUser& update,
                                             bool passwordHashed) {
  ServerUser out = stored;
  if (!update.Password.empty()) {
    if (passwordHashed) {
      out.Password = update.Password;
    } else {
      auto h = BcryptHash(update.Password);
      if (!h) return platform::Fail(quilla::NewError("failed to hash new password", h.error()));
      out.Password = *h;
    }
  }
  if (!RoleIsValid(update.Role)) {
    return platform::Fail(quilla::NewError(platform::Sprintf("invalid role: %s", update.Role)));
  }
  out.Role = update.Role;
  return out;
}

}  // namespace quillasrv::server
