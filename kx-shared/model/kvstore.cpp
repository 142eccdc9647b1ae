#include "kx-shared/model/kvstore.h"

#include <algorithm>

#include "kx-shared/model/services.h"
#include "kx-shared/model/textutil.h"

namespace kxshared::model {
namespace {

using platform::Fail;

const Doc* FieldAt(const Doc& d, std::string_view path) {
  const Doc* cur = &d;
  for (const auto& part : SplitString(path, '.')) {
    if (!cur->is_object()) return nullptr;
    cur = platform::JsonMember(*cur, part);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

}  // namespace

bool IsQuillaInsertConflict(const platform::Error& err) {
  if (!err) return false;
  return err.Is(quilla::ErrDocumentExists) ||
         err.Message().find(quilla::ErrDocumentExists.Message()) != std::string::npos;
}

bool IsDocumentNotFound(const platform::Error& err) {
  return err && err.Is(quilla::ErrDocumentNotFound);
}

platform::Error InsertFailure(std::string_view db, std::string_view coll, std::string_view key,
                              const platform::Error& cause) {
  return platform::errors::Errorf("failed to insert document db=%q collection=%q key=%q: %w", db,
                                  coll, key, cause);
}

std::string SiteDB(std::string_view site) { return "KX_" + std::string(site); }

#define KX_KV_OR_FAIL(s)     \
  KVStore* s = svc.kv.get(); \
  if (!s) return Fail(ErrNoDatabaseClient)

platform::Result<Doc> KVGet(const ModelServices& svc, std::string_view db, std::string_view coll,
                            std::string_view key) {
  KX_KV_OR_FAIL(s);
  return s->Get(db, coll, key);
}

bool KVExists(const ModelServices& svc, std::string_view db, std::string_view coll,
              std::string_view key) {
  return svc.kv && svc.kv->Exists(db, coll, key);
}

platform::Result<std::vector<Doc>> KVGetByIDPrefix(const ModelServices& svc, std::string_view db,
                                                   std::string_view coll, std::string_view prefix) {
  KX_KV_OR_FAIL(s);
  return s->GetByIDPrefix(db, coll, prefix);
}

platform::Result<std::vector<Doc>> KVGetAllScrollSkipLim(const ModelServices& svc,
                                                         std::string_view db, std::string_view coll,
                                                         int64_t skip, int64_t limit,
                                                         bool reverse) {
  KX_KV_OR_FAIL(s);
  return s->GetAllScrollSkipLim(db, coll, skip, limit, reverse);
}

platform::Result<std::vector<Doc>> KVGetAllOneCond(const ModelServices& svc, std::string_view db,
                                                   std::string_view coll, std::string_view field,
                                                   std::string_view op, const Doc& value) {
  KX_KV_OR_FAIL(s);
  return s->GetAllOneCond(db, coll, field, op, value);
}

platform::Status kvInsert(const ModelServices& svc, std::string_view db, std::string_view coll,
                          std::string_view key, const Doc& doc, bool report) {
  KX_KV_OR_FAIL(s);
  return s->Insert(db, coll, key, doc, report);
}

platform::Status KVUpsert(const ModelServices& svc, std::string_view db, std::string_view coll,
                          std::string_view key, const Doc& doc) {
  KX_KV_OR_FAIL(s);
  return s->Upsert(db, coll, key, doc, true);
}

platform::Status KVUpsertNoHA(const ModelServices& svc, std::string_view db, std::string_view coll,
                              std::string_view key, const Doc& doc) {
  KX_KV_OR_FAIL(s);
  return s->Upsert(db, coll, key, doc, false);
}

platform::Status KVUpdate(const ModelServices& svc, std::string_view db, std::string_view coll,
                          std::string_view key, const Doc& doc) {
  KX_KV_OR_FAIL(s);
  return s->Update(db, coll, key, doc);
}

platform::Status KVDelete(const ModelServices& svc, std::string_view db, std::string_view coll,
                          std::string_view key) {
  KX_KV_OR_FAIL(s);
  return s->Delete(db, coll, key, true);
}

platform::Status KVDeleteNoHA(const ModelServices& svc, std::string_view db, std::string_view coll,
                              std::string_view key) {
  KX_KV_OR_FAIL(s);
  return s->Delete(db, coll, key, false);
}

#undef KX_KV_OR_FAIL

// ---- MemoryKVStore ---------------------------------------------------------

MemoryKVStore::Coll* MemoryKVStore::Find(std::string_view db, std::string_view coll) {
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return nullptr;
  auto c = d->second.find(coll);
  return c == d->second.end() ? nullptr : &c->second;
}

platform::Result<Doc> MemoryKVStore::Get(std::string_view db, std::string_view coll,
                                         std::string_view key) {
  std::lock_guard lk(mu_);
  Coll* c = Find(db, coll);
  if (!c) return Fail(quilla::ErrDocumentNotFound);
  auto it = c->find(key);
  if (it == c->end()) return Fail(quilla::ErrDocumentNotFound);
  return it->second;
}

bool MemoryKVStore::Exists(std::string_view db, std::string_view coll, std::string_view key) {
  return Get(db, coll, key).has_value();
}

platform::Result<std::vector<Doc>> MemoryKVStore::GetByIDPrefix(std::string_view db,
                                                                std::string_view coll,
                                                                std::string_view prefix) {
  std::lock_guard lk(mu_);
  std::vector<Doc> out;
  if (Coll* c = Find(db, coll)) {
    for (auto it = c->lower_bound(prefix); it != c->end() && it->first.starts_with(prefix); ++it) {
      out.push_back(it->second);
    }
  }
  return out;
}

platform::Result<std::vector<Doc>> MemoryKVStore::GetAllScrollSkipLim(std::string_view db,
                                                                      std::string_view coll,
                                                                      int64_t skip, int64_t limit,
                                                                      bool reverse) {
  std::lock_guard lk(mu_);
  std::vector<Doc> all;
  if (Coll* c = Find(db, coll)) {
    for (auto& [k, v] : *c) all.push_back(v);
  }
  if (reverse) std::reverse(all.begin(), all.end());
  std::vector<Doc> out;
  for (size_t i = static_cast<size_t>(std::max<int64_t>(skip, 0)); i < all.size(); ++i) {
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(all[i]);
  }
  return out;
}

platform::Result<std::vector<Doc>> MemoryKVStore::GetAllOneCond(std::string_view db,
                                                                std::string_view coll,
                                                                std::string_view field,
                                                                std::string_view op,
                                                                const Doc& value) {
  if (op != "$eq") return Fail(platform::errors::Errorf("unsupported operator %q", op));
  std::lock_guard lk(mu_);
  std::vector<Doc> out;
  if (Coll* c = Find(db, coll)) {
    for (auto& [k, v] : *c) {
      const Doc* f = FieldAt(v, field);
      if (f && *f == value && out.size() < 100000) out.push_back(v);
    }
  }
  return out;
}

platform::Status MemoryKVStore::Insert(std::string_view db, std::string_view coll,
                                       std::string_view key, const Doc& doc, bool) {
  std::lock_guard lk(mu_);
  auto& c = dbs_[std::string(db)][std::string(coll)];
  if (c.find(key) != c.end()) return Fail(InsertFailure(db, coll, key, quilla::ErrDocumentExists));
  c.emplace(std::string(key), doc);
  return {};
}

platform::Status MemoryKVStore::Upsert(std::string_view db, std::string_view coll,
                                       std::string_view key, const Doc& doc, bool) {
  std::lock_guard lk(mu_);
  dbs_[std::string(db)][std::string(coll)][std::string(key)] = doc;
  return {};
}

platform::Status MemoryKVStore::Update(std::string_view db, std::string_view coll,
                                       std::string_view key, const Doc& doc) {
  std::lock_guard lk(mu_);
  Coll* c = Find(db, coll);
  if (!c) return Fail(quilla::ErrDocumentMissing);
  auto it = c->find(key);
  if (it == c->end()) return Fail(quilla::ErrDocumentMissing);
  it->second = doc;
  return {};
}

platform::Status MemoryKVStore::Delete(std::string_view db, std::string_view coll,
                                       std::string_view key, bool) {
  std::lock_guard lk(mu_);
  if (Coll* c = Find(db, coll)) {
    if (auto it = c->find(key); it != c->end()) c->erase(it);
  }
  return {};
}

size_t MemoryKVStore::Count(std::string_view db, std::string_view coll) {
  std::lock_guard lk(mu_);
  Coll* c = Find(db, coll);
  return c ? c->size() : 0;
}

std::vector<std::string> MemoryKVStore::Keys(std::string_view db, std::string_view coll) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  if (Coll* c = Find(db, coll)) {
    for (auto& [k, v] : *c) out.push_back(k);
  }
  return out;
}

}  // namespace kxshared::model
