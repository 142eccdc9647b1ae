// Administration handlers: databases, collections, users, statistics,
// configuration and fresh ids.
#include "platform/ascii.h"
#include "platform/http/http_error.h"
#include "quillasrv/console/internal.h"

namespace quillasrv::console {

using platform::Fail;
using server::Command;
using server::CommandType;

namespace {

bool HasRole(const Claims* c, std::initializer_list<std::string_view> roles) {
  if (!c) return false;
  for (auto r : roles) {
    if (c->role == r) return true;
  }
  return false;
}

bool IsAdmin(const Claims* c) { return HasRole(c, {"admin", "svc"}); }

std::string Param(Exchange& ex, std::string_view name) { return std::string(ex.Param(name)); }

Command Cmd(CommandType t, std::string db = {}, std::string coll = {}) {
  Command c;
  c.Type = t;
  c.Database = std::move(db);
  c.Collection = std::move(coll);
  return c;
}

// A JSON member by exact name, else ignoring case.
const nlohmann::json* Member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  if (it != j.end()) return &*it;
  for (auto i = j.begin(); i != j.end(); ++i) {
    if (platform::EqualFoldASCII(i.key(), key)) return &i.value();
  }
  return nullptr;
}

std::string TextMember(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = Member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The estimated count of a collection, -1 when it cannot be taken.
int64_t EstimatedCount(Console& c, Exchange& ex, const std::string& db, const std::string& coll) {
  Command cmd = Cmd(CommandType::Count, db, coll);
  cmd.Options = server::OptionMap{{"mode", 0.0}};
  auto r = c.Run(ex, cmd);
  if (!r) return -1;
  auto it = r->Meta.find("count");
  if (it == r->Meta.end() || !it->second.is_number_integer()) return -1;
  return it->second.get<int64_t>();
}

Status InvalidRequest(Exchange& ex, const platform::Error& err) {
  if (platform::http::StatusOf(err) == 413) return Fail(err);
  return Msg(ex, 400, "Invalid request format: " + err.Message());
}

}  // namespace

Status Console::ListDatabases(Exchange& ex) {
  auto list = b_->ListDatabases();
  if (!list) return Msg(ex, 500, "Failed to list databases: " + list.error().Message());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : *list) {
    nlohmann::ordered_json j;
    j["_id"] = m.ID;
    j["createdAt"] = m.CreatedAt;
    out.push_back(std::move(j));
  }
  return ex.JSON(200, out);
}

Status Console::CreateDatabase(Exchange& ex) {
  auto body = ExtractJSON(ex);
  if (!body) return InvalidRequest(ex, body.error());
  std::string name = TextMember(*body, "name");
  if (name.empty()) return Msg(ex, 400, "Database name is required");
  if (!IsAdmin(ClaimsOf(ex))) return Msg(ex, 403, "Only administrators can create databases");
  Command c = Cmd(CommandType::GetOrCreateDatabase, name);
  if (const nlohmann::json* o = Member(*body, "options"); o && o->is_object()) {
    server::OptionMap opts;
    for (auto it = o->begin(); it != o->end(); ++it) opts[it.key()] = it.value();
    c.Options = std::move(opts);
  }
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 500, "Failed to create database: " + r.error().Message());
  if (!r->Success) return Msg(ex, 500, "Database creation failed");
  return Msg(ex, 201, "Database '" + name + "' created successfully", "success");
}

Status Console::GetDatabase(Exchange& ex) {
  std::string name = Param(ex, "name");
  if (name.empty()) return Msg(ex, 400, "Database name is required");
  Command open = Cmd(CommandType::GetOrCreateDatabase, name);
  auto o = Run(ex, open);
  if (!o) return Msg(ex, 404, "Database not found: " + o.error().Message());
  if (!o->Success) return Msg(ex, 404, "Database not found");
  Command statsCmd = Cmd(CommandType::GetDatabaseStats, name);
  auto stats = Run(ex, statsCmd);
  if (!stats) return Msg(ex, 500, "Failed to get database metadata: " + stats.error().Message());
  Command listCmd = Cmd(CommandType::ListCollections, name);
  auto list = Run(ex, listCmd);
  if (!list) return Msg(ex, 500, "Failed to list collections: " + list.error().Message());
  nlohmann::json names = nlohmann::json::array();
  if (list->Success && !list->Data.empty()) {
    try {
      names = nlohmann::json::parse(list->Data);
    } catch (const std::exception& e) {
      return Msg(ex, 500, std::string("Failed to decode collections: ") + e.what());
    }
    if (!names.is_array()) names = nlohmann::json::array();
  }
  nlohmann::json st = nlohmann::json::object();
  if (stats->Success && !stats->Data.empty()) {
    try {
      st = nlohmann::json::parse(stats->Data);
    } catch (const std::exception& e) {
      return Msg(ex, 500, std::string("Failed to decode database stats: ") + e.what());
    }
  }
  nlohmann::ordered_json out;
  out["name"] = name;
  out["metadata"] = st.contains("metadata") && st["metadata"].is_object() ? st["metadata"]
                                                                           : nlohmann::json::object();
  out["stats"] = st;
  out["collection_count"] = names.size();
  out["collection_names"] = names;
  return ex.JSON(200, out);
}

Status Console::DropDatabase(Exchange& ex) {
  std::string name = Param(ex, "name");
  if (name.empty()) return Msg(ex, 400, "Database name is required");
  if (!IsAdmin(ClaimsOf(ex))) return Msg(ex, 403, "Only administrators can delete databases");
  Command c = Cmd(CommandType::DropDatabase, name);
  c.Options = server::OptionMap{{"removeFiles", true}};
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 500, "Failed to delete database: " + r.error().Message());
  if (!r->Success) return Msg(ex, 500, "Database deletion failed");
  return Msg(ex, 200, "Database '" + name + "' deleted successfully", "success");
}

Status Console::ListCollections(Exchange& ex, bool extended) {
  std::string name = Param(ex, "name");
  if (name.empty()) return Msg(ex, 400, "Database name is required");
  Command c = Cmd(extended ? CommandType::ListCollectionsEx : CommandType::ListCollections, name);
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 404, "Database not found: " + r.error().Message());
  if (!r->Success) return Msg(ex, 404, "Database not found");
  nlohmann::json data = nlohmann::json::array();
  if (!r->Data.empty()) {
    try {
      data = nlohmann::json::parse(r->Data);
    } catch (const std::exception& e) {
      return Msg(ex, 500, std::string("Failed to decode collections: ") + e.what());
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (data.is_array()) {
    for (const auto& item : data) {
      nlohmann::ordered_json j;
      if (extended) {
        j["name"] = item.value("name", "");
        j["document_count"] = item.contains("document_count") && item["document_count"].is_number()
                                  ? item["document_count"].get<int64_t>()
                                  : int64_t{-1};
      } else {
        if (!item.is_string()) continue;
        std::string coll = item.get<std::string>();
        j["name"] = coll;
        j["document_count"] = EstimatedCount(*this, ex, name, coll);
      }
      out.push_back(std::move(j));
    }
  }
  return ex.JSON(200, out);
}

Status Console::CreateCollection(Exchange& ex) {
  std::string db = Param(ex, "name");
  if (db.empty()) return Msg(ex, 400, "Database name is required");
  auto body = ExtractJSON(ex);
  if (!body) return InvalidRequest(ex, body.error());
  std::string name = TextMember(*body, "name");
  if (name.empty()) return Msg(ex, 400, "Collection name is required");
  if (!HasRole(ClaimsOf(ex), {"admin", "rw", "svc"})) {
    return Msg(ex, 403, "Insufficient permissions to create collections");
  }
  Command open = Cmd(CommandType::GetOrCreateDatabase, db);
  auto o = Run(ex, open);
  if (!o) return Msg(ex, 404, "Database not found: " + o.error().Message());
  if (!o->Success) return Msg(ex, 404, "Database not found");
  // Counting opens the collection, creating it.
  Command count = Cmd(CommandType::Count, db, name);
  count.Options = server::OptionMap{{"mode", 0.0}};
  auto r = Run(ex, count);
  if (!r) return Msg(ex, 500, "Failed to create collection: " + r.error().Message());
  return Msg(ex, 201, "Collection '" + name + "' created successfully", "success");
}

Status Console::GetCollection(Exchange& ex) {
  std::string db = Param(ex, "name"), coll = Param(ex, "collection");
  if (db.empty() || coll.empty()) return Msg(ex, 400, "Database and collection names are required");
  int64_t count = EstimatedCount(*this, ex, db, coll);
  nlohmann::ordered_json indices = nlohmann::ordered_json::array();
  // Index descriptions are read from an existing database only: a read
  // never creates a database or a collection.
  auto database = b_->ExistingDatabase(db);
  if (database && *database) {
    auto names = (*database)->ListCollections();
    bool exists = names && std::find(names->begin(), names->end(), coll) != names->end();
    auto handle = exists ? (*database)->Collection(coll)
                         : platform::Result<std::shared_ptr<quilla::CollectionEx>>(
                               Fail(platform::errors::New("no such collection")));
    if (handle && *handle) {
      std::map<std::string, quilla::IndexStatus> statuses;
      if (auto st = (*handle)->IndexStatuses()) {
        for (auto& s : *st) statuses[s.Name] = s;
      }
      static const char* kTypes[] = {"general", "unique", "text", "fulltext"};
      for (const auto& d : (*handle)->ListAllIndices()) {
        nlohmann::ordered_json j;
        j["name"] = d.Name;
        j["field"] = d.Field;
        int t = static_cast<int>(d.Type);
        j["type"] = t >= 0 && t < 4 ? kTypes[t] : "unknown";
        j["language"] = d.Language;
        j["state"] = "ready";
        if (!d.Fields.empty()) {
          nlohmann::ordered_json fields = nlohmann::ordered_json::array();
          for (const auto& f : d.Fields) {
            nlohmann::ordered_json fj;
            fj["field"] = f.Field;
            fj["order"] = f.Order == quilla::SortOrder::Desc ? "desc" : "asc";
            fields.push_back(std::move(fj));
          }
          j["fields"] = std::move(fields);
        }
        if (auto it = statuses.find(d.Name); it != statuses.end()) {
          j["state"] = it->second.State;
          j["docs_processed"] = it->second.DocumentsProcessed;
          j["docs_total"] = it->second.DocumentsTotal;
          if (!it->second.Error.empty()) j["error"] = it->second.Error;
        } else if (!d.State.empty()) {
          j["state"] = d.State;
        }
        indices.push_back(std::move(j));
      }
    }
  }
  nlohmann::ordered_json out;
  out["name"] = coll;
  out["document_count"] = count;
  out["indices"] = std::move(indices);
  return ex.JSON(200, out);
}

Status Console::DeleteCollection(Exchange& ex) {
  std::string db = Param(ex, "name"), coll = Param(ex, "collection");
  if (db.empty() || coll.empty()) return Msg(ex, 400, "Database and collection names are required");
  if (!IsAdmin(ClaimsOf(ex))) return Msg(ex, 403, "Only administrators can delete collections");
  Command c = Cmd(CommandType::CollectionDrop, db, coll);
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 500, "Failed to delete collection: " + r.error().Message());
  if (!r->Success) return Msg(ex, 500, "Collection deletion failed");
  return Msg(ex, 200, "Collection '" + coll + "' deleted successfully", "success");
}

Status Console::ListUsers(Exchange& ex) {
  if (!IsAdmin(ClaimsOf(ex))) return Msg(ex, 403, "Only administrators can list users");
  Command c = Cmd(CommandType::ListUsers);
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 500, "Failed to list users: " + r.error().Message());
  if (!r->Success) return Msg(ex, 500, "Failed to list users");
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (!r->Data.empty()) {
    nlohmann::json users;
    try {
      users = nlohmann::json::parse(r->Data);
    } catch (const std::exception& e) {
      return Msg(ex, 500, std::string("Failed to decode users: ") + e.what());
    }
    for (const auto& u : users) {
      nlohmann::ordered_json j;
      j["_id"] = TextMember(u, "_id");
      j["role"] = TextMember(u, "role");
      out.push_back(std::move(j));
    }
  }
  return ex.JSON(200, out);
}

Status Console::CreateUser(Exchange& ex) {
  if (!IsAdmin(ClaimsOf(ex))) return Msg(ex, 403, "Only administrators can create users");
  auto body = ExtractJSON(ex);
  if (!body) return InvalidRequest(ex, body.error());
  server::ServerUser u{TextMember(*body, "_id"), TextMember(*body, "password"),
                       TextMember(*body, "role")};
  if (u.ID.empty()) return Msg(ex, 400, "User ID is required");
  if (u.Password.empty()) return Msg(ex, 400, "Password is required");
  if (!server::RoleIsValid(u.Role)) return Msg(ex, 400, "Invalid user role");
  Command c = Cmd(CommandType::CreateUser);
  c.Payload = server::UserToJSON(u).dump();
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 500, "Failed to create user: " + r.error().Message());
  if (!r->Success) return Msg(ex, 500, "User creation failed");
  return Msg(ex, 201, "User '" + u.ID + "' created successfully", "success");
}

Status Console::GetUser(Exchange& ex) {
  if (!IsAdmin(ClaimsOf(ex))) return Msg(ex, 403, "Only administrators can view user details");
  std::string id = Param(ex, "id");
  if (id.empty()) return Msg(ex, 400, "User ID is required");
  auto u = b_->GetUser(id);
  if (!u) return Msg(ex, 404, "User not found: " + u.error().Message());
  nlohmann::ordered_json out;
  out["id"] = u->ID;
  out["role"] = u->Role;
  return ex.JSON(200, out);
}

Status Console::UpdateUser(Exchange& ex) {
  if (!IsAdmin(ClaimsOf(ex))) return Msg(ex, 403, "Only administrators can update users");
  std::string id = Param(ex, "id");
  if (id.empty()) return Msg(ex, 400, "User ID is required");
  auto body = ExtractJSON(ex);
  if (!body) return InvalidRequest(ex, body.error());
  std::string role = TextMember(*body, "role");
  if (!role.empty() && !server::RoleIsValid(role)) return Msg(ex, 400, "Invalid user role");
  server::ServerUser u{id, TextMember(*body, "password"), role};
  Command c = Cmd(CommandType::UpdateUser);
  c.Payload = server::UserToJSON(u).dump();
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 500, "Failed to update user: " + r.error().Message());
  if (!r->Success) return Msg(ex, 500, "User update failed");
  return Msg(ex, 200, "User '" + id + "' updated successfully", "success");
}

Status Console::DeleteUser(Exchange& ex) {
  const Claims* cl = ClaimsOf(ex);
  if (!IsAdmin(cl)) return Msg(ex, 403, "Only administrators can delete users");
  std::string id = Param(ex, "id");
  if (id.empty()) return Msg(ex, 400, "User ID is required");
  if (cl && id == cl->sub) return Msg(ex, 400, "You cannot delete your own account");
  Command c = Cmd(CommandType::DeleteUser);
  c.Options = server::OptionMap{{"username", id}};
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 500, "Failed to delete user: " + r.error().Message());
  if (!r->Success) return Msg(ex, 500, "User deletion failed");
  return Msg(ex, 200, "User '" + id + "' deleted successfully", "success");
}

Status Console::GetStats(Exchange& ex) { return ex.JSON(200, b_->ServerStats()); }

Status Console::GetConfig(Exchange& ex) {
  if (!IsAdmin(ClaimsOf(ex))) return Msg(ex, 403, "Only administrators can view server configuration");
  Command c = Cmd(CommandType::GetServerConfig);
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 500, "Failed to get server configuration: " + r.error().Message());
  if (!r->Success) return Msg(ex, 500, "Failed to get server configuration");
  nlohmann::ordered_json cfg = nlohmann::ordered_json::object();
  if (!r->Data.empty()) {
    try {
      cfg = nlohmann::ordered_json::parse(r->Data);
    } catch (const std::exception& e) {
      return Msg(ex, 500, std::string("Failed to decode server configuration: ") + e.what());
    }
  }
  // Secrets never leave the server.
  auto blank = [&](const char* section, const char* key) {
    if (cfg.is_object() && cfg.contains(section) && cfg[section].is_object() &&
        cfg[section].contains(key)) {
      cfg[section][key] = "";
    }
  };
  blank("databaseSettings", "encryptionPass");
  blank("raftSettings", "raftClusterPSK");
  return ex.JSON(200, cfg);
}

Status Console::GenerateUID(Exchange& ex) {
  if (!ClaimsOf(ex)) return Msg(ex, 401, "Invalid or missing token");
  nlohmann::ordered_json j;
  j["uid"] = b_->NewUID();
  return ex.JSON(200, j);
}

}  // namespace quillasrv::console
