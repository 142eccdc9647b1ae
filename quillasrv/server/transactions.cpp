#include "quillasrv/server/transactions.h"

#include <grpc/grpc.h>
#include <grpc/support/alloc.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "quilla/db/transaction.h"
#include "quillasrv/server/errmap.h"

namespace quillasrv::server {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Session store.

TxSessionStore::TxSessionStore(std::chrono::nanoseconds idleTimeout,
                               std::function<Clock::time_point()> now)
    : idle_(idleTimeout > std::chrono::nanoseconds::zero() ? idleTimeout
                                                           : std::chrono::seconds(120)),
      now_(std::move(now)) {}

TxSessionStore::~TxSessionStore() { RollbackAll(); }

void TxSessionStore::EndByRollback(TxSession& s) {
  std::lock_guard use(s.use);
  if (s.ended) return;
  s.ended = true;
  // The session ends either way; a transaction that cannot roll back has
  // nothing left to undo (it was already ended by its database).
  if (s.tx) (void)s.tx->Rollback();
}

void TxSessionStore::Add(std::shared_ptr<TxSession> s) {
  if (!s || s->id.empty() || !s->tx) return;
  std::unique_lock l(mu_);
  std::string id = s->id;
  sessions_.insert_or_assign(std::move(id), Entry{std::move(s), Now()});
}

std::shared_ptr<TxSession> TxSessionStore::Get(std::string_view id) {
  if (id.empty()) return nullptr;
  std::shared_ptr<TxSession> expired;
  {
    std::unique_lock l(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    auto now = Now();
    if (now - it->second.lastActive > idle_) {
      expired = std::move(it->second.s);
      sessions_.erase(it);
    } else {
      it->second.lastActive = now;
      return it->second.s;
    }
  }
  EndByRollback(*expired);
  return nullptr;
}

std::shared_ptr<TxSession> TxSessionStore::Remove(std::string_view id) {
  if (id.empty()) return nullptr;
  std::unique_lock l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  auto s = std::move(it->second.s);
  sessions_.erase(it);
  return s;
}

bool TxSessionStore::Rollback(std::string_view id) {
  auto s = Remove(id);
  if (!s) return false;
  EndByRollback(*s);
  return true;
}

size_t TxSessionStore::RollbackExpired() {
  std::vector<std::shared_ptr<TxSession>> gone;
  {
    std::unique_lock l(mu_);
    auto now = Now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second.lastActive > idle_) {
        gone.push_back(std::move(it->second.s));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : gone) EndByRollback(*s);
  return gone.size();
}

size_t TxSessionStore::RollbackAll() {
  std::vector<std::shared_ptr<TxSession>> gone;
  {
    std::unique_lock l(mu_);
    for (auto& [id, e] : sessions_) gone.push_back(std::move(e.s));
    sessions_.clear();
  }
  for (auto& s : gone) EndByRollback(*s);
  return gone.size();
}

size_t TxSessionStore::Size() const {
  std::shared_lock l(mu_);
  return sessions_.size();
}

// ---------------------------------------------------------------------------
// Connection tracker.

ConnTracker::ConnTracker(RollbackFn rollback) : rollback_(std::move(rollback)) {}

void ConnTracker::Register(std::string_view txID, std::string_view tag) {
  if (txID.empty() || tag.empty()) return;
  std::lock_guard l(mu_);
  if (auto it = txConns_.find(txID); it != txConns_.end()) {
    if (it->second == tag) return;
    if (auto c = connTxs_.find(it->second); c != connTxs_.end()) {
      c->second.erase(std::string(txID));
      if (c->second.empty()) connTxs_.erase(c);
    }
  }
  connTxs_[std::string(tag)].insert(std::string(txID));
  txConns_.insert_or_assign(std::string(txID), std::string(tag));
}

void ConnTracker::Unregister(std::string_view txID) {
  if (txID.empty()) return;
  std::lock_guard l(mu_);
  auto it = txConns_.find(txID);
  if (it == txConns_.end()) return;
  if (auto c = connTxs_.find(it->second); c != connTxs_.end()) {
    c->second.erase(std::string(txID));
    if (c->second.empty()) connTxs_.erase(c);
  }
  txConns_.erase(it);
}

bool ConnTracker::Empty() const {
  std::lock_guard l(mu_);
  return connTxs_.empty();
}

std::vector<std::string> ConnTracker::TakeConnection(std::string_view tag) {
  std::lock_guard l(mu_);
  std::vector<std::string> ids;
  auto it = connTxs_.find(tag);
  if (it == connTxs_.end()) return ids;
  for (const auto& id : it->second) {
    txConns_.erase(id);
    ids.push_back(id);
  }
  connTxs_.erase(it);
  return ids;
}

size_t ConnTracker::ConnectionClosed(std::string_view tag) {
  auto ids = TakeConnection(tag);
  for (const auto& id : ids) {
    if (rollback_) rollback_(id);
  }
  return ids.size();
}

size_t ConnTracker::Sweep(const std::set<std::string>& live) {
  std::vector<std::string> closed;
  {
    std::lock_guard l(mu_);
    for (const auto& [tag, ids] : connTxs_) {
      if (!live.count(tag)) closed.push_back(tag);
    }
  }
  size_t n = 0;
  for (const auto& tag : closed) n += ConnectionClosed(tag);
  return n;
}

namespace {

// One page of a channel registry answer, parsed; null on failure.
std::optional<Json> TakeJSON(char* text) {
  if (!text) return std::nullopt;
  std::optional<Json> out;
  try {
    out = Json::parse(text);
  } catch (const std::exception&) {
  }
  gpr_free(text);
  return out;
}

int64_t IdOf(const Json& ref, const char* key) {
  auto it = ref.find(key);
  if (it == ref.end()) return 0;
  try {
    if (it->is_string()) return std::stoll(it->get<std::string>());
    if (it->is_number_integer()) return it->get<int64_t>();
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace

std::optional<std::set<std::string>> LiveServerConnections() {
  // Server sockets are named "chttp2 <peer>", the same peer text a call
  // of that connection reports.
  constexpr std::string_view kPrefix = "chttp2 ";
  std::set<std::string> live;
  std::vector<int64_t> servers;
  for (int64_t start = 0;;) {
    auto page = TakeJSON(grpc_channelz_get_servers(start));
    if (!page || !page->is_object()) return std::nullopt;
    int64_t last = start;
    if (auto it = page->find("server"); it != page->end() && it->is_array()) {
      for (const Json& s : *it) {
        int64_t id = s.contains("ref") ? IdOf(s["ref"], "serverId") : 0;
        if (id > 0) servers.push_back(id);
        last = std::max(last, id);
      }
    }
    if (page->value("end", true) || last < start + 1) break;
    start = last + 1;
  }
  for (int64_t server : servers) {
    for (int64_t start = 0;;) {
      auto page = TakeJSON(grpc_channelz_get_server_sockets(server, start, 500));
      if (!page || !page->is_object()) break;  // the server went away meanwhile
      int64_t last = start;
      if (auto it = page->find("socketRef"); it != page->end() && it->is_array()) {
        for (const Json& r : *it) {
          std::string name = r.value("name", "");
          if (name.starts_with(kPrefix)) live.insert(name.substr(kPrefix.size()));
          last = std::max(last, IdOf(r, "socketId"));
        }
      }
      if (page->value("end", true) || last < start + 1) break;
      start = last + 1;
    }
  }
  return live;
}

// ---------------------------------------------------------------------------
// Apply payload.

platform::Result<std::string> EncodeTxApplyPayload(const TxApplyPayload& p) {
  nlohmann::ordered_json j;
  j["transactionId"] = p.transactionId;
  if (p.ops.empty()) {
    j["ops"] = nullptr;
  } else {
    auto ops = nlohmann::ordered_json::array();
    for (const auto& op : p.ops) {
      nlohmann::ordered_json o;
      o["type"] = op.type;
      o["key"] = op.key;
      if (!op.value.empty()) o["value"] = platform::Base64Encode(op.value);
      ops.push_back(std::move(o));
    }
    j["ops"] = std::move(ops);
  }
  if (!p.counterDeltas.empty()) j["counterDeltas"] = p.counterDeltas;
  // Keys travel as text: one that is not valid UTF-8 is refused rather than
  // altered.
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return platform::Fail(platform::errors::New(e.what()));
  }
}

platform::Result<TxApplyPayload> DecodeTxApplyPayload(std::string_view json) {
  auto bad = [](std::string why) {
    return platform::Fail(platform::errors::New("invalid transaction apply payload: " + why));
  };
  Json j;
  try {
    j = Json::parse(json);
  } catch (const std::exception& e) {
    return bad(e.what());
  }
  if (!j.is_object()) return bad("not an object");
  TxApplyPayload p;
  if (auto it = j.find("transactionId"); it != j.end() && it->is_string()) {
    p.transactionId = it->get<std::string>();
  }
  if (auto it = j.find("ops"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return bad("\"ops\" is not a list");
    for (const Json& o : *it) {
      if (!o.is_object()) return bad("an op is not an object");
      TxKVOp op;
      op.type = o.value("type", "");
      op.key = o.value("key", "");
      if (auto v = o.find("value"); v != o.end() && !v->is_null()) {
        if (!v->is_string()) return bad("a value is not base64 text");
        auto raw = platform::Base64Decode(v->get<std::string>());
        if (!raw) return bad(raw.error().Message());
        op.value = std::move(*raw);
      }
      p.ops.push_back(std::move(op));
    }
  }
  if (auto it = j.find("counterDeltas"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return bad("\"counterDeltas\" is not an object");
    for (auto& [k, v] : it->items()) {
      if (!v.is_number_integer()) return bad("a counter delta is not an integer");
      p.counterDeltas[k] = v.get<int64_t>();
    }
  }
  return p;
}

std::vector<TxKVOp> NormalizeTxKVOps(std::vector<TxKVOp> ops) {
  std::map<std::string, TxKVOp> last;
  for (auto& op : ops) {
    std::string key = op.key;
    last.insert_or_assign(std::move(key), std::move(op));
  }
  std::vector<TxKVOp> out;
  out.reserve(last.size());
  for (auto& [k, op] : last) out.push_back(std::move(op));
  return out;
}

platform::Result<TxApplyPayload> BuildTxApplyPayload(std::string_view txID,
                                                     quilla::Transaction& tx) {
  auto* src = dynamic_cast<quilla::db::TransactionMutationSource*>(&tx);
  if (!src) return platform::Fail(EngineError("transaction does not expose staged mutations"));
  auto staged = src->StagedMutations();
  if (!staged) return platform::Fail(staged.error());
  TxApplyPayload p;
  p.transactionId = std::string(txID);
  for (const auto& [k, v] : staged->writes) p.ops.push_back({"put", k, v});
  for (const auto& k : staged->deletes) p.ops.push_back({"delete", k, {}});
  p.ops = NormalizeTxKVOps(std::move(p.ops));
  p.counterDeltas = staged->counterDeltas;
  return p;
}

platform::Status ValidateTxApplyPayloadSize(std::string_view encoded, int64_t max) {
  if (max <= 0 || static_cast<int64_t>(encoded.size()) <= max) return platform::Ok();
  return platform::Fail(EngineError(platform::Sprintf(
      "encoded transaction apply payload size %d exceeds maximum %d", encoded.size(), max)));
}

}  // namespace quillasrv::server
