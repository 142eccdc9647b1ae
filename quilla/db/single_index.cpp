#include "quilla/db/single_index.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "platform/json.h"
#include "quilla/compare.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/keys.h"
#include "quilla/db/lexencode.h"

namespace quilla::db {
namespace {

using platform::Background;
using platform::Fail;
using platform::Ok;

size_t limitOf(int limit) {
  return limit > 0 ? static_cast<size_t>(limit) : std::numeric_limits<size_t>::max();
}

// Rolls a batch back on every way out (a no-op after a successful commit).
struct BatchGuard {
  std::unique_ptr<EngineBatch> b;
  ~BatchGuard() {
    // A roll-back only drops what was staged; a failed one leaves nothing
    // behind either.
    if (b) (void)b->Rollback();
  }
};

std::vector<std::string> dedupe(std::vector<std::string> ids) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (auto& id : ids) {
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::string singleEntryPrefix(std::string_view collection, std::string_view field) {
  std::string p;
  p.reserve(collection.size() + field.size() + 6);
  p += kSpaceIndex;
  p += kSep;
  p += collection;
  p += kSep;
  p += field;
  p += kSep;
  return p;
}

Any fieldValue(const FieldMap& fields, std::string_view path) {
  if (!fields.is_object()) return nullptr;
  const Any* cur = &fields;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string part(path.substr(start, dot == std::string_view::npos ? path.npos : dot - start));
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    if (dot == std::string_view::npos) return *it;
    if (!it->is_object()) return nullptr;
    cur = &*it;
    start = dot + 1;
  }
}

SingleIndex::SingleIndex(std::shared_ptr<Engine> engine, std::string id, std::string name,
                         std::string collection, std::string field, IndexType type)
    : engine_(std::move(engine)),
      id_(std::move(id)),
      name_(std::move(name)),
      collection_(std::move(collection)),
      field_(std::move(field)),
      type_(type),
      prefix_(singleEntryPrefix(collection_, field_)) {}

platform::Result<std::shared_ptr<SingleIndex>> newIndex(std::shared_ptr<Engine> engine,
                                                        std::string_view collection,
                                                        std::string_view name,
                                                        std::string_view field, IndexType type) {
  if (!engine) return Fail(newErr("engine cannot be nil"));
  auto idx = std::make_shared<SingleIndex>(engine, makeIdxIdForEngine(collection, name, field),
                                           std::string(name), std::string(collection),
                                           std::string(field), type);
  auto meta = idx->metadataJSON();
  if (!meta) {
    return Fail(wrapErr(wrapErr(meta.error(), "failed to encode index metadata"),
                        "failed to save index metadata"));
  }
  if (auto st = engine->Put(Background(), makeIndexMetaKeyForEngine(idx->ID()), *meta); !st) {
    return Fail(wrapErr(wrapErr(st.error(), "failed to save index metadata"),
                        "failed to save index metadata"));
  }
  return idx;
}

platform::Result<std::string> SingleIndex::metadataJSON() const {
  nlohmann::ordered_json j;
  j["name"] = name_;
  j["collection"] = collection_;
  j["field"] = field_;
  j["index_type"] = static_cast<int64_t>(type_);
  return platform::MarshalJson(j);
}

Any SingleIndex::ExtractValue(const FieldMap& fields) const { return fieldValue(fields, field_); }

std::string SingleIndex::getDocIDFromKey(std::string_view key) const {
  if (key.substr(0, prefix_.size()) == prefix_) {
    std::string_view rest = key.substr(prefix_.size());
    size_t sep = rest.rfind(kSep);
    if (sep == std::string_view::npos) return {};
    return std::string(rest.substr(sep + 1));
  }
  size_t sep = key.rfind(kSep);
  if (sep == std::string_view::npos) return {};
  return std::string(key.substr(sep + 1));
}

SingleIndex::SplitKey SingleIndex::splitIndexKey(std::string_view key) const {
  SplitKey out;
  bool under = key.substr(0, prefix_.size()) == prefix_;
  std::string_view rest = under ? key.substr(prefix_.size()) : key;
  size_t sep = rest.rfind(kSep);
  if (sep == std::string_view::npos) {
    out.value = std::string(rest);
    return out;
  }
  out.value = std::string(under ? key.substr(0, prefix_.size() + sep) : key.substr(0, sep));
  out.id = std::string(rest.substr(sep + 1));
  out.found = true;
  return out;
}

platform::Result<std::string> SingleIndex::encode(const Any& value) const {
  return encodeIndexValue(value, lowerCase());
}

std::string SingleIndex::mustEncode(const Any& value) const {
  return mustEncodeIndexValue(value, lowerCase());
}

std::vector<std::string> SingleIndex::entryKeysFor(const Any& value, std::string_view id) const {
  auto keyOf = [&](const Any& v) {
    std::string k = prefix_;
    k += mustEncode(v);
    k += kSep;
    k += id;
    return k;
  };
  std::vector<std::string> keys;
  if (value.is_array() && !value.empty()) {
    for (const auto& e : value) {
      std::string k = keyOf(e);
      if (!contains(keys, k)) keys.push_back(std::move(k));
    }
  } else {
    keys.push_back(keyOf(value));
  }
  return keys;
}

std::vector<std::string> SingleIndex::entryKeys(std::string_view id, const FieldMap& fields) const {
  return entryKeysFor(ExtractValue(fields), id);
}

// --- writes ---------------------------------------------------------------

platform::Status SingleIndex::ownBatch(const std::vector<std::string>& puts,
                                       const std::vector<std::string>& deletes,
                                       std::string_view createMsg, std::string_view deleteMsg,
                                       std::string_view putMsg, std::string_view commitMsg) {
  auto b = engine_->EngineBatch(0);
  if (!b) return Fail(wrapErr(b.error(), createMsg));
  BatchGuard g{std::move(*b)};
  for (const auto& k : deletes) {
    if (auto st = g.b->Delete(k); !st) return Fail(wrapErr(st.error(), deleteMsg));
  }
  for (const auto& k : puts) {
    if (auto st = g.b->Put(k, ""); !st) return Fail(wrapErr(st.error(), putMsg));
  }
  if (auto st = g.b->Commit(Background()); !st) return Fail(wrapErr(st.error(), commitMsg));
  return Ok();
}

platform::Status SingleIndex::Add(std::string_view id, const Any& value) {
  if (IsUnique() && !isNoValue(value)) {
    auto found = Find(value, 1);
    if (!found) return Fail(wrapErr(found.error(), "error checking uniqueness"));
    if (!found->empty()) return Fail(newErr("unique constraint violation: value already exists"));
  }
  auto keys = entryKeysFor(value, id);
  if (keys.size() == 1) {
    if (auto st = engine_->Put(Background(), keys[0], ""); !st) {
      return Fail(wrapErr(st.error(), "failed to add index entry"));
    }
    return Ok();
  }
  return ownBatch(keys, {}, "failed to create batch for slice indexing", "",
                  "failed to add slice index entry to batch",
                  "failed to commit slice index entries");
}

platform::Status SingleIndex::Remove(std::string_view id, const Any& value) {
  auto keys = entryKeysFor(value, id);
  if (keys.size() == 1) {
    if (auto st = engine_->Delete(Background(), keys[0]); !st) {
      return Fail(wrapErr(st.error(), "failed to remove index entry"));
    }
    return Ok();
  }
  return ownBatch({}, keys, "failed to create batch for slice removal",
                  "failed to delete slice index entry", "",
                  "failed to commit slice index deletion");
}

platform::Status SingleIndex::Update(std::string_view id, const Any& oldValue,
                                     const Any& newValue) {
  if (IsUnique() && !isNoValue(newValue)) {
    std::vector<Any> elems;
    if (newValue.is_array() && !newValue.empty()) {
      elems.assign(newValue.begin(), newValue.end());
    } else {
      elems.push_back(newValue);
    }
    for (const auto& e : elems) {
      auto found = Find(e, 1);
      if (!found) return Fail(wrapErr(found.error(), "error checking uniqueness"));
      if (!found->empty() && (*found)[0] != id) {
        return Fail(newErr("unique constraint violation: value %s already exists", printValue(e)));
      }
    }
  }
  auto oldKeys = entryKeysFor(oldValue, id);
  auto newKeys = entryKeysFor(newValue, id);
  std::vector<std::string> dels, puts;
  for (const auto& k : oldKeys) {
    if (!contains(newKeys, k)) dels.push_back(k);
  }
  for (const auto& k : newKeys) {
    if (!contains(oldKeys, k)) puts.push_back(k);
  }
  if (dels.empty() && puts.empty()) return Ok();
  return ownBatch(puts, dels, "failed to create batch writer", "failed to remove old index entry",
                  "failed to add new index entry", "failed to commit index update");
}

platform::Status SingleIndex::AddWithBatch(std::string_view id, const Any& value,
                                           EngineBatch& batch) {
  for (const auto& k : entryKeysFor(value, id)) {
    if (auto st = batch.Put(k, ""); !st) {
      return Fail(wrapErr(st.error(), "failed to add index entry to batch"));
    }
  }
  return Ok();
}

platform::Status SingleIndex::RemoveWithBatch(std::string_view id, const Any& value,
                                              EngineBatch& batch) {
  for (const auto& k : entryKeysFor(value, id)) {
    if (auto st = batch.Delete(k); !st) {
      return Fail(wrapErr(st.error(), "failed to add delete operation to batch"));
    }
  }
  return Ok();
}

platform::Status SingleIndex::UpdateWithBatch(std::string_view id, const Any& oldValue,
                                              const Any& newValue, EngineBatch& batch) {
  auto oldKeys = entryKeysFor(oldValue, id);
  auto newKeys = entryKeysFor(newValue, id);
  for (const auto& k : oldKeys) {
    if (contains(newKeys, k)) continue;
    if (auto st = batch.Delete(k); !st) {
      return Fail(wrapErr(st.error(), "failed to add delete operation to batch"));
    }
  }
  for (const auto& k : newKeys) {
    if (contains(oldKeys, k)) continue;
    if (auto st = batch.Put(k, ""); !st) {
      return Fail(wrapErr(st.error(), "failed to add put operation to batch"));
    }
  }
  return Ok();
}

platform::Status SingleIndex::Clear() {
  if (auto n = engine_->DeleteRange(Background(), prefix_, prefixEnd(prefix_)); !n) {
    return Fail(wrapErr(n.error(), "failed to clear index"));
  }
  return Ok();
}

platform::Status SingleIndex::ClearWithBatch(EngineBatch& batch) {
  return deletePrefixWithBatch(*engine_, batch, prefix_, "failed to iterate through index entries",
                               "failed to add delete operation to batch");
}

// --- reads ----------------------------------------------------------------

platform::Result<std::vector<std::string>> SingleIndex::findEqual(const std::string& valuePrefix,
                                                                  int limit,
                                                                  EngineBatch* batch) const {
  size_t cap = limitOf(limit);
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  auto step = [&](std::string_view k) -> platform::Result<bool> {
    std::string_view rest = k.substr(valuePrefix.size());
    // A longer value that begins with this one and a separator is not a match.
    if (!rest.empty() && rest.find(kSep) == std::string_view::npos &&
        seen.insert(std::string(rest)).second) {
      ids.emplace_back(rest);
    }
    return seen.size() < cap;
  };
  std::string upper = prefixEnd(valuePrefix);
  if (batch) {
    // The batch's walk is its merged view of pending and stored rows, so rows
    // it deletes stay hidden; the store is not walked again.
    auto st = batch->Iterate(Background(), valuePrefix, upper,
                             [&](std::string_view k, std::string_view) { return step(k); });
    if (!st) return Fail(wrapErr(st.error(), "error iterating over index in batch"));
    return ids;
  }
  auto st = iterateEngineKeys(Background(), *engine_, valuePrefix, upper, false, step);
  if (!st) return Fail(wrapErr(st.error(), "error iterating over index"));
  return ids;
}

platform::Result<std::vector<std::string>> SingleIndex::Find(const Any& value, int limit) {
  auto enc = encode(value);
  if (!enc) return Fail(wrapErr(enc.error(), "failed to serialize value for query"));
  std::string vp = prefix_ + *enc + kSep;
  return findEqual(vp, limit, nullptr);
}

platform::Result<std::vector<std::string>> SingleIndex::FindWithBatch(const Any& value, int limit,
                                                                      EngineBatch& batch) {
  auto enc = encode(value);
  if (!enc) return Fail(wrapErr(enc.error(), "failed to serialize value for query"));
  std::string vp = prefix_ + *enc + kSep;
  return findEqual(vp, limit, &batch);
}

platform::Result<std::vector<std::string>> SingleIndex::collectWindow(
    const KeyRange& r, int limit, bool reverse, std::string_view iterMsg) const {
  size_t cap = limitOf(limit);
  std::vector<std::string> ids;
  auto step = [&](std::string_view k) -> platform::Result<bool> {
    std::string id = getDocIDFromKey(k);
    if (!id.empty()) ids.push_back(std::move(id));
    return ids.size() < cap;
  };
  auto st = reverse ? iterateEngineKeys(Background(), *engine_, r.upper, r.lower, true, step)
                    : iterateEngineKeys(Background(), *engine_, r.lower, r.upper, false, step);
  if (!st) return Fail(wrapErr(st.error(), iterMsg));
  return dedupe(std::move(ids));
}

platform::Result<std::vector<std::string>> SingleIndex::FindRange(const Any& start, const Any& end,
                                                                  int limit) {
  if (boundValuesEqual(start, end)) return Find(start, limit);
  auto r = keyRangeFor({start, true, false}, {end, true, false}, true);
  if (!r) return Fail(wrapErr(r.error(), "failed to serialize bounds for range query"));
  return collectWindow(*r, limit, false, "error iterating over index range");
}

platform::Result<std::vector<std::string>> SingleIndex::FindRangeReverse(const Any& start,
                                                                         const Any& end,
                                                                         int limit) {
  if (boundValuesEqual(start, end)) return Find(start, limit);
  auto r = keyRangeFor({end, true, false}, {start, true, false}, true);
  if (!r) return Fail(wrapErr(r.error(), "failed to serialize bounds for reverse range query"));
  return collectWindow(*r, limit, true, "error iterating over index range in reverse");
}

platform::Result<std::vector<std::string>> SingleIndex::Exists(int limit) {
  return collectWindow(fullRange(false), limit, false, "error iterating over index window");
}

platform::Result<std::vector<std::string>> SingleIndex::NotExists(int limit) {
  auto r = equalityRange(nullptr);
  if (!r) return Fail(r.error());
  return collectWindow(*r, limit, false, "error iterating over index window");
}

std::unique_ptr<IndexCursorImpl> SingleIndex::cursorOver(const KeyRange& r, bool reverse,
                                                         int totalLimit,
                                                         std::string afterKey) const {
  IndexCursorImpl::Spec s;
  s.engine = engine_;
  s.docIDOf = [this](std::string_view k) { return getDocIDFromKey(k); };
  s.prefix = prefix_;
  s.startKey = reverse ? r.upper : r.lower;
  s.endKey = reverse ? r.lower : r.upper;
  s.reverse = reverse;
  s.totalLimit = totalLimit > 0 ? totalLimit : 0;
  s.afterKey = std::move(afterKey);
  return std::make_unique<IndexCursorImpl>(std::move(s));
}

platform::Result<std::unique_ptr<IndexCursor>> SingleIndex::FindCursor(const Any& value,
                                                                       int limit) {
  auto enc = encode(value);
  if (!enc) return Fail(wrapErr(enc.error(), "failed to serialize value for cursor query"));
  IndexCursorImpl::Spec s;
  s.engine = engine_;
  s.prefix = prefix_ + *enc + kSep;
  s.docIDOf = [vp = s.prefix](std::string_view k) -> std::string {
    std::string_view rest = k.substr(vp.size());
    if (rest.find(kSep) != std::string_view::npos) return {};
    return std::string(rest);
  };
  s.startKey = s.prefix;
  s.endKey = prefixEnd(s.prefix);
  s.totalLimit = limit > 0 ? limit : 0;
  return std::unique_ptr<IndexCursor>(std::make_unique<IndexCursorImpl>(std::move(s)));
}

platform::Result<std::unique_ptr<IndexCursor>> SingleIndex::FindRangeCursor(const Any& start,
                                                                            const Any& end,
                                                                            int limit) {
  if (boundValuesEqual(start, end)) return FindCursor(start, limit);
  auto r = keyRangeFor({start, true, false}, {end, true, false}, true);
  if (!r) return Fail(wrapErr(r.error(), "failed to serialize bounds for range cursor query"));
  return std::unique_ptr<IndexCursor>(cursorOver(*r, false, limit));
}

platform::Result<std::unique_ptr<IndexCursor>> SingleIndex::FindRangeReverseCursor(const Any& start,
                                                                                   const Any& end,
                                                                                   int limit) {
  if (boundValuesEqual(start, end)) return FindCursor(start, limit);
  auto r = keyRangeFor({start, true, false}, {end, true, false}, true);
  if (!r) {
    return Fail(wrapErr(r.error(), "failed to serialize bounds for reverse range cursor query"));
  }
  return std::unique_ptr<IndexCursor>(cursorOver(*r, true, limit));
}

platform::Result<std::map<std::string, Any>> SingleIndex::Stats() {
  int64_t rows = 0;
  auto st = iterateEngineKeys(Background(), *engine_, prefix_, prefixEnd(prefix_), false,
                              [&](std::string_view) -> platform::Result<bool> {
                                ++rows;
                                return true;
                              });
  if (!st) return Fail(wrapErr(st.error(), "error counting index entries"));
  std::set<std::string> values;
  st = iterateEngineKeys(Background(), *engine_, prefix_, prefixEnd(prefix_), false,
                         [&](std::string_view k) -> platform::Result<bool> {
                           values.insert(splitIndexKey(k).value);
                           return true;
                         });
  if (!st) return Fail(wrapErr(st.error(), "error counting unique values"));
  std::map<std::string, Any> m;
  m["name"] = name_;
  m["field"] = field_;
  m["collection"] = collection_;
  m["type"] = static_cast<int64_t>(type_);
  m["is_unique"] = IsUnique();
  m["entry_count"] = rows;
  m["unique_values"] = static_cast<int64_t>(values.size());
  m["id"] = id_;
  return m;
}

platform::Result<KeyRange> SingleIndex::keyRangeFor(const ScanBound& lower, const ScanBound& upper,
                                                    bool includeNulls) const {
  return singleKeyRangeFor(prefix_, lowerCase(), lower, upper, includeNulls);
}

platform::Result<KeyRange> SingleIndex::equalityRange(const Any& value) const {
  return singleEqualityRange(prefix_, lowerCase(), value);
}

platform::Result<KeyRange> SingleIndex::prefixRange(std::string_view text) const {
  return singlePrefixRange(prefix_, lowerCase(), text);
}

KeyRange SingleIndex::fullRange(bool includeNulls) const {
  return singleFullRange(prefix_, includeNulls);
}

}  // namespace quilla::db
