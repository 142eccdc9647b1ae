// Document handlers: list, read, create, replace, delete, existence,
// delete-many, count and queries.
#include <cctype>
#include <cmath>

#include "platform/ascii.h"
#include "platform/http/http_error.h"
#include "quilla/errors.h"
#include "platform/json.h"
#include "quillasrv/console/internal.h"

namespace quillasrv::console {

using platform::Fail;
using platform::Ok;
using server::Command;
using server::CommandType;

namespace {

enum class Roles { Read, Write };

bool Allowed(const Claims* c, Roles r) {
  if (!c) return false;
  if (c->role == "admin" || c->role == "svc" || c->role == "rw") return true;
  return r == Roles::Read && c->role == "ro";
}

// Path parameters, claims and role: the common first steps. Returns the
// answer when one of them refuses.
std::optional<Status> Precheck(Console& con, Exchange& ex, bool withID, Roles roles,
                               std::string_view refusal, bool silent = false) {
  bool missing = ex.Param("name").empty() || ex.Param("collection").empty() ||
                 (withID && ex.Param("id").empty());
  if (missing) {
    if (silent) return ex.NoContent(400);
    return Msg(ex, 400, withID ? "Database, collection, and document ID are required"
                               : "Database and collection names are required");
  }
  const Claims* c = con.ClaimsOf(ex);
  if (!c) return silent ? ex.NoContent(401) : Msg(ex, 401, "Invalid or missing token");
  if (!Allowed(c, roles)) return silent ? ex.NoContent(403) : Msg(ex, 403, refusal);
  return std::nullopt;
}

Command DocCmd(Exchange& ex, CommandType t) {
  Command c;
  c.Type = t;
  c.Database = std::string(ex.Param("name"));
  c.Collection = std::string(ex.Param("collection"));
  return c;
}

std::optional<int64_t> ParseInt(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  try {
    size_t used = 0;
    long long v = std::stoll(*s, &used);
    if (used != s->size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// The documents of a result's cursor, closing it; null when there are none.
nlohmann::json Collect(server::CommandResult& r) {
  nlohmann::json docs = nlohmann::json::array();
  while (r.Cur->Next()) {
    auto d = r.Cur->Doc();
    if (!d || !*d) continue;
    nlohmann::json j;
    if (!(*d)->Decode(&j)) continue;
    docs.push_back(std::move(j));
  }
  (void)r.Cur->Close();  // a read-only cursor; nothing to report
  return docs.empty() ? nlohmann::json(nullptr) : docs;
}

// The Find command of a page: the QUILLAQL text when there are conditions,
// else the same paging and sorting in the query's JSON form (a later sort
// replaces an earlier one, as in the text).
void SetFind(Command& c, const std::string& conditions, const std::string& text,
             const std::vector<std::pair<std::string, bool>>& sorts, int64_t skip, int64_t limit) {
  if (!conditions.empty()) {
    c.Payload = text;
    c.Options = server::OptionMap{{"queryFormat", "quillaql"}};
    return;
  }
  nlohmann::json o;
  if (skip > 0) o["skip"] = skip;
  o["limit"] = limit;
  if (!sorts.empty()) {
    o["sortFields"] = nlohmann::json::array(
        {{{"Field", sorts.back().first}, {"Order", sorts.back().second ? 1 : 0}}});
  }
  c.Payload = nlohmann::json{{"options", o}}.dump();
  c.Options = server::OptionMap{{"queryFormat", "json"}};
}

struct CursorGuard {
  quilla::CursorPtr cur;
  ~CursorGuard() {
    if (cur) (void)cur->Close();  // idempotent; closing a read cursor cannot lose data
  }
};

}  // namespace

Status Console::ListDocuments(Exchange& ex) {
  if (auto a = Precheck(*this, ex, false, Roles::Read, "Insufficient permissions to list documents")) {
    return *a;
  }
  int64_t skip = ParseInt(ex.Req().QueryParam("skip")).value_or(0);
  if (skip < 0) skip = 0;
  int64_t limit = 50;
  auto lp = ex.Req().QueryParam("limit");
  if (lp) {
    auto l = ParseInt(lp);
    limit = (!l || *l < 1 || *l > HardLimit()) ? 50 : *l;
  }
  std::string q;
  if (skip > 0) q += ".skip(" + std::to_string(skip) + ")";
  q += ".limit(" + std::to_string(limit) + ")";
  Command c = DocCmd(ex, CommandType::Find);
  SetFind(c, "", q, {}, skip, limit);
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 500, "Failed to query documents: " + r.error().Message());
  CursorGuard guard{r->Cur};
  if (!r->Success) return Msg(ex, 500, "Query operation failed");
  if (!r->Cur) return Msg(ex, 500, "No cursor returned from query");
  nlohmann::json docs = Collect(*r);
  nlohmann::ordered_json out;
  out["documents"] = docs;
  out["skip"] = skip;
  out["limit"] = limit;
  out["count"] = docs.is_array() ? docs.size() : 0;
  return ex.JSON(200, out);
}

Status Console::WriteDocument(Exchange& ex, bool replace) {
  std::string_view refusal = replace ? "Insufficient permissions to update documents"
                                     : "Insufficient permissions to create documents";
  if (auto a = Precheck(*this, ex, replace, Roles::Write, refusal)) return *a;
  auto raw = ex.Req().ReadAll(static_cast<size_t>(64) << 20);
  if (!raw) {
    if (platform::http::StatusOf(raw.error()) == 413) return Fail(raw.error());
    return Msg(ex, 400, "Invalid JSON format: " + raw.error().Message());
  }
  nlohmann::json doc;
  try {
    if (raw->empty()) throw std::invalid_argument("request body is empty");
    doc = nlohmann::json::parse(*raw);
    if (!doc.is_object()) throw std::invalid_argument("the body is not a JSON object");
  } catch (const std::exception& e) {
    return Msg(ex, 400, std::string("Invalid JSON format: ") + e.what());
  }
  if (replace) doc["_id"] = std::string(ex.Param("id"));
  // Members in name order; integers stay exact.
  auto encoded = platform::MarshalJson(doc);
  if (!encoded) return Msg(ex, 400, "Failed to encode document data: " + encoded.error().Message());
  double mode = 0;
  if (auto m = ex.Req().QueryParam("mode"); m && !m->empty()) {
    if (*m == "upsert") {
      mode = 0;
    } else if (*m == "insert") {
      mode = 1;
    } else if (*m == "update") {
      mode = 2;
    } else {
      return Msg(ex, 400, "Invalid mode. Valid options: insert, update, upsert");
    }
  }
  double ttl = 0;
  if (auto t = ex.Req().QueryParam("ttl"); t && !t->empty()) {
    try {
      size_t used = 0;
      double secs = std::stod(*t, &used);
      if (used == t->size() && secs > 0 && std::isfinite(secs)) ttl = secs * 1e9;
    } catch (...) {
      ttl = 0;  // not a number: no expiry
    }
  }
  Command c = DocCmd(ex, CommandType::DocSet);
  if (replace) c.DocumentID = std::string(ex.Param("id"));
  c.Payload = *encoded;
  c.Options = server::OptionMap{{"mode", mode}, {"ttl", ttl}};
  auto r = Run(ex, c);
  if (!r) {
    return Msg(ex, 500, std::string(replace ? "Failed to update document: " : "Failed to create document: ") +
                            r.error().Message());
  }
  if (!r->Success) return Msg(ex, 500, replace ? "Document update failed" : "Document creation failed");
  nlohmann::ordered_json out;
  out["id"] = r->DocID;
  out["message"] = replace ? "Document updated successfully" : "Document created successfully";
  return ex.JSON(replace ? 200 : 201, out);
}

Status Console::GetDocument(Exchange& ex) {
  if (auto a = Precheck(*this, ex, true, Roles::Read, "Insufficient permissions to read documents")) {
    return *a;
  }
  Command c = DocCmd(ex, CommandType::DocGet);
  c.DocumentID = std::string(ex.Param("id"));
  auto r = Run(ex, c);
  if (!r) {
    if (r.error().Is(quilla::ErrDocumentNotFound)) return Msg(ex, 404, "Document not found");
    return Msg(ex, 500, "Failed to retrieve document: " + r.error().Message());
  }
  if (!r->Success || !r->Doc) return Msg(ex, 404, "Document not found");
  nlohmann::json j;
  if (auto st = r->Doc->Decode(&j); !st) {
    return Msg(ex, 500, "Failed to decode document: " + st.error().Message());
  }
  return ex.JSON(200, j);
}

Status Console::DeleteDocument(Exchange& ex) {
  if (auto a = Precheck(*this, ex, true, Roles::Write, "Insufficient permissions to delete documents")) {
    return *a;
  }
  Command c = DocCmd(ex, CommandType::DocDelete);
  c.DocumentID = std::string(ex.Param("id"));
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 500, "Failed to delete document: " + r.error().Message());
  if (!r->Success) return Msg(ex, 404, "Document not found");
  return Msg(ex, 200, "Document '" + c.DocumentID + "' deleted successfully", "success");
}

Status Console::DocumentExists(Exchange& ex) {
  if (auto a = Precheck(*this, ex, true, Roles::Read, "", true)) return *a;
  Command c = DocCmd(ex, CommandType::DocExists);
  c.DocumentID = std::string(ex.Param("id"));
  auto r = Run(ex, c);
  if (!r || !r->Success) return ex.NoContent(500);
  return ex.NoContent(r->Exists ? 200 : 404);
}

Status Console::DeleteManyDocuments(Exchange& ex) {
  if (auto a = Precheck(*this, ex, false, Roles::Write, "Insufficient permissions to delete documents")) {
    return *a;
  }
  auto body = ExtractJSON(ex);
  if (!body) {
    if (platform::http::StatusOf(body.error()) == 413) return Fail(body.error());
    return Msg(ex, 400, "Invalid request format: " + body.error().Message());
  }
  std::vector<std::string> ids;
  if (body->is_object() && body->contains("ids")) {
    const auto& arr = (*body)["ids"];
    if (!arr.is_array()) return Msg(ex, 400, "Invalid request format: \"ids\" is not an array");
    for (const auto& id : arr) {
      if (!id.is_string()) return Msg(ex, 400, "Invalid request format: an id is not a string");
      ids.push_back(id.get<std::string>());
    }
  }
  if (ids.empty()) return Msg(ex, 400, "At least one document ID is required");
  Command c = DocCmd(ex, CommandType::DocDeleteMany);
  c.DocumentIDs = ids;
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 500, "Failed to delete documents: " + r.error().Message());
  if (!r->Success) return Msg(ex, 500, "Delete operation failed");
  return Msg(ex, 200, "Successfully deleted " + std::to_string(ids.size()) + " documents", "success");
}

Status Console::CountDocuments(Exchange& ex) {
  if (auto a = Precheck(*this, ex, false, Roles::Read, "Insufficient permissions to count documents")) {
    return *a;
  }
  std::string mode = ex.Req().QueryParam("mode").value_or("");
  double m = 0;
  if (mode == "fast") {
    m = 1;
  } else if (mode == "exact") {
    m = 2;
  } else if (!mode.empty() && mode != "estimated") {
    return Msg(ex, 400, "Invalid count mode. Valid options: estimated, fast, exact");
  }
  Command c = DocCmd(ex, CommandType::Count);
  c.Options = server::OptionMap{{"mode", m}};
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 500, "Failed to count documents: " + r.error().Message());
  if (!r->Success) return Msg(ex, 500, "Count operation failed");
  auto it = r->Meta.find("count");
  if (it == r->Meta.end()) return Msg(ex, 500, "Count value not found in result");
  nlohmann::ordered_json out;
  out["count"] = it->second;
  out["mode"] = mode;
  return ex.JSON(200, out);
}

Status Console::QueryDocuments(Exchange& ex, bool pureJSON) {
  if (auto a = Precheck(*this, ex, false, Roles::Read, "Insufficient permissions to query documents")) {
    return *a;
  }
  auto body = ExtractJSON(ex);
  if (!body) {
    if (platform::http::StatusOf(body.error()) == 413) return Fail(body.error());
    return Msg(ex, 400, "Invalid request format: " + body.error().Message());
  }
  if (!body->is_object()) return Msg(ex, 400, "Invalid request format: the body is not a JSON object");
  std::string query;
  int64_t skip = 0, limit = 0;
  nlohmann::json sort = nlohmann::json::object();
  for (auto it = body->begin(); it != body->end(); ++it) {
    std::string k = platform::ToLowerASCII(it.key());
    const auto& v = it.value();
    if (k == "query" && v.is_string()) query = v.get<std::string>();
    if (k == "skip" && v.is_number()) skip = static_cast<int64_t>(v.get<double>());
    if (k == "limit" && v.is_number()) limit = static_cast<int64_t>(v.get<double>());
    if (k == "sort" && v.is_object()) sort = v;
  }
  if (limit < 1 || limit > HardLimit()) limit = 100;
  if (skip < 0) skip = 0;
  std::string text = query;
  std::vector<std::pair<std::string, bool>> sorts;
  for (auto it = sort.begin(); it != sort.end(); ++it) {
    const auto& v = it.value();
    bool desc = (v.is_string() && (v == "desc" || v == "DESC" || v == "-1")) ||
                (v.is_number() && v.get<double>() == -1);
    // The field name goes in quoted when it is not a plain path, so that it
    // cannot end the clause.
    std::string field = it.key();
    bool plain = !field.empty();
    for (char ch : field) {
      if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.' || ch == '$')) {
        plain = false;
      }
    }
    sorts.emplace_back(field, desc);
    if (!plain) field = platform::JsonQuote(field, platform::JsonEscape::kNoHtml);
    text += ".sortBy(" + field + (desc ? " desc" : " asc") + ")";
  }
  if (skip > 0) text += ".skip(" + std::to_string(skip) + ")";
  text += ".limit(" + std::to_string(limit) + ")";
  Command c = DocCmd(ex, CommandType::Find);
  SetFind(c, query, text, sorts, skip, limit);
  auto r = Run(ex, c);
  if (!r) return Msg(ex, 500, "Failed to execute query: " + r.error().Message());
  CursorGuard guard{r->Cur};
  if (!r->Success) return Msg(ex, 500, "Query operation failed");
  if (!r->Cur) return Msg(ex, 500, "No cursor returned from query");
  nlohmann::json docs = Collect(*r);
  if (pureJSON) {
    std::string out;
    if (auto st = platform::AppendJson(out, docs); !st) return st;
    return ex.Blob(200, "application/json; charset=utf-8", out + "\n");
  }
  nlohmann::ordered_json out;
  out["documents"] = docs;
  out["originalQuery"] = query;
  out["executedQuery"] = text;
  out["skip"] = skip;
  out["limit"] = limit;
  out["count"] = docs.is_array() ? docs.size() : 0;
  if (auto it = r->Meta.find("queryStats"); it != r->Meta.end() && it->second.is_object()) {
    try {
      auto fs = it->second.get<quilla::FinderStats>();
      nlohmann::ordered_json s;
      s["queryPlanningTimeNs"] = fs.QueryPlanningTime.count();
      s["queryScanningTimeNs"] = fs.QueryScanningTime.count();
      s["queryExecutionTimeNs"] = fs.QueryExecutionTime.count();
      s["documentsScanned"] = fs.DocumentsScanned;
      s["documentsReturned"] = fs.DocumentsReturned;
      s["queryPlanningTimeMs"] = static_cast<double>(fs.QueryPlanningTime.count()) / 1e6;
      s["queryScanningTimeMs"] = static_cast<double>(fs.QueryScanningTime.count()) / 1e6;
      s["queryExecutionTimeMs"] = static_cast<double>(fs.QueryExecutionTime.count()) / 1e6;
      s["totalTimeTakenMs"] = static_cast<double>(fs.TotalTimeTaken.count()) / 1e6;
      out["queryStats"] = std::move(s);
    } catch (const std::exception&) {
      // statistics that do not decode are left out
    }
  }
  return ex.JSON(200, out);
}

}  // namespace quillasrv::console
