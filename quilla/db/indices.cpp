#include "quilla/db/indices.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/json.h"
#include "quilla/compare.h"
#include "quilla/db/compound_index.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/id_index.h"
#include "quilla/db/keys.h"
#include "quilla/db/lexencode.h"
#include "quilla/db/single_index.h"
#include "quilla/envelope.h"

namespace quilla::db {
namespace {

using platform::Background;
using platform::Fail;
using platform::Ok;

constexpr size_t kRebuildBatch = 10000;

struct BatchGuard {
  std::unique_ptr<EngineBatch> b;
  ~BatchGuard() {
    // A roll-back only drops what was staged; a failed one leaves nothing
    // behind either.
    if (b) (void)b->Rollback();
  }
};

bool isFullText(const Index& idx) { return idx.Type() == IndexType::FullText; }

// Reads an optional member of a decoded metadata row; a member of the wrong
// kind makes the row undecodable.
template <class T>
bool readMember(const Any& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else {
    if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
    out = it->get<T>();
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and loading.

IndicesImpl::IndicesImpl(std::shared_ptr<Engine> engine, std::string collection)
    : engine_(std::move(engine)), collection_(std::move(collection)) {}

platform::Result<IndicesImplPtr> newIndices(std::shared_ptr<Engine> engine,
                                            std::string_view collection) {
  if (!engine) return Fail(newErr("index engine cannot be nil"));
  if (collection.empty()) return Fail(newErr("collection name cannot be empty"));
  return std::make_shared<IndicesImpl>(std::move(engine), std::string(collection));
}

platform::Result<IndexPtr> loadIndexFromMetadata(std::shared_ptr<Engine> engine,
                                                 std::string_view id, std::string_view json) {
  Any j = Any::parse(json, nullptr, false);
  std::string name, collection, field;
  int64_t version = 0, type = 0;
  std::vector<IndexField> fields;
  bool ok = j.is_object() && readMember(j, "version", version) && readMember(j, "name", name) &&
            readMember(j, "collection", collection) && readMember(j, "field", field) &&
            readMember(j, "index_type", type);
  if (ok) {
    auto it = j.find("fields");
    if (it != j.end() && !it->is_null()) {
      ok = it->is_array();
      for (size_t i = 0; ok && i < it->size(); ++i) {
        const Any& f = (*it)[i];
        IndexField fld;
        int64_t order = 0;
        ok = f.is_object() && readMember(f, "field", fld.Field) && readMember(f, "order", order);
        fld.Order = static_cast<SortOrder>(order);
        fields.push_back(std::move(fld));
      }
    }
  }
  if (!ok) {
    return Fail(wrapErr(platform::errors::New("invalid index metadata JSON"),
                        "failed to decode index metadata"));
  }
  if (type == static_cast<int64_t>(IndexType::FullText)) {
    auto provider = getFullTextProvider();
    if (!provider) return Fail(ErrFullTextUnavailable);
    return provider->loadFullTextIndexFromMetadata(std::move(engine), id, json);
  }
  if (fields.size() < 2) {
    return IndexPtr(std::make_shared<SingleIndex>(std::move(engine), std::string(id), name,
                                                  collection, field, static_cast<IndexType>(type)));
  }
  return IndexPtr(std::make_shared<CompoundIndex>(
      std::move(engine), std::string(id), name, collection, std::move(fields),
      static_cast<IndexType>(type), static_cast<int>(version)));
}

platform::Result<IndicesImplPtr> loadIndices(std::shared_ptr<Engine> engine,
                                             std::string_view collection) {
  auto c = std::make_shared<IndicesImpl>(engine, std::string(collection));
  std::string lower = makeIndexMetaKeyForEngine(std::string(collection) + kSep);
  std::string metaPrefix = makeIndexMetaKeyForEngine("");
  auto st = engine->Iterate(
      Background(), lower, prefixEnd(lower),
      [&](std::string_view key, std::string_view value) -> platform::Result<bool> {
        std::string_view id = key;
        if (key.size() > 2 && key.substr(0, metaPrefix.size()) == metaPrefix) {
          id.remove_prefix(metaPrefix.size());
        }
        auto idx = loadIndexFromMetadata(engine, id, value);
        if (!idx) {
          // The row's id must show, whatever the cause's own message.
          return Fail(NewError(platform::Sprintf("failed to load index %s", id), idx.error()));
        }
        c->put(*idx);
        return true;
      });
  if (!st) return Fail(wrapErr(st.error(), "failed to load indices"));
  return c;
}

void IndicesImpl::put(IndexPtr index) {
  std::unique_lock lk(mu_);
  std::string name = index->Name();
  indices_[name] = std::move(index);
}

void IndicesImpl::setLayoutStamper(LayoutStamper stamp) {
  std::unique_lock lk(mu_);
  stamp_ = std::move(stamp);
}

// ---------------------------------------------------------------------------
// Metadata rows and descriptions.

platform::Status putIndexMetadataWithBatch(Index& index, EngineBatch& batch) {
  std::string key = makeIndexMetaKeyForEngine(index.ID());
  if (auto* mw = dynamic_cast<MetadataWriter*>(&index)) {
    auto json = mw->metadataJSON();
    if (!json) return Fail(json.error());
    if (auto st = batch.Put(key, *json); !st) {
      return Fail(wrapErr(st.error(), "failed to save index metadata"));
    }
    return Ok();
  }
  auto* fi = dynamic_cast<FieldsIndex*>(&index);
  std::vector<IndexField> fields = fi ? fi->Fields() : std::vector<IndexField>{};
  nlohmann::ordered_json j;
  if (fi) j["version"] = kCompoundMetaVersion;
  j["name"] = index.Name();
  j["collection"] = index.Collection();
  j["field"] = index.Field();
  if (!fields.empty()) {
    nlohmann::ordered_json fs = nlohmann::ordered_json::array();
    for (const auto& f : fields) {
      nlohmann::ordered_json o;
      o["field"] = f.Field;
      o["order"] = static_cast<int64_t>(f.Order);
      fs.push_back(std::move(o));
    }
    j["fields"] = std::move(fs);
  }
  j["index_type"] = static_cast<int64_t>(index.Type());
  auto json = platform::MarshalJson(j);
  if (!json) return Fail(wrapErr(json.error(), "failed to encode index metadata"));
  if (auto st = batch.Put(key, *json); !st) {
    return Fail(wrapErr(st.error(), "failed to save index metadata"));
  }
  return Ok();
}

IndexDescription indexDescriptionFromIndex(Index& index) {
  IndexDescription d;
  d.Name = index.Name();
  d.Field = index.Field();
  d.Type = index.Type();
  if (auto* fi = dynamic_cast<FieldsIndex*>(&index)) d.Fields = fi->Fields();
  d.State = std::string(IndexStateReady);
  if (auto* ft = dynamic_cast<FullTextIndexOps*>(&index)) {
    d.Language = ft->Language();
    d.State = ft->State();
  }
  return d;
}

platform::Status indexMatchesDescription(Index& index, const IndexDescription& d) {
  std::string name = index.Name();
  if (index.Type() != d.Type) {
    return Fail(newErr("index %s already exists with different type: %d (requested: %d)", name,
                       static_cast<int64_t>(index.Type()), static_cast<int64_t>(d.Type)));
  }
  if (auto* ft = dynamic_cast<FullTextIndexOps*>(&index)) {
    if (index.Field() != d.Field) {
      return Fail(newErr("index %s already exists with different field: %s (requested: %s)", name,
                         index.Field(), d.Field));
    }
    std::string want = NormalizeLanguage(d.Language);
    if (ft->Language() != want) {
      return Fail(newErr("index %s already exists with different language: %s (requested: %s)",
                         name, ft->Language(), want));
    }
    return Ok();
  }
  IndexDescription have = indexDescriptionFromIndex(index);
  if (!d.Fields.empty() || !have.Fields.empty()) {
    if (d.Fields != have.Fields) {
      return Fail(newErr("index %s already exists with different compound fields", name));
    }
    return Ok();
  }
  if (have.Field != d.Field) {
    return Fail(newErr("index %s already exists with different field: %s (requested: %s)", name,
                       have.Field, d.Field));
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Index set changes.

platform::Status IndicesImpl::addLocked(std::string_view name, std::string_view field,
                                        IndexType type) {
  if (indices_.count(name)) return Fail(newErr("index with name %s already exists", name));
  auto idx = newIndex(engine_, collection_, name, field, type);
  if (!idx) return Fail(wrapErr(idx.error(), "failed to create index"));
  indices_[std::string(name)] = *idx;
  return Ok();
}

platform::Status IndicesImpl::Add(std::string_view field, std::string_view name, IndexType type) {
  std::unique_lock lk(mu_);
  return addLocked(name, field, type);
}

platform::Status IndicesImpl::addDescription(const IndexDescription& d) {
  if (d.Type == IndexType::FullText) return addFullText(d.Name, d.Field, d.Language);
  if (d.Fields.empty()) return Add(d.Field, d.Name, d.Type);
  std::unique_lock lk(mu_);
  if (indices_.count(d.Name)) return Fail(newErr("index with name %s already exists", d.Name));
  auto idx = newCompoundIndex(engine_, collection_, d.Name, d.Fields, d.Type);
  if (!idx) return Fail(wrapErr(idx.error(), "failed to create compound index"));
  indices_[d.Name] = *idx;
  return Ok();
}

platform::Status IndicesImpl::addFullText(std::string_view name, std::string_view field,
                                          std::string_view language) {
  std::unique_lock lk(mu_);
  if (indices_.count(name)) return Fail(newErr("index with name %s already exists", name));
  auto provider = getFullTextProvider();
  if (!provider) return Fail(ErrFullTextUnavailable);
  auto idx = provider->newFullTextIndex(engine_, collection_, name, field, language);
  if (!idx) return Fail(idx.error());
  auto b = engine_->EngineBatch(0);
  if (!b) return Fail(wrapErr(b.error(), "failed to create batch writer"));
  BatchGuard g{std::move(*b)};
  if (auto* ft = dynamic_cast<FullTextIndexOps*>(idx->get())) {
    if (auto st = ft->saveMetadataWithBatch(*g.b); !st) return st;
  } else if (auto st = putIndexMetadataWithBatch(**idx, *g.b); !st) {
    return st;
  }
  if (stamp_) {
    if (auto st = stamp_(*g.b); !st) return st;
  }
  if (auto st = g.b->Commit(Background()); !st) {
    return Fail(wrapErr(st.error(), "failed to commit full text index creation"));
  }
  indices_[std::string(name)] = *idx;
  return Ok();
}

platform::Result<IndexPtr> IndicesImpl::newUnsavedIndex(const IndexDescription& d) {
  if (d.Type == IndexType::FullText) {
    auto provider = getFullTextProvider();
    if (!provider) return Fail(ErrFullTextUnavailable);
    return provider->newFullTextIndex(engine_, collection_, d.Name, d.Field, d.Language);
  }
  if (!d.Fields.empty()) {
    if (auto st = validateCompoundIndexFields(d.Fields); !st) return Fail(st.error());
    if (d.Type != IndexType::General && d.Type != IndexType::Text) {
      return Fail(newErr("compound indices currently support only general and text index types"));
    }
    return IndexPtr(std::make_shared<CompoundIndex>(
        engine_, makeCompoundIdxIdForEngine(collection_, d.Name, d.Fields), d.Name, collection_,
        d.Fields, d.Type, kCompoundMetaVersion));
  }
  return IndexPtr(std::make_shared<SingleIndex>(engine_,
                                                makeIdxIdForEngine(collection_, d.Name, d.Field),
                                                d.Name, collection_, d.Field, d.Type));
}

bool IndicesImpl::prefixSharedLocked(const std::string& prefix, const Index* skip) const {
  for (const auto& [name, idx] : indices_) {
    if (idx.get() == skip) continue;
    auto* ks = dynamic_cast<IndexKeySpace*>(idx.get());
    if (ks && ks->entryPrefix() == prefix) return true;
  }
  return false;
}

platform::Status IndicesImpl::replaceDescription(const IndexDescription& d) {
  std::unique_lock lk(mu_);
  auto it = indices_.find(d.Name);
  if (it == indices_.end()) return Fail(newErr("index with name %s does not exist", d.Name));
  IndexPtr old = it->second;
  auto fresh = newUnsavedIndex(d);
  if (!fresh) return Fail(fresh.error());
  auto b = engine_->EngineBatch(0);
  if (!b) return Fail(wrapErr(b.error(), "failed to create batch writer"));
  BatchGuard g{std::move(*b)};
  auto* oldKs = dynamic_cast<IndexKeySpace*>(old.get());
  // Single-field indices on one field share their rows: leave them to the
  // other index that still reads them.
  bool shared = oldKs && prefixSharedLocked(oldKs->entryPrefix(), old.get());
  if (!isFullText(*old) && !shared) {
    if (auto st = old->ClearWithBatch(*g.b); !st) {
      return Fail(wrapErr(st.error(), "failed to clear old index %s", old->Name()));
    }
  }
  if (auto st = g.b->Delete(makeIndexMetaKeyForEngine(old->ID())); !st) {
    return Fail(wrapErr(st.error(), "failed to delete old index metadata for %s", old->Name()));
  }
  if (auto* ft = dynamic_cast<FullTextIndexOps*>(fresh->get())) {
    if (auto st = ft->saveMetadataWithBatch(*g.b); !st) return st;
  } else if (auto st = putIndexMetadataWithBatch(**fresh, *g.b); !st) {
    return st;
  }
  if (isFullText(**fresh) && stamp_) {
    if (auto st = stamp_(*g.b); !st) return st;
  }
  if (auto st = g.b->Commit(Background()); !st) {
    return Fail(wrapErr(st.error(), "failed to commit index replacement"));
  }
  if (auto* ft = dynamic_cast<FullTextIndexOps*>(old.get())) {
    if (auto st = ft->clearRange(Background()); !st) return st;
  }
  it->second = *fresh;
  return Ok();
}

platform::Status IndicesImpl::Remove(std::string_view name) {
  std::unique_lock lk(mu_);
  auto it = indices_.find(name);
  if (it == indices_.end()) return Fail(newErr("index with name %s does not exist", name));
  IndexPtr idx = it->second;
  auto b = engine_->EngineBatch(0);
  if (!b) return Fail(wrapErr(b.error(), "failed to create batch writer"));
  BatchGuard g{std::move(*b)};
  auto* ks = dynamic_cast<IndexKeySpace*>(idx.get());
  if (!(ks && prefixSharedLocked(ks->entryPrefix(), idx.get()))) {
    if (auto st = idx->ClearWithBatch(*g.b); !st) {
      return Fail(wrapErr(st.error(), "failed to clear index %s", idx->Name()));
    }
  }
  if (auto st = g.b->Delete(makeIndexMetaKeyForEngine(idx->ID())); !st) {
    return Fail(wrapErr(st.error(), "failed to add metadata delete operation to batch"));
  }
  if (auto st = g.b->Commit(Background()); !st) {
    return Fail(wrapErr(st.error(), "failed to commit batch operations"));
  }
  indices_.erase(it);
  return Ok();
}

// ---------------------------------------------------------------------------
// Reads of the index set.

std::vector<IndexPtr> IndicesImpl::listLocked() const {
  std::vector<IndexPtr> out;
  out.reserve(indices_.size());
  for (const auto& [name, idx] : indices_) out.push_back(idx);
  return out;
}

std::vector<IndexPtr> IndicesImpl::GetIndices() {
  std::shared_lock lk(mu_);
  return listLocked();
}

std::vector<IndexPtr> IndicesImpl::AllQuerableIndices() {
  std::shared_lock lk(mu_);
  auto out = listLocked();
  out.push_back(std::make_shared<VirtualIdIndex>(engine_, collection_));
  return out;
}

std::pair<IndexPtr, bool> IndicesImpl::Get(std::string_view name) {
  std::shared_lock lk(mu_);
  auto it = indices_.find(name);
  if (it == indices_.end()) return {nullptr, false};
  return {it->second, true};
}

bool IndicesImpl::HasIndex(std::string_view name) {
  std::shared_lock lk(mu_);
  return indices_.count(name) > 0;
}

bool IndicesImpl::empty() {
  std::shared_lock lk(mu_);
  return indices_.empty();
}

platform::Result<std::map<std::string, std::map<std::string, Any>>> IndicesImpl::Stats() {
  std::shared_lock lk(mu_);
  std::map<std::string, std::map<std::string, Any>> out;
  for (const auto& [name, idx] : indices_) {
    auto s = idx->Stats();
    if (!s) return Fail(wrapErr(s.error(), "failed to get stats for index %s", name));
    out[name] = std::move(*s);
  }
  return out;
}

platform::Result<std::vector<std::string>> IndicesImpl::GetMatches(
    const std::map<std::string, Any>& values) {
  std::shared_lock lk(mu_);
  std::vector<std::string> result;
  if (indices_.empty() || values.empty()) return result;
  bool first = true;
  for (const auto& [name, value] : values) {
    auto it = indices_.find(name);
    if (it == indices_.end()) return Fail(newErr("index %s does not exist", name));
    platform::Result<std::vector<std::string>> ids;
    if (value.is_string() && !value.get_ref<const std::string&>().empty() &&
        (value.get_ref<const std::string&>().back() == '*' ||
         value.get_ref<const std::string&>().back() == '%')) {
      // The trailing marker is not part of the prefix searched.
      std::string text = value.get_ref<const std::string&>();
      text.pop_back();
      ids = it->second->FindRange(Any(text), Any(text + kPrefixEnd), 0);
      if (!ids)
        return Fail(wrapErr(ids.error(), "failed to find prefix matches for index %s", name));
    } else {
      ids = it->second->Find(value, 0);
      if (!ids) return Fail(wrapErr(ids.error(), "failed to find matches for index %s", name));
    }
    if (first) {
      result = std::move(*ids);
      first = false;
    } else {
      std::unordered_set<std::string> found(ids->begin(), ids->end());
      std::vector<std::string> kept;
      for (auto& id : result) {
        if (found.count(id)) kept.push_back(std::move(id));
      }
      result = std::move(kept);
    }
    if (result.empty()) return result;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Document upkeep.

std::vector<std::string> IndicesImpl::uniqueLockKeys(const FieldMap& newFields) {
  std::shared_lock lk(mu_);
  std::set<std::string> keys;
  for (const auto& [name, idx] : indices_) {
    if (!idx->IsUnique()) continue;
    Any v = idx->ExtractValue(newFields);
    if (isNoValue(v)) continue;
    auto* ks = dynamic_cast<IndexKeySpace*>(idx.get());
    std::string k = ks ? ks->entryPrefix() : idx->ID() + kSep;
    k += mustEncodeIndexValue(v, idx->Type() == IndexType::Text);
    keys.insert(std::move(k));
  }
  return {keys.begin(), keys.end()};
}

platform::Status IndicesImpl::checkUniqueLocked(std::string_view id, const FieldMap& fields,
                                                EngineBatch* batch) {
  for (const auto& [name, idx] : indices_) {
    if (!idx->IsUnique()) continue;
    Any v = idx->ExtractValue(fields);
    if (isNoValue(v)) continue;
    auto found = batch ? idx->FindWithBatch(v, 1, *batch) : idx->Find(v, 1);
    if (!found)
      return Fail(wrapErr(found.error(), "failed to check uniqueness for index %s", name));
    if (!found->empty() && (*found)[0] != id) {
      return Fail(newErr("unique constraint violation for index %s: value %s already exists", name,
                         printValue(v)));
    }
  }
  return Ok();
}

platform::Status IndicesImpl::indexLocked(std::string_view id, const FieldMap& fields,
                                          EngineBatch& batch) {
  if (auto st = checkUniqueLocked(id, fields, &batch); !st) return st;
  for (const auto& [name, idx] : indices_) {
    if (auto st = idx->AddWithBatch(id, idx->ExtractValue(fields), batch); !st) {
      return Fail(wrapErr(st.error(), "failed to index document %s in index %s", id, name));
    }
  }
  return Ok();
}

platform::Status IndicesImpl::updateLocked(std::string_view id, const FieldMap& oldFields,
                                           const FieldMap& newFields, EngineBatch& batch) {
  if (auto st = checkUniqueLocked(id, newFields, &batch); !st) return st;
  for (const auto& [name, idx] : indices_) {
    auto st =
        idx->UpdateWithBatch(id, idx->ExtractValue(oldFields), idx->ExtractValue(newFields), batch);
    if (!st) return Fail(wrapErr(st.error(), "failed to update document %s in index %s", id, name));
  }
  return Ok();
}

platform::Status IndicesImpl::removeLocked(std::string_view id, const FieldMap& fields,
                                           EngineBatch& batch) {
  for (const auto& [name, idx] : indices_) {
    if (auto st = idx->RemoveWithBatch(id, idx->ExtractValue(fields), batch); !st) {
      return Fail(wrapErr(st.error(), "failed to remove document %s from index %s", id, name));
    }
  }
  return Ok();
}

platform::Status IndicesImpl::removeByKeyLocked(std::string_view id, EngineBatch& batch) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (const auto& [name, idx] : indices_) {
    if (auto* rr = dynamic_cast<DocRowRemover*>(idx.get())) {
      if (auto st = rr->removeDocRows(Background(), id, batch); !st) {
        return Fail(wrapErr(st.error(), "failed to remove document %s from index %s", id, name));
      }
      continue;
    }
    auto* ks = dynamic_cast<IndexKeySpace*>(idx.get());
    if (!ks) continue;
    std::string prefix = ks->entryPrefix();
    auto take = [&](std::string_view k) -> platform::Result<bool> {
      if (ks->getDocIDFromKey(k) == id && seen.insert(std::string(k)).second) keys.emplace_back(k);
      return true;
    };
    auto st = batch.Iterate(Background(), prefix, prefixEnd(prefix),
                            [&](std::string_view k, std::string_view) { return take(k); });
    if (st) st = iterateEngineKeys(Background(), *engine_, prefix, prefixEnd(prefix), false, take);
    if (!st) return Fail(wrapErr(st.error(), "failed to scan index %s for document %s", name, id));
  }
  for (const auto& k : keys) {
    if (auto st = batch.Delete(k); !st) {
      return Fail(wrapErr(st.error(), "failed to add delete operation to batch"));
    }
  }
  return Ok();
}

template <class Fn>
platform::Status IndicesImpl::inOwnBatch(Fn&& fn) {
  auto b = engine_->EngineBatch(0);
  if (!b) return Fail(wrapErr(b.error(), "failed to create batch writer"));
  BatchGuard g{std::move(*b)};
  if (auto st = fn(*g.b); !st) return st;
  if (auto st = g.b->Commit(Background()); !st) {
    return Fail(wrapErr(st.error(), "failed to commit batch operations"));
  }
  return Ok();
}

platform::Status IndicesImpl::IndexDocument(std::string_view id, const FieldMap& fields) {
  std::shared_lock lk(mu_);
  if (indices_.empty()) return Ok();
  return inOwnBatch([&](EngineBatch& b) { return indexLocked(id, fields, b); });
}

platform::Status IndicesImpl::IndexDocumentWithBatch(std::string_view id, const FieldMap& fields,
                                                     EngineBatch& batch) {
  std::shared_lock lk(mu_);
  if (indices_.empty()) return Ok();
  return indexLocked(id, fields, batch);
}

platform::Status IndicesImpl::UpdateDocument(std::string_view id, const FieldMap& oldFields,
                                             const FieldMap& newFields) {
  if (isNoValue(oldFields)) {
    auto stored = getDocumentByID(id);
    if (!stored) return IndexDocument(id, newFields);
    return UpdateDocument(id, *stored, newFields);
  }
  std::shared_lock lk(mu_);
  if (indices_.empty()) return Ok();
  return inOwnBatch([&](EngineBatch& b) { return updateLocked(id, oldFields, newFields, b); });
}

platform::Status IndicesImpl::UpdateDocumentWithBatch(std::string_view id,
                                                      const FieldMap& oldFields,
                                                      const FieldMap& newFields,
                                                      EngineBatch& batch) {
  if (isNoValue(oldFields)) {
    auto stored = getDocumentByID(id);
    if (!stored) return IndexDocumentWithBatch(id, newFields, batch);
    return UpdateDocumentWithBatch(id, *stored, newFields, batch);
  }
  std::shared_lock lk(mu_);
  if (indices_.empty()) return Ok();
  return updateLocked(id, oldFields, newFields, batch);
}

platform::Status IndicesImpl::RemoveDocument(std::string_view id, const FieldMap& fields) {
  Any doc = fields;
  if (isNoValue(doc)) {
    auto stored = getDocumentByID(id);
    if (stored) doc = std::move(*stored);
  }
  std::shared_lock lk(mu_);
  if (indices_.empty()) return Ok();
  return inOwnBatch([&](EngineBatch& b) {
    return isNoValue(doc) ? removeByKeyLocked(id, b) : removeLocked(id, doc, b);
  });
}

platform::Status IndicesImpl::RemoveDocumentWithBatch(std::string_view id, const FieldMap& fields,
                                                      EngineBatch& batch) {
  Any doc = fields;
  if (isNoValue(doc)) {
    auto stored = getDocumentByID(id);
    if (stored) doc = std::move(*stored);
  }
  std::shared_lock lk(mu_);
  if (indices_.empty()) return Ok();
  return isNoValue(doc) ? removeByKeyLocked(id, batch) : removeLocked(id, doc, batch);
}

platform::Result<Any> IndicesImpl::getDocumentByID(std::string_view id) {
  auto raw = engine_->Get(Background(), makeDocIdForEngine(collection_, id));
  if (!raw) return Fail(raw.error());
  auto doc = NewDocumentFromRawBytes(*raw);
  if (!doc) return Fail(wrapErr(doc.error(), "failed to unmarshal document"));
  Any m = Any::parse((*doc)->Doc, nullptr, false);
  if (!m.is_object()) {
    return Fail(wrapErr(platform::errors::New("document body is not a JSON object"),
                        "failed to unmarshal document"));
  }
  return m;
}

// ---------------------------------------------------------------------------
// Clear and rebuild.

platform::Status IndicesImpl::clearLocked() {
  if (indices_.empty()) return Ok();
  auto b = engine_->EngineBatch(0);
  if (!b) return Fail(wrapErr(b.error(), "failed to create batch writer"));
  BatchGuard g{std::move(*b)};
  for (const auto& [name, idx] : indices_) {
    if (auto st = idx->ClearWithBatch(*g.b); !st) {
      return Fail(wrapErr(st.error(), "failed to clear index %s", name));
    }
  }
  if (auto st = g.b->Commit(Background()); !st) {
    return Fail(wrapErr(st.error(), "failed to commit batch operations"));
  }
  return Ok();
}

platform::Status IndicesImpl::Clear() {
  std::shared_lock lk(mu_);
  return clearLocked();
}

platform::Status IndicesImpl::Rebuild() {
  // The shared lock is held for the whole rebuild, so the index set cannot
  // change between the clearing and the refilling.
  std::shared_lock lk(mu_);
  if (auto st = clearLocked(); !st) return st;
  if (indices_.empty()) return Ok();

  std::vector<std::pair<std::string, Any>> docs;
  std::string base = makeCollDocumentPrefixForEngine(collection_);
  auto st = engine_->Iterate(
      Background(), base, prefixEnd(base),
      [&](std::string_view key, std::string_view value) -> platform::Result<bool> {
        auto doc = NewDocumentFromRawBytes(value);
        Any m = doc ? Any::parse((*doc)->Doc, nullptr, false) : Any();
        if (!m.is_object()) {
          return Fail(wrapErr(
              doc ? platform::errors::New("document body is not a JSON object") : doc.error(),
              "failed to unmarshal document %s", key));
        }
        docs.emplace_back(extractDocumentID(key), std::move(m));
        return true;
      });
  if (!st) return Fail(wrapErr(st.error(), "failed to collect documents for rebuild"));

  for (const auto& [name, idx] : indices_) {
    if (!idx->IsUnique()) continue;
    std::unordered_map<std::string, std::string> holders;
    for (const auto& [id, fields] : docs) {
      Any v = idx->ExtractValue(fields);
      if (isNoValue(v)) continue;
      auto [it, fresh] = holders.emplace(printValue(v), id);
      if (!fresh) {
        return Fail(
            newErr("unique constraint violation for index %s: value %s is used by "
                   "documents %s and %s",
                   name, printValue(v), it->second, id));
      }
    }
  }

  for (size_t start = 0; start < docs.size(); start += kRebuildBatch) {
    size_t end = std::min(docs.size(), start + kRebuildBatch);
    auto b = engine_->EngineBatch(0);
    if (!b) return Fail(wrapErr(b.error(), "failed to create batch writer"));
    BatchGuard g{std::move(*b)};
    for (size_t i = start; i < end; ++i) {
      const auto& [id, fields] = docs[i];
      for (const auto& [name, idx] : indices_) {
        if (auto s = idx->AddWithBatch(id, idx->ExtractValue(fields), *g.b); !s) {
          return Fail(wrapErr(s.error(), "failed to index document %s in index %s", id, name));
        }
      }
    }
    bool last = end == docs.size();
    if (auto s = g.b->Commit(Background()); !s) {
      return Fail(wrapErr(s.error(), last && (end - start) < kRebuildBatch
                                         ? "failed to commit final batch during rebuild"
                                         : "failed to commit batch during rebuild"));
    }
  }
  return Ok();
}

}  // namespace quilla::db
