#include "quillasrv/client/testing/fake_server.h"

#include <grpc/grpc.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "quilla/db/condition_eval.h"
#include "quillasrv/client/local_objects.h"
#include "quillasrv/proto/unimplemented.h"

namespace quillasrv::client::testing {

namespace v6 = ::quilla::v6;
using nlohmann::json;

namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string RandomToken() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lk(mu);
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string t;
  for (int i = 0; i < 43; ++i) t += kAlpha[rng() % 64];
  return t + "=";
}

struct ServerScroller {
  std::string db, coll;
  std::vector<std::string> ids;
  long pos = -1;
};

}  // namespace

struct FakeState {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, int>> users;
  std::map<std::string, int64_t> sessions;  // token -> expiry (Unix seconds)
  std::chrono::seconds tokenLife{3600};
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> data;
  std::map<std::string, std::map<std::string, std::vector<v6::IndexDescription>>> indices;
  std::map<std::string, ServerScroller> scrollers;
  uint64_t nextID = 1;
  bool raft = false;
  std::string leaderID;
  std::vector<std::pair<std::string, std::string>> members;
};

FakeCluster::FakeCluster() : state(std::make_shared<FakeState>()) { state->raft = true; }
FakeCluster::~FakeCluster() = default;

struct FakeServer::Impl {
  std::shared_ptr<FakeState> st;
  std::string nodeID;
  std::string address;

  mutable std::mutex mu;
  std::string version;
  std::map<std::string, std::deque<grpc::Status>> failures;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::map<std::string, int> calls;
  std::string lastAuth;
  bool refreshEmpty = false;
  bool scrollersUnimplemented = false;
  bool reportOutcomes = true;
  int hardLimit = 0;
  std::vector<int> setManySizes;
  std::unique_ptr<grpc::Service> coreSvc;
  std::unique_ptr<grpc::Service> adminSvc;

  // Counts the call, applies the scripted delay and failure, then checks
  // the session unless the method is public.
  grpc::Status Enter(const char* method, grpc::ServerContext* ctx, bool needSession = true) {
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lk(mu);
      ++calls[method];
      auto d = delays.find(method);
      if (d != delays.end()) delay = d->second;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    {
      std::lock_guard lk(mu);
      auto f = failures.find(method);
      if (f != failures.end() && !f->second.empty()) {
        grpc::Status s = f->second.front();
        f->second.pop_front();
        return s;
      }
    }
    if (!needSession) return grpc::Status::OK;
    const auto& md = ctx->client_metadata();
    auto it = md.find("authorization");
    if (it == md.end()) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "authorization token not found");
    }
    std::string v(it->second.data(), it->second.size());
    {
      std::lock_guard lk(mu);
      lastAuth = v;
    }
    if (v.rfind("Bearer ", 0) != 0) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid authorization format");
    }
    std::string token = v.substr(7);
    if (token.empty())
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "empty authorization token");
    std::lock_guard lk(st->mu);
    auto s = st->sessions.find(token);
    if (s == st->sessions.end() || s->second < NowUnix()) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or expired session token");
    }
    return grpc::Status::OK;
  }

  bool IsFollower() const {
    std::lock_guard lk(st->mu);
    return st->raft && st->leaderID != nodeID;
  }
  grpc::Status WriteGate() const {
    if (IsFollower()) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "not the leader");
    return grpc::Status::OK;
  }
};

namespace {

using Impl = FakeServer::Impl;

#define KX_ENTER(name)                                      \
  do {                                                      \
    if (auto s_ = s->Enter(name, ctx); !s_.ok()) return s_; \
  } while (0)

// ---------------------------------------------------------------------------
// Queries.

// The value at a dotted path of a document; null when there is none.
json FieldAt(const json& doc, const std::string& path) {
  auto [v, found] = quilla::db::getNestedValueEx(doc, path);
  return found ? *v : json();
}

// The condition tree of a query in its JSON form, read by the query builder
// as the real server reads it; null when the query has no conditions.
platform::Result<quilla::ConditionGroupPtr> QueryConditions(std::string_view query) {
  auto qb = NewLocalQueryBuilder();
  if (auto st = qb->ImportJSON(query); !st) return platform::Fail(st.error());
  return qb->GetConditionTree();
}

// Whether a stored document satisfies the conditions, by the database's own
// evaluator.
bool Matches(const json& doc, const quilla::ConditionGroupPtr& conditions) {
  quilla::db::ConditionEvaluator eval;
  return eval.Matches(doc, conditions);
}

// ---------------------------------------------------------------------------

class CoreSvc final : public quillasrv::proto::UnimplementedQuillaDBServiceServer {
 public:
  explicit CoreSvc(Impl* impl) : s(impl) {}

  grpc::Status Authenticate(grpc::ServerContext* ctx, const v6::AuthRequest* req,
                            v6::AuthResponse* resp) override {
    if (auto st = s->Enter("Authenticate", ctx, false); !st.ok()) return st;
    std::lock_guard lk(s->st->mu);
    auto u = s->st->users.find(req->username());
    if (u == s->st->users.end() || u->second.first != req->password()) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid credentials");
    }
    std::string token = RandomToken();
    int64_t exp = NowUnix() + s->st->tokenLife.count();
    s->st->sessions[token] = exp;
    resp->set_session_token(token);
    resp->set_success(true);
    resp->set_is_admin(u->second.second == 0 || u->second.second == 3);
    resp->set_expires_at(exp);
    return grpc::Status::OK;
  }

  grpc::Status RefreshToken(grpc::ServerContext* ctx, const v6::RefreshTokenRequest*,
                            v6::RefreshTokenResponse* resp) override {
    KX_ENTER("RefreshToken");
    {
      std::lock_guard lk(s->mu);
      if (s->refreshEmpty) {
        resp->set_success(true);
        return grpc::Status::OK;
      }
    }
    std::lock_guard lk(s->st->mu);
    std::string token = RandomToken();
    int64_t exp = NowUnix() + s->st->tokenLife.count();
    s->st->sessions[token] = exp;
    resp->set_new_session_token(token);
    resp->set_expires_at(exp);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status Ping(grpc::ServerContext* ctx, const v6::PingRequest*,
                    v6::PingResponse* resp) override {
    if (auto st = s->Enter("Ping", ctx, false); !st.ok()) return st;
    std::lock_guard lk(s->mu);
    resp->set_server_version(s->version);
    resp->set_min_client_version("6.0.0");
    resp->set_message("Server is operational");
    return grpc::Status::OK;
  }

  grpc::Status GetServerStatus(grpc::ServerContext* ctx, const v6::ServerStatusRequest*,
                               v6::ServerStatusResponse* resp) override {
    KX_ENTER("GetServerStatus");
    {
      std::lock_guard lk(s->mu);
      resp->set_version(s->version);
    }
    std::lock_guard lk(s->st->mu);
    resp->set_success(true);
    resp->set_server_id(s->nodeID);
    resp->set_server_time(NowUnix() * 1000);
    resp->set_stats_json("{\"TotalDBOperations\":1}");
    if (!s->st->raft) {
      resp->set_status("standalone");
      resp->set_is_leader(true);
      resp->set_leader_id(s->nodeID);
      resp->set_leader_address(s->address);
      return grpc::Status::OK;
    }
    resp->set_status("raft");
    resp->set_is_leader(s->st->leaderID == s->nodeID);
    resp->set_leader_id(s->st->leaderID);
    for (const auto& [id, addr] : s->st->members) {
      if (id == s->st->leaderID) resp->set_leader_address(addr);
      auto* n = resp->add_nodes();
      n->set_node_id(id);
      n->set_address(addr);
      n->set_is_leader(id == s->st->leaderID);
      n->set_is_voter(true);
    }
    return grpc::Status::OK;
  }

  grpc::Status ListDatabases(grpc::ServerContext* ctx, const v6::ListDatabasesRequest*,
                             v6::ListDatabasesResponse* resp) override {
    KX_ENTER("ListDatabases");
    std::lock_guard lk(s->st->mu);
    for (const auto& [name, colls] : s->st->data) resp->add_databases()->set_name(name);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status ListCollections(grpc::ServerContext* ctx, const v6::ListCollectionsRequest* req,
                               v6::ListCollectionsResponse* resp) override {
    KX_ENTER("ListCollections");
    std::lock_guard lk(s->st->mu);
    for (const auto& [name, docs] : s->st->data[req->database()]) resp->add_collections(name);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status ListCollectionsEx(grpc::ServerContext* ctx, const v6::ListCollectionsRequest* req,
                                 v6::ListCollectionsResponseEx* resp) override {
    KX_ENTER("ListCollectionsEx");
    std::lock_guard lk(s->st->mu);
    for (const auto& [name, docs] : s->st->data[req->database()]) {
      auto* c = resp->add_collections();
      c->set_name(name);
      c->set_document_count(static_cast<int64_t>(docs.size()));
    }
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status DropCollection(grpc::ServerContext* ctx, const v6::DropCollectionRequest* req,
                              v6::DropCollectionResponse* resp) override {
    KX_ENTER("DropCollection");
    if (auto g = s->WriteGate(); !g.ok()) return g;
    std::lock_guard lk(s->st->mu);
    s->st->data[req->database()].erase(req->collection());
    s->st->indices[req->database()].erase(req->collection());
    resp->set_success(true);
    return grpc::Status::OK;
  }

  // Stores one document; the status of a refusal.
  grpc::Status Store(const std::string& db, const std::string& coll, const std::string& body,
                     const v6::SetOptions& opts, std::string* id) {
    json doc;
    try {
      doc = json::parse(body);
    } catch (...) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "invalid JSON");
    }
    if (!doc.is_object()) return grpc::Status(grpc::StatusCode::INTERNAL, "invalid JSON");
    auto& docs = s->st->data[db][coll];
    if (auto it = doc.find("_id");
        it != doc.end() && it->is_string() && !it->get<std::string>().empty()) {
      *id = it->get<std::string>();
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "gen%08llu", static_cast<unsigned long long>(s->st->nextID++));
      *id = buf;
      doc["_id"] = *id;
    }
    bool exists = docs.count(*id) > 0;
    if (opts.mode() == v6::SetOptions::INSERT && exists) {
      return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                          "cannot insert, document already exists");
    }
    if (opts.mode() == v6::SetOptions::UPDATE && !exists) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "cannot update, document does not exist");
    }
    docs[*id] = doc.dump();
    return grpc::Status::OK;
  }

  grpc::Status Set(grpc::ServerContext* ctx, const v6::SetRequest* req,
                   v6::SetResponse* resp) override {
    KX_ENTER("Set");
    if (auto g = s->WriteGate(); !g.ok()) return g;
    std::lock_guard lk(s->st->mu);
    std::string id;
    if (auto st = Store(req->database(), req->collection(), req->document(), req->options(), &id);
        !st.ok()) {
      return st;
    }
    resp->set_document_id(id);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status SetMany(grpc::ServerContext* ctx, grpc::ServerReader<v6::SetManyRequest>* reader,
                       v6::SetManyResponse* resp) override {
    KX_ENTER("SetMany");
    if (auto g = s->WriteGate(); !g.ok()) return g;
    std::vector<v6::SetManyRequest> reqs;
    v6::SetManyRequest r;
    while (reader->Read(&r)) {
      if (!reqs.empty() &&
          (r.database() != reqs[0].database() || r.collection() != reqs[0].collection())) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "database, collection, and transaction ID must be consistent across "
                            "all documents in SetMany operation");
      }
      reqs.push_back(r);
      if (reqs.size() >= 10000) break;  // the server's write limit
    }
    {
      std::lock_guard lk(s->mu);
      s->setManySizes.push_back(static_cast<int>(reqs.size()));
    }
    std::lock_guard lk(s->st->mu);
    auto backup = s->st->data;
    for (const auto& q : reqs) {
      std::string id;
      if (auto st = Store(q.database(), q.collection(), q.document(), reqs[0].options(), &id);
          !st.ok()) {
        s->st->data = std::move(backup);
        return grpc::Status(grpc::StatusCode::INTERNAL, "batch has errors: " + st.error_message());
      }
      resp->add_document_ids(id);
    }
    resp->set_document_count(static_cast<int32_t>(reqs.size()));
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status Exists(grpc::ServerContext* ctx, const v6::ExistsRequest* req,
                      v6::ExistsResponse* resp) override {
    KX_ENTER("Exists");
    std::lock_guard lk(s->st->mu);
    resp->set_exists(s->st->data[req->database()][req->collection()].count(req->document_id()) > 0);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status Get(grpc::ServerContext* ctx, const v6::GetRequest* req,
                   v6::GetResponse* resp) override {
    KX_ENTER("Get");
    std::lock_guard lk(s->st->mu);
    auto& docs = s->st->data[req->database()][req->collection()];
    auto it = docs.find(req->document_id());
    if (it == docs.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "document not found");
    if (!req->conditions().empty()) {
      auto conditions = QueryConditions(R"({"group":)" + req->conditions() + "}");
      if (!conditions) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "bad request, invalid or missing parameters");
      }
      if (!Matches(json::parse(it->second), *conditions)) {
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "document not found");
      }
    }
    resp->set_document(it->second);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status GetMany(grpc::ServerContext* ctx, const v6::GetManyRequest* req,
                       grpc::ServerWriter<v6::GetManyResponse>* writer) override {
    KX_ENTER("GetMany");
    std::vector<std::pair<std::string, std::string>> out;
    {
      std::lock_guard lk(s->st->mu);
      auto& docs = s->st->data[req->database()][req->collection()];
      std::vector<std::pair<std::string, std::string>> all(docs.begin(), docs.end());
      const auto& vals = req->values();
      switch (req->condition()) {
        case v6::GetManyRequest::GET_BY_ID: {
          for (int i = req->skip(); i < vals.size(); ++i) {
            auto it = docs.find(vals[i]);
            if (it != docs.end()) out.emplace_back(it->first, it->second);
          }
          break;
        }
        case v6::GetManyRequest::GET_BY_PREFIX:
        case v6::GetManyRequest::GET_BY_PREFIX_REVERSE: {
          bool rev = req->condition() == v6::GetManyRequest::GET_BY_PREFIX_REVERSE;
          for (const auto& p : vals) {
            std::vector<std::pair<std::string, std::string>> part;
            for (const auto& d : all) {
              if (d.first.rfind(p, 0) == 0) part.push_back(d);
            }
            if (rev) std::reverse(part.begin(), part.end());
            out.insert(out.end(), part.begin(), part.end());
          }
          out.erase(out.begin(),
                    out.begin() + std::min<size_t>(out.size(), std::max(0, req->skip())));
          break;
        }
        case v6::GetManyRequest::GET_BY_RANGE:
        case v6::GetManyRequest::GET_BY_RANGE_REVERSE: {
          if (vals.size() != 2) {
            return grpc::Status(
                grpc::StatusCode::INTERNAL,
                req->condition() == v6::GetManyRequest::GET_BY_RANGE
                    ? "GetByRange requires exactly 2 strings (start and end)"
                    : "GetByRangeReverse requires exactly 2 strings (start and end)");
          }
          for (const auto& d : all) {
            bool lowOK = vals[0].empty() || d.first >= vals[0];
            bool highOK = vals[1].empty() || d.first <= vals[1] || d.first.rfind(vals[1], 0) == 0;
            if (lowOK && highOK) out.push_back(d);
          }
          if (req->condition() == v6::GetManyRequest::GET_BY_RANGE_REVERSE) {
            std::reverse(out.begin(), out.end());
          }
          out.erase(out.begin(),
                    out.begin() + std::min<size_t>(out.size(), std::max(0, req->skip())));
          break;
        }
        default:
          return grpc::Status(grpc::StatusCode::INTERNAL, "invalid GetByCond value");
      }
      int limit = req->limit() <= 0 ? 20000 : req->limit();
      if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
    }
    if (out.empty()) {
      v6::GetManyResponse m;
      m.set_success(true);
      writer->Write(m);
      return grpc::Status::OK;
    }
    for (size_t i = 0; i < out.size(); ++i) {
      v6::GetManyResponse m;
      m.set_success(true);
      m.set_document(out[i].second);
      m.set_document_id(out[i].first);
      m.set_total_count(static_cast<int32_t>(out.size()));
      m.set_has_more(i + 1 < out.size());
      if (!writer->Write(m)) break;
    }
    return grpc::Status::OK;
  }

  grpc::Status Delete(grpc::ServerContext* ctx, const v6::DeleteRequest* req,
                      v6::DeleteResponse* resp) override {
    KX_ENTER("Delete");
    if (auto g = s->WriteGate(); !g.ok()) return g;
    std::lock_guard lk(s->st->mu);
    s->st->data[req->database()][req->collection()].erase(req->document_id());
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status DeleteMany(grpc::ServerContext* ctx, const v6::DeleteManyRequest* req,
                          v6::DeleteManyResponse* resp) override {
    KX_ENTER("DeleteMany");
    if (auto g = s->WriteGate(); !g.ok()) return g;
    std::lock_guard lk(s->st->mu);
    for (const auto& id : req->document_ids())
      s->st->data[req->database()][req->collection()].erase(id);
    resp->set_deleted_count(req->document_ids_size());
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status DeleteManyStream(grpc::ServerContext* ctx,
                                grpc::ServerReader<v6::DeleteManyStreamRequest>* reader,
                                v6::DeleteManyResponse* resp) override {
    KX_ENTER("DeleteManyStream");
    if (auto g = s->WriteGate(); !g.ok()) return g;
    v6::DeleteManyStreamRequest r;
    int n = 0;
    while (reader->Read(&r)) {
      std::lock_guard lk(s->st->mu);
      s->st->data[r.database()][r.collection()].erase(r.document_id());
      ++n;
    }
    resp->set_deleted_count(n);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status Count(grpc::ServerContext* ctx, const v6::CountRequest* req,
                     v6::CountResponse* resp) override {
    KX_ENTER("Count");
    std::lock_guard lk(s->st->mu);
    resp->set_count(static_cast<int64_t>(s->st->data[req->database()][req->collection()].size()));
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status CountBounded(grpc::ServerContext* ctx, const v6::CountBoundedRequest* req,
                            v6::CountBoundedResponse* resp) override {
    KX_ENTER("CountBounded");
    if (req->skip() < 0) return grpc::Status(grpc::StatusCode::INTERNAL, "skip cannot be negative");
    if (req->limit() <= 0) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "limit must be greater than zero");
    }
    std::lock_guard lk(s->st->mu);
    int64_t n = static_cast<int64_t>(s->st->data[req->database()][req->collection()].size());
    int64_t after = std::max<int64_t>(0, n - req->skip());
    resp->set_count(std::min<int64_t>(after, req->limit()));
    resp->set_partial(after > req->limit());
    resp->set_success(true);
    return grpc::Status::OK;
  }

  grpc::Status Find(grpc::ServerContext* ctx, const v6::FindRequest* req,
                    grpc::ServerWriter<v6::FindResponse>* writer) override {
    KX_ENTER("Find");
    auto conditions = QueryConditions(req->query());
    if (!conditions) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "bad request, invalid or missing parameters");
    }
    json q = json::parse(req->query());
    json opts = q.contains("options") && q["options"].is_object() ? q["options"] : json::object();
    std::vector<std::pair<std::string, json>> hits;
    {
      std::lock_guard lk(s->st->mu);
      for (const auto& [id, body] : s->st->data[req->database()][req->collection()]) {
        json d = json::parse(body);
        if (Matches(d, *conditions)) hits.emplace_back(id, std::move(d));
      }
    }
    if (auto sf = opts.find("sortFields"); sf != opts.end() && sf->is_array()) {
      std::stable_sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
        for (const auto& f : *sf) {
          std::string field = f.value("Field", "");
          bool desc = f.value("Order", 0) == 1;
          json x = FieldAt(a.second, field), y = FieldAt(b.second, field);
          if (x == y) continue;
          return desc ? y < x : x < y;
        }
        return false;
      });
    }
    int64_t skip = opts.value("skip", 0);
    int64_t limit = opts.value("limit", 0);
    int hard;
    {
      std::lock_guard lk(s->mu);
      hard = s->hardLimit;
    }
    hits.erase(hits.begin(),
               hits.begin() +
                   std::min<size_t>(hits.size(), static_cast<size_t>(std::max<int64_t>(0, skip))));
    bool truncated = false;
    if (limit > 0 && hits.size() > static_cast<size_t>(limit))
      hits.resize(static_cast<size_t>(limit));
    if (limit <= 0 && hard > 0 && hits.size() > static_cast<size_t>(hard)) {
      hits.resize(static_cast<size_t>(hard));
      truncated = true;
    }
    v6::QueryStats stats;
    stats.set_query_planning_time_ns(1000);
    stats.set_query_scanning_time_ns(2000);
    stats.set_query_execution_time_ns(3000);
    stats.set_documents_returned(static_cast<int32_t>(hits.size()));
    stats.set_documents_scanned(static_cast<int32_t>(hits.size()));
    stats.set_strategy("full_scan");
    stats.set_truncated(truncated);
    if (truncated) stats.set_truncation_reason("hard_limit");
    stats.set_requested_limit(static_cast<int32_t>(limit));
    stats.set_effective_limit(static_cast<int32_t>(limit > 0 ? limit : hard));
    stats.set_stats_extended(true);
    if (hits.empty()) {
      v6::FindResponse m;
      m.set_success(true);
      *m.mutable_query_stats() = stats;
      writer->Write(m);
      return grpc::Status::OK;
    }
    for (size_t i = 0; i < hits.size(); ++i) {
      v6::FindResponse m;
      m.set_success(true);
      m.set_document(hits[i].second.dump());
      m.set_document_id(hits[i].first);
      m.set_has_more(i + 1 < hits.size());
      *m.mutable_query_stats() = stats;
      if (!writer->Write(m)) break;
    }
    return grpc::Status::OK;
  }

  // Indices.
  grpc::Status HasIndex(grpc::ServerContext* ctx, const v6::HasIndexRequest* req,
                        v6::HasIndexResponse* resp) override {
    KX_ENTER("HasIndex");
    std::lock_guard lk(s->st->mu);
    for (const auto& d : s->st->indices[req->database()][req->collection()]) {
      if (d.name() == req->index_name()) resp->set_exists(true);
    }
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status EnsureIndices(grpc::ServerContext* ctx, const v6::EnsureIndicesRequest* req,
                             v6::EnsureIndicesResponse* resp) override {
    KX_ENTER("EnsureIndices");
    if (auto g = s->WriteGate(); !g.ok()) return g;
    bool report;
    {
      std::lock_guard lk(s->mu);
      report = s->reportOutcomes;
    }
    std::lock_guard lk(s->st->mu);
    auto& list = s->st->indices[req->database()][req->collection()];
    for (const auto& d : req->indices()) {
      auto it =
          std::find_if(list.begin(), list.end(), [&](auto& x) { return x.name() == d.name(); });
      bool created = it == list.end() || it->SerializeAsString() != d.SerializeAsString();
      if (it == list.end()) {
        list.push_back(d);
      } else {
        *it = d;
      }
      (*resp->mutable_created())[d.name()] = created;
    }
    resp->set_outcomes_reported(report);
    if (!report) resp->clear_created();
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status DropIndex(grpc::ServerContext* ctx, const v6::DropIndexRequest* req,
                         v6::DropIndexResponse* resp) override {
    KX_ENTER("DropIndex");
    if (auto g = s->WriteGate(); !g.ok()) return g;
    std::lock_guard lk(s->st->mu);
    auto& list = s->st->indices[req->database()][req->collection()];
    auto it = std::find_if(list.begin(), list.end(),
                           [&](auto& x) { return x.name() == req->index_name(); });
    if (it == list.end()) {
      resp->set_success(false);
      resp->set_error_message("index not found: " + req->index_name());
      return grpc::Status::OK;
    }
    list.erase(it);
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status ListIndices(grpc::ServerContext* ctx, const v6::ListIndicesRequest* req,
                           v6::ListIndicesResponse* resp) override {
    KX_ENTER("ListIndices");
    std::lock_guard lk(s->st->mu);
    for (const auto& d : s->st->indices[req->database()][req->collection()])
      *resp->add_indices() = d;
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status IndexBuildStatus(grpc::ServerContext* ctx, const v6::IndexBuildStatusRequest* req,
                                v6::IndexBuildStatusResponse* resp) override {
    KX_ENTER("IndexBuildStatus");
    std::lock_guard lk(s->st->mu);
    auto list = s->st->indices[req->database()][req->collection()];
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.name() < b.name(); });
    for (const auto& d : list) {
      auto* st = resp->add_statuses();
      st->set_name(d.name());
      st->set_state("ready");
    }
    resp->set_node_id(s->nodeID);
    resp->set_success(true);
    return grpc::Status::OK;
  }

  // Scrollers.
  grpc::Status ScrollGate() {
    std::lock_guard lk(s->mu);
    if (s->scrollersUnimplemented) {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method CreateScroller not implemented");
    }
    return grpc::Status::OK;
  }
  ServerScroller* FindScroller(const std::string& id) {
    auto it = s->st->scrollers.find(id);
    return it == s->st->scrollers.end() ? nullptr : &it->second;
  }
  grpc::Status CreateScroller(grpc::ServerContext* ctx, const v6::CreateScrollerRequest* req,
                              v6::CreateScrollerResponse* resp) override {
    KX_ENTER("CreateScroller");
    if (auto g = ScrollGate(); !g.ok()) return g;
    std::lock_guard lk(s->st->mu);
    ServerScroller sc;
    sc.db = req->database();
    sc.coll = req->collection();
    for (const auto& [id, body] : s->st->data[sc.db][sc.coll]) {
      if ((req->start_id().empty() || id >= req->start_id()) &&
          (req->end_id().empty() || id <= req->end_id())) {
        sc.ids.push_back(id);
      }
    }
    std::string sid = "scr" + std::to_string(s->st->nextID++);
    s->st->scrollers[sid] = std::move(sc);
    resp->set_scroller_id(sid);
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status CloseScroller(grpc::ServerContext* ctx, const v6::CloseScrollerRequest* req,
                             v6::CloseScrollerResponse* resp) override {
    KX_ENTER("CloseScroller");
    std::lock_guard lk(s->st->mu);
    s->st->scrollers.erase(req->scroller_id());
    resp->set_success(true);
    return grpc::Status::OK;
  }
#define KX_SCROLLER(name)                                                                      \
  KX_ENTER(#name);                                                                             \
  std::lock_guard lk(s->st->mu);                                                               \
  ServerScroller* sc = FindScroller(req->scroller_id());                                       \
  if (!sc) {                                                                                   \
    resp->set_success(false);                                                                  \
    resp->set_error_message("scroller not found; it may have been evicted due to inactivity"); \
    return grpc::Status::OK;                                                                   \
  }                                                                                            \
  resp->set_success(true)

  std::string DocOf(ServerScroller* sc, long i) {
    return s->st->data[sc->db][sc->coll][sc->ids[i]];
  }

  grpc::Status ScrollerFirst(grpc::ServerContext* ctx, const v6::ScrollerFirstRequest* req,
                             v6::ScrollerFirstResponse* resp) override {
    KX_SCROLLER(ScrollerFirst);
    sc->pos = -1;
    return grpc::Status::OK;
  }
  grpc::Status ScrollerLast(grpc::ServerContext* ctx, const v6::ScrollerLastRequest* req,
                            v6::ScrollerLastResponse* resp) override {
    KX_SCROLLER(ScrollerLast);
    sc->pos = static_cast<long>(sc->ids.size());
    return grpc::Status::OK;
  }
  grpc::Status ScrollerGoto(grpc::ServerContext* ctx, const v6::ScrollerGotoRequest* req,
                            v6::ScrollerGotoResponse* resp) override {
    KX_SCROLLER(ScrollerGoto);
    auto it = std::lower_bound(sc->ids.begin(), sc->ids.end(), req->document_id());
    bool found = it != sc->ids.end() && *it == req->document_id();
    sc->pos = static_cast<long>(it - sc->ids.begin()) - (found ? 0 : 1);
    resp->set_exists(found);
    return grpc::Status::OK;
  }
  grpc::Status ScrollerHasNext(grpc::ServerContext* ctx, const v6::ScrollerHasNextRequest* req,
                               v6::ScrollerHasNextResponse* resp) override {
    KX_SCROLLER(ScrollerHasNext);
    resp->set_has_next(sc->pos + 1 < static_cast<long>(sc->ids.size()));
    return grpc::Status::OK;
  }
  grpc::Status ScrollerHasPrev(grpc::ServerContext* ctx, const v6::ScrollerHasPrevRequest* req,
                               v6::ScrollerHasPrevResponse* resp) override {
    KX_SCROLLER(ScrollerHasPrev);
    resp->set_has_prev(sc->pos > 0);
    return grpc::Status::OK;
  }
  grpc::Status ScrollerNext(grpc::ServerContext* ctx, const v6::ScrollerNextRequest* req,
                            v6::ScrollerNextResponse* resp) override {
    KX_SCROLLER(ScrollerNext);
    if (sc->pos + 1 >= static_cast<long>(sc->ids.size())) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "document not found");
    }
    resp->set_document(DocOf(sc, ++sc->pos));
    return grpc::Status::OK;
  }
  grpc::Status ScrollerPrev(grpc::ServerContext* ctx, const v6::ScrollerPrevRequest* req,
                            v6::ScrollerPrevResponse* resp) override {
    KX_SCROLLER(ScrollerPrev);
    if (sc->pos - 1 < 0) return grpc::Status(grpc::StatusCode::NOT_FOUND, "document not found");
    resp->set_document(DocOf(sc, --sc->pos));
    return grpc::Status::OK;
  }
  grpc::Status ScrollerNextN(grpc::ServerContext* ctx, const v6::ScrollerNextNRequest* req,
                             v6::ScrollerNextNResponse* resp) override {
    KX_SCROLLER(ScrollerNextN);
    for (int i = 0; i < req->n() && sc->pos + 1 < static_cast<long>(sc->ids.size()); ++i) {
      resp->add_documents(DocOf(sc, ++sc->pos));
    }
    return grpc::Status::OK;
  }
  grpc::Status ScrollerPrevN(grpc::ServerContext* ctx, const v6::ScrollerPrevNRequest* req,
                             v6::ScrollerPrevNResponse* resp) override {
    KX_SCROLLER(ScrollerPrevN);
    for (int i = 0; i < req->n() && sc->pos - 1 >= 0; ++i)
      resp->add_documents(DocOf(sc, --sc->pos));
    return grpc::Status::OK;
  }
#undef KX_SCROLLER

 private:
  Impl* s;
};

class AdminSvc final : public quillasrv::proto::UnimplementedQuillaDBAdminServiceServer {
 public:
  explicit AdminSvc(Impl* impl) : s(impl) {}

  grpc::Status ListUsers(grpc::ServerContext* ctx, const v6::ListUsersRequest*,
                         v6::ListUsersResponse* resp) override {
    KX_ENTER("ListUsers");
    std::lock_guard lk(s->st->mu);
    for (const auto& [name, u] : s->st->users) {
      auto* x = resp->add_users();
      x->set_username(name);
      x->set_role(static_cast<v6::UserRole>(u.second));
    }
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status UpdateUser(grpc::ServerContext* ctx, const v6::UpdateUserRequest* req,
                          v6::UpdateUserResponse* resp) override {
    KX_ENTER("UpdateUser");
    std::lock_guard lk(s->st->mu);
    auto it = s->st->users.find(req->user().username());
    if (it == s->st->users.end())
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "document not found");
    if (!req->user().password().empty()) it->second.first = req->user().password();
    it->second.second = req->user().role();
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status DropDatabase(grpc::ServerContext* ctx, const v6::DropDatabaseRequest* req,
                            v6::DropDatabaseResponse* resp) override {
    KX_ENTER("DropDatabase");
    std::lock_guard lk(s->st->mu);
    s->st->data.erase(req->database_name());
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status CompactDatabase(grpc::ServerContext* ctx, const v6::CompactDatabaseRequest*,
                               v6::CompactDatabaseResponse* resp) override {
    KX_ENTER("CompactDatabase");
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status RebuildIndices(grpc::ServerContext* ctx, const v6::RebuildIndicesRequest*,
                              v6::RebuildIndicesResponse* resp) override {
    KX_ENTER("RebuildIndices");
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status GetDatabaseStats(grpc::ServerContext* ctx, const v6::GetDatabaseStatsRequest* req,
                                v6::GetDatabaseStatsResponse* resp) override {
    KX_ENTER("GetDatabaseStats");
    std::lock_guard lk(s->st->mu);
    json j = {{"collectionCount", s->st->data[req->database()].size()}, {"name", req->database()}};
    resp->set_stats(j.dump());
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status SweepStaleIndexEntries(grpc::ServerContext* ctx, const v6::SweepRequest*,
                                      grpc::ServerWriter<v6::SweepResponse>* writer) override {
    KX_ENTER("SweepStaleIndexEntries");
    for (int i = 1; i <= 2; ++i) {
      v6::SweepResponse m;
      m.set_success(true);
      m.set_examined(i * 10);
      m.set_deleted(i);
      m.set_done(i == 2);
      writer->Write(m);
    }
    return grpc::Status::OK;
  }

  // Backups are the database as one JSON object, sent in 65,536-byte chunks.
  grpc::Status BackupDatabase(grpc::ServerContext* ctx, const v6::BackupDatabaseRequest* req,
                              grpc::ServerWriter<v6::BackupDatabaseResponse>* writer) override {
    KX_ENTER("BackupDatabase");
    std::string bytes;
    {
      std::lock_guard lk(s->st->mu);
      bytes = json(s->st->data[req->database()]).dump();
    }
    for (size_t i = 0; i < bytes.size(); i += 65536) {
      v6::BackupDatabaseResponse m;
      m.set_success(true);
      m.set_chunk(bytes.substr(i, 65536));
      writer->Write(m);
    }
    return grpc::Status::OK;
  }
  grpc::Status RestoreDatabase(grpc::ServerContext* ctx,
                               grpc::ServerReader<v6::RestoreDatabaseRequest>* reader,
                               v6::RestoreDatabaseResponse* resp) override {
    KX_ENTER("RestoreDatabase");
    v6::RestoreDatabaseRequest r;
    std::string db, bytes;
    bool first = true;
    while (reader->Read(&r)) {
      if (first) db = r.database();
      first = false;
      bytes += r.chunk();
    }
    try {
      auto j = json::parse(bytes);
      std::lock_guard lk(s->st->mu);
      s->st->data[db] = j.get<std::map<std::string, std::map<std::string, std::string>>>();
    } catch (...) {
      resp->set_success(false);
      resp->set_error_message("invalid backup stream");
      return grpc::Status::OK;
    }
    resp->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status ExportDatabase(grpc::ServerContext* ctx, const v6::ExportDatabaseRequest* req,
                              grpc::ServerWriter<v6::ExportDatabaseResponse>* writer) override {
    KX_ENTER("ExportDatabase");
    std::string bytes;
    {
      std::lock_guard lk(s->st->mu);
      for (const auto& [coll, docs] : s->st->data[req->database()]) {
        if (req->collections_size() > 0 &&
            std::find(req->collections().begin(), req->collections().end(), coll) ==
                req->collections().end()) {
          continue;
        }
        for (const auto& [id, body] : docs) {
          bytes += json{{"collection", coll}, {"doc", json::parse(body)}}.dump() + "\n";
        }
      }
    }
    for (size_t i = 0; i < bytes.size(); i += 65536) {
      v6::ExportDatabaseResponse m;
      m.set_success(true);
      m.set_chunk(bytes.substr(i, 65536));
      writer->Write(m);
    }
    return grpc::Status::OK;
  }
  grpc::Status ImportDatabase(grpc::ServerContext* ctx,
                              grpc::ServerReader<v6::ImportDatabaseRequest>* reader,
                              v6::ImportDatabaseResponse* resp) override {
    KX_ENTER("ImportDatabase");
    v6::ImportDatabaseRequest r;
    std::string db, bytes;
    bool first = true;
    bool dropFirst = false;
    while (reader->Read(&r)) {
      if (first) {
        db = r.database();
        dropFirst = r.drop_first();
      }
      first = false;
      bytes += r.chunk();
    }
    std::lock_guard lk(s->st->mu);
    if (dropFirst) s->st->data[db].clear();
    size_t start = 0;
    while (start < bytes.size()) {
      size_t nl = bytes.find('\n', start);
      std::string line = bytes.substr(start, nl - start);
      start = nl == std::string::npos ? bytes.size() : nl + 1;
      if (line.empty()) continue;
      try {
        auto j = json::parse(line);
        auto doc = j["doc"];
        s->st->data[db][j["collection"].get<std::string>()][doc["_id"].get<std::string>()] =
            doc.dump();
      } catch (...) {
        resp->set_success(false);
        resp->set_error_message("invalid import line");
        return grpc::Status::OK;
      }
    }
    resp->set_success(true);
    return grpc::Status::OK;
  }

 private:
  Impl* s;
};

#undef KX_ENTER

}  // namespace

std::unique_ptr<FakeServer> FakeServer::Start(const Options& opts) {
  std::unique_ptr<FakeServer> fs(new FakeServer());
  fs->impl_ = std::make_unique<Impl>();
  fs->impl_->st = opts.cluster ? opts.cluster->state : std::make_shared<FakeState>();
  fs->impl_->nodeID = opts.nodeID;
  fs->impl_->version = opts.version;
  fs->impl_->coreSvc = std::make_unique<CoreSvc>(fs->impl_.get());
  fs->impl_->adminSvc = std::make_unique<AdminSvc>(fs->impl_.get());
  grpc::ServerBuilder b;
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (opts.tls) {
    grpc::SslServerCredentialsOptions so;
    so.pem_key_cert_pairs.push_back({opts.keyPEM, opts.certPEM});
    creds = grpc::SslServerCredentials(so);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  b.AddListeningPort("127.0.0.1:0", creds, &fs->port_);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  b.RegisterService(fs->impl_->coreSvc.get());
  b.RegisterService(fs->impl_->adminSvc.get());
  fs->server_ = b.BuildAndStart();
  if (!fs->server_ || fs->port_ == 0) return nullptr;
  fs->impl_->address = fs->Address();
  return fs;
}

FakeServer::~FakeServer() { Stop(); }

void FakeServer::Stop() {
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
    server_.reset();
  }
}

std::string FakeServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeServer::AddUser(const std::string& name, const std::string& password, int role) {
  std::lock_guard lk(impl_->st->mu);
  impl_->st->users[name] = {password, role};
}
void FakeServer::SetTokenLife(std::chrono::seconds life) {
  std::lock_guard lk(impl_->st->mu);
  impl_->st->tokenLife = life;
}
void FakeServer::RevokeAllSessions() {
  std::lock_guard lk(impl_->st->mu);
  impl_->st->sessions.clear();
}
void FakeServer::FailNext(const std::string& method, int times, grpc::StatusCode code,
                          const std::string& message) {
  std::lock_guard lk(impl_->mu);
  for (int i = 0; i < times; ++i) impl_->failures[method].push_back(grpc::Status(code, message));
}
void FakeServer::SetRefreshAnswersEmptyToken(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->refreshEmpty = on;
}
void FakeServer::SetScrollersUnimplemented(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->scrollersUnimplemented = on;
}
void FakeServer::SetReportIndexOutcomes(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->reportOutcomes = on;
}
void FakeServer::SetHardLimit(int n) {
  std::lock_guard lk(impl_->mu);
  impl_->hardLimit = n;
}
void FakeServer::SetDelay(const std::string& method, std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->delays[method] = d;
}
void FakeServer::SetVersion(const std::string& v) {
  std::lock_guard lk(impl_->mu);
  impl_->version = v;
}
void FakeServer::SetClusterView(const std::string& leaderID,
                                const std::vector<std::pair<std::string, std::string>>& members) {
  std::lock_guard lk(impl_->st->mu);
  impl_->st->raft = true;
  impl_->st->leaderID = leaderID;
  impl_->st->members = members;
}
int FakeServer::Calls(const std::string& method) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->calls.find(method);
  return it == impl_->calls.end() ? 0 : it->second;
}
std::string FakeServer::LastAuthorization() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lastAuth;
}
std::map<std::string, std::string> FakeServer::Documents(const std::string& db,
                                                         const std::string& coll) {
  std::lock_guard lk(impl_->st->mu);
  return impl_->st->data[db][coll];
}
std::vector<int> FakeServer::SetManySizes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->setManySizes;
}

}  // namespace quillasrv::client::testing
