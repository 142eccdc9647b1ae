#include "quilla/db/compound_index.h"

#include <algorithm>

#include "platform/hex.h"
#include "platform/json.h"
#include "quilla/compare.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/keys.h"
#include "quilla/db/lexencode.h"
#include "quilla/db/single_index.h"

namespace quilla::db {
namespace {

using platform::Background;
using platform::Fail;
using platform::Ok;

void appendHex(std::string& out, unsigned char b) {
  out += platform::HexEncode(std::string_view(reinterpret_cast<const char*>(&b), 1));
}

unsigned char kindTag(const Any& v) {
  if (isCompoundNull(v)) return 0x00;
  if (v.is_string()) return 's';
  if (v.is_boolean()) return 'b';
  if (isNumberValue(v)) return 'n';
  if (v.is_binary() && !asTime(v)) return 's';
  return 'j';
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

struct BatchGuard {
  std::unique_ptr<EngineBatch> b;
  ~BatchGuard() {
    // A roll-back only drops what was staged; a failed one leaves nothing
    // behind either.
    if (b) (void)b->Rollback();
  }
};

}  // namespace

Any compoundNull() { return Any::binary({}, kCompoundNullSubtype); }

bool isCompoundNull(const Any& v) {
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kCompoundNullSubtype;
}

std::string compoundEntryPrefix(std::string_view collection, std::string_view name) {
  std::string p;
  p += kSpaceIndex;
  p += kSep;
  p += collection;
  p += kSep;
  p += "@compound";
  p += kSep;
  p += name;
  p += kSep;
  return p;
}

platform::Status validateCompoundIndexFields(const std::vector<IndexField>& fields) {
  if (fields.size() < 2) return Fail(newErr("compound index requires at least two fields"));
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].Field.empty()) return Fail(newErr("compound index field cannot be empty"));
    for (size_t j = 0; j < i; ++j) {
      if (fields[j].Field == fields[i].Field) {
        return Fail(newErr("compound index field %s is duplicated", fields[i].Field));
      }
    }
  }
  return Ok();
}

platform::Result<std::string> encodeCompoundComponentRaw(const Any& value, bool lowerCase) {
  if (isCompoundNull(value)) return std::string(1, '\0');
  if (isNoValue(value)) return Fail(newErr("compound index component cannot be nil"));
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return "s" + (lowerCase ? lowerText(s) : s);
  }
  if (value.is_boolean()) return std::string(value.get<bool>() ? "b1" : "b0");
  if (isNumberValue(value)) {
    auto n = lexEncodeNumber(value);
    if (!n) return Fail(n.error());
    return "n" + *n;
  }
  if (value.is_binary() && !asTime(value)) {
    std::string bytes = byteStringText(value);
    return "s" + (lowerCase ? lowerText(bytes) : bytes);
  }
  auto j = encodeValueJSON(value);
  if (!j) return Fail(wrapErr(j.error(), "failed to encode compound component"));
  return "j" + *j;
}

platform::Result<std::string> encodeCompoundComponentForOrder(const Any& value, SortOrder order,
                                                              bool lowerCase) {
  auto raw = encodeCompoundComponentRaw(value, lowerCase);
  if (!raw) return Fail(raw.error());
  if (order == SortOrder::Desc) {
    for (char& c : *raw) c = static_cast<char>(~static_cast<unsigned char>(c));
  }
  return platform::HexEncode(*raw);
}

CompoundIndex::CompoundIndex(std::shared_ptr<Engine> engine, std::string id, std::string name,
                             std::string collection, std::vector<IndexField> fields, IndexType type,
                             int version)
    : engine_(std::move(engine)),
      id_(std::move(id)),
      name_(std::move(name)),
      collection_(std::move(collection)),
      fields_(std::move(fields)),
      type_(type),
      version_(version <= 0 ? 1 : version),
      prefix_(compoundEntryPrefix(collection_, name_)) {}

platform::Result<std::shared_ptr<CompoundIndex>> newCompoundIndex(
    std::shared_ptr<Engine> engine, std::string_view collection, std::string_view name,
    const std::vector<IndexField>& fields, IndexType type) {
  if (!engine) return Fail(newErr("engine cannot be nil"));
  if (auto st = validateCompoundIndexFields(fields); !st) return Fail(st.error());
  if (type != IndexType::General && type != IndexType::Text) {
    return Fail(newErr("compound indices currently support only general and text index types"));
  }
  auto idx = std::make_shared<CompoundIndex>(
      engine, makeCompoundIdxIdForEngine(collection, name, fields), std::string(name),
      std::string(collection), fields, type, kCompoundMetaVersion);
  if (auto st = idx->saveMetadata(); !st) {
    return Fail(wrapErr(st.error(), "failed to save compound index metadata"));
  }
  return idx;
}

platform::Result<std::string> CompoundIndex::metadataJSON() const {
  nlohmann::ordered_json j;
  j["version"] = kCompoundMetaVersion;
  j["name"] = name_;
  j["collection"] = collection_;
  j["field"] = Field();
  if (!fields_.empty()) {
    nlohmann::ordered_json fs = nlohmann::ordered_json::array();
    for (const auto& f : fields_) {
      nlohmann::ordered_json o;
      o["field"] = f.Field;
      o["order"] = static_cast<int64_t>(f.Order);
      fs.push_back(std::move(o));
    }
    j["fields"] = std::move(fs);
  }
  j["index_type"] = static_cast<int64_t>(type_);
  return platform::MarshalJson(j);
}

platform::Status CompoundIndex::saveMetadata() {
  auto meta = metadataJSON();
  if (!meta) return Fail(wrapErr(meta.error(), "failed to encode compound index metadata"));
  if (auto st = engine_->Put(Background(), makeIndexMetaKeyForEngine(id_), *meta); !st) {
    return Fail(wrapErr(st.error(), "failed to save compound index metadata"));
  }
  version_.store(kCompoundMetaVersion);
  return Ok();
}

SortOrder CompoundIndex::orderAt(size_t position) const {
  return position < fields_.size() ? fields_[position].Order : SortOrder::Asc;
}

platform::Result<std::string> CompoundIndex::encodeCompoundComponentAt(size_t position,
                                                                       const Any& value) const {
  return encodeCompoundComponentForOrder(value, orderAt(position), type_ == IndexType::Text);
}

platform::Result<std::string> CompoundIndex::encodeCompoundTuple(const std::vector<Any>& values,
                                                                 size_t first) const {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    auto c = encodeCompoundComponentAt(first + i, values[i]);
    if (!c) return Fail(c.error());
    out += *c;
    out += kSep;
  }
  return out;
}

Any CompoundIndex::ExtractValue(const FieldMap& fields) const {
  if (isNoValue(fields)) return nullptr;
  Any tuple = Any::array();
  for (const auto& f : fields_) {
    Any v = fieldValue(fields, f.Field);
    tuple.push_back(isNoValue(v) ? compoundNull() : std::move(v));
  }
  return tuple;
}

std::vector<Any> CompoundIndex::componentValues(const Any& v) const {
  auto [elems, isList] = extractSliceValues(v);
  if (isList && !elems.empty()) return elems;
  return {v};
}

std::vector<std::vector<Any>> CompoundIndex::tuplesOf(const std::vector<Any>& tuple) const {
  std::vector<std::vector<Any>> comps;
  comps.reserve(tuple.size());
  size_t product = 1;
  for (const auto& v : tuple) {
    comps.push_back(componentValues(v));
    product *= comps.back().size();
    if (product > kCompoundMaxFanOut) return {tuple};
  }
  std::vector<std::vector<Any>> out{{}};
  for (const auto& values : comps) {
    std::vector<std::vector<Any>> next;
    next.reserve(out.size() * values.size());
    for (const auto& prefix : out) {
      for (const auto& v : values) {
        auto t = prefix;
        t.push_back(v);
        next.push_back(std::move(t));
      }
    }
    out = std::move(next);
  }
  return out;
}

platform::Result<std::vector<std::string>> CompoundIndex::formatCompoundIndexKeys(
    const Any& value, std::string_view id) const {
  std::vector<std::string> keys;
  if (!value.is_array() || value.size() != fields_.size()) return keys;
  std::vector<Any> tuple;
  tuple.reserve(value.size());
  for (const auto& v : value) tuple.push_back(isNoValue(v) ? compoundNull() : v);
  for (const auto& t : tuplesOf(tuple)) {
    auto enc = encodeCompoundTuple(t, 0);
    if (!enc) return Fail(enc.error());
    std::string k = prefix_;
    k += *enc;
    k += id;
    keys.push_back(std::move(k));
  }
  return keys;
}

std::vector<std::string> CompoundIndex::entryKeys(std::string_view id,
                                                  const FieldMap& fields) const {
  auto keys = formatCompoundIndexKeys(ExtractValue(fields), id);
  return keys ? std::move(*keys) : std::vector<std::string>{};
}

std::string CompoundIndex::getDocIDFromKey(std::string_view key) const {
  if (key.substr(0, prefix_.size()) == prefix_) {
    std::string_view rest = key.substr(prefix_.size());
    for (size_t i = 0; i < fields_.size(); ++i) {
      size_t sep = rest.find(kSep);
      if (sep == std::string_view::npos) return {};
      rest.remove_prefix(sep + 1);
    }
    return std::string(rest);
  }
  size_t sep = key.rfind(kSep);
  if (sep == std::string_view::npos) return {};
  return std::string(key.substr(sep + 1));
}

// --- writes ---------------------------------------------------------------

platform::Status CompoundIndex::AddWithBatch(std::string_view id, const Any& value,
                                             EngineBatch& batch) {
  auto keys = formatCompoundIndexKeys(value, id);
  if (!keys) return Fail(keys.error());
  for (const auto& k : *keys) {
    if (auto st = batch.Put(k, ""); !st) {
      return Fail(wrapErr(st.error(), "failed to add compound index entry"));
    }
  }
  return Ok();
}

platform::Status CompoundIndex::RemoveWithBatch(std::string_view id, const Any& value,
                                                EngineBatch& batch) {
  auto keys = formatCompoundIndexKeys(value, id);
  if (!keys) return Fail(keys.error());
  for (const auto& k : *keys) {
    if (auto st = batch.Delete(k); !st) {
      return Fail(wrapErr(st.error(), "failed to remove compound index entry"));
    }
  }
  return Ok();
}

platform::Status CompoundIndex::UpdateWithBatch(std::string_view id, const Any& oldValue,
                                                const Any& newValue, EngineBatch& batch) {
  auto oldKeys = formatCompoundIndexKeys(oldValue, id);
  if (!oldKeys) return Fail(oldKeys.error());
  auto newKeys = formatCompoundIndexKeys(newValue, id);
  if (!newKeys) return Fail(newKeys.error());
  for (const auto& k : *oldKeys) {
    if (contains(*newKeys, k)) continue;
    if (auto st = batch.Delete(k); !st) {
      return Fail(wrapErr(st.error(), "failed to delete old compound index entry"));
    }
  }
  for (const auto& k : *newKeys) {
    if (contains(*oldKeys, k)) continue;
    if (auto st = batch.Put(k, ""); !st) {
      return Fail(wrapErr(st.error(), "failed to add new compound index entry"));
    }
  }
  return Ok();
}

platform::Status CompoundIndex::ClearWithBatch(EngineBatch& batch) {
  return deletePrefixWithBatch(*engine_, batch, prefix_, "failed to iterate compound index entries",
                               "failed to add compound index delete to batch");
}

template <class Fn>
platform::Status CompoundIndex::ownBatch(Fn&& fn, std::string_view createMsg,
                                         std::string_view commitMsg) {
  auto b = engine_->EngineBatch(0);
  if (!b) return Fail(wrapErr(b.error(), createMsg));
  BatchGuard g{std::move(*b)};
  if (auto st = fn(*g.b); !st) return st;
  if (auto st = g.b->Commit(Background()); !st) return Fail(wrapErr(st.error(), commitMsg));
  return Ok();
}

platform::Status CompoundIndex::Add(std::string_view id, const Any& value) {
  return ownBatch([&](EngineBatch& b) { return AddWithBatch(id, value, b); },
                  "failed to create compound index batch", "failed to commit compound index add");
}

platform::Status CompoundIndex::Remove(std::string_view id, const Any& value) {
  return ownBatch([&](EngineBatch& b) { return RemoveWithBatch(id, value, b); },
                  "failed to create compound index batch",
                  "failed to commit compound index remove");
}

platform::Status CompoundIndex::Update(std::string_view id, const Any& oldValue,
                                       const Any& newValue) {
  return ownBatch([&](EngineBatch& b) { return UpdateWithBatch(id, oldValue, newValue, b); },
                  "failed to create compound index batch",
                  "failed to commit compound index update");
}

platform::Status CompoundIndex::Clear() {
  return ownBatch([&](EngineBatch& b) { return ClearWithBatch(b); },
                  "failed to create compound index clear batch",
                  "failed to commit compound index clear");
}

// --- ranges ---------------------------------------------------------------

KeyRange CompoundIndex::componentBand(std::string_view base, size_t position,
                                      const Any& value) const {
  unsigned char t = kindTag(value);
  if (orderAt(position) == SortOrder::Desc) t = static_cast<unsigned char>(~t);
  KeyRange r;
  r.lower = std::string(base);
  appendHex(r.lower, t);
  r.upper = std::string(base);
  appendHex(r.upper, static_cast<unsigned char>(t + 1));
  return r;
}

platform::Result<KeyRange> CompoundIndex::keyRangeFor(const std::vector<Any>& leading,
                                                      const ScanBound& lowerIn,
                                                      const ScanBound& upperIn) const {
  auto lead = encodeCompoundTuple(leading, 0);
  if (!lead) return Fail(lead.error());
  std::string base = prefix_ + *lead;
  KeyRange r;
  if (leading.size() < fields_.size() && !(lowerIn.open && upperIn.open)) {
    size_t k = leading.size();
    ScanBound lower = lowerIn, upper = upperIn;
    if (orderAt(k) == SortOrder::Desc) std::swap(lower, upper);
    if (lower.open) {
      r.lower = componentBand(base, k, upper.value).lower;
    } else {
      auto c = encodeCompoundComponentAt(k, lower.value);
      if (!c) return Fail(c.error());
      r.lower = base + *c + kSep;
      if (!lower.inclusive) r.lower += kPrefixEnd;
    }
    if (upper.open) {
      r.upper = componentBand(base, k, lower.value).upper;
    } else {
      auto c = encodeCompoundComponentAt(k, upper.value);
      if (!c) return Fail(c.error());
      r.upper = base + *c + kSep;
      if (upper.inclusive) r.upper += kPrefixEnd;
    }
    return r;
  }
  r.lower = base;
  r.upper = prefixEnd(base);
  return r;
}

platform::Result<KeyRange> CompoundIndex::existsRangeAfter(const std::vector<Any>& leading) const {
  auto lead = encodeCompoundTuple(leading, 0);
  if (!lead) return Fail(lead.error());
  std::string base = prefix_ + *lead;
  KeyRange r;
  if (leading.size() < fields_.size()) {
    size_t k = leading.size();
    KeyRange band = componentBand(base, k, compoundNull());
    if (orderAt(k) == SortOrder::Desc) {
      r.lower = base;
      r.upper = band.lower;
    } else {
      r.lower = band.upper;
      r.upper = prefixEnd(base);
    }
    return r;
  }
  r.lower = base;
  r.upper = prefixEnd(base);
  return r;
}

KeyRange CompoundIndex::nullRange() const {
  auto r = keyRangeFor({compoundNull()}, ScanBound{}, ScanBound{});
  return r ? *r : KeyRange{};
}

std::unique_ptr<CompoundIndexCursor> CompoundIndex::cursorOver(const KeyRange& r, bool reverse,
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
  return std::make_unique<CompoundIndexCursor>(std::move(s));
}

platform::Result<std::unique_ptr<IndexCursor>> CompoundIndex::openPrefixCursor(
    const std::vector<Any>& leading, const Any& lower, const Any& upper, int limit,
    bool reverse) const {
  ScanBound lo{lower, !isNoValue(lower), isNoValue(lower)};
  ScanBound hi{upper, !isNoValue(upper), isNoValue(upper)};
  auto r = keyRangeFor(leading, lo, hi);
  if (!r) return Fail(r.error());
  return std::unique_ptr<IndexCursor>(cursorOver(*r, reverse, limit));
}

platform::Result<std::vector<std::string>> CompoundIndex::collect(
    platform::Result<std::unique_ptr<IndexCursor>> cursor, int limit) const {
  if (!cursor) return Fail(cursor.error());
  auto ids = collectIndexCursor(**cursor, limit);
  (void)(*cursor)->Close();  // releases an iterator; nothing to report
  return ids;
}

platform::Result<std::unique_ptr<IndexCursor>> CompoundIndex::FindCursor(const Any& value,
                                                                         int limit) {
  std::vector<Any> leading;
  if (value.is_array()) {
    bool usable = !value.empty() && value.size() <= fields_.size();
    for (const auto& e : value) usable = usable && !isNoValue(e);
    if (usable) leading.assign(value.begin(), value.end());
  } else if (!isNoValue(value)) {
    leading.push_back(value);
  }
  if (leading.empty()) {
    IndexCursorImpl::Spec s;
    s.engine = engine_;
    s.done = true;
    return std::unique_ptr<IndexCursor>(std::make_unique<CompoundIndexCursor>(std::move(s)));
  }
  return openPrefixCursor(leading, nullptr, nullptr, limit, false);
}

platform::Result<std::vector<std::string>> CompoundIndex::Find(const Any& value, int limit) {
  return collect(FindCursor(value, limit), limit);
}

platform::Result<std::vector<std::string>> CompoundIndex::FindWithBatch(const Any& value, int limit,
                                                                        EngineBatch&) {
  return Find(value, limit);
}

platform::Result<std::unique_ptr<IndexCursor>> CompoundIndex::FindRangeCursor(const Any& low,
                                                                              const Any& high,
                                                                              int limit) {
  return openPrefixCursor({}, low, high, limit, false);
}

platform::Result<std::vector<std::string>> CompoundIndex::FindRange(const Any& low, const Any& high,
                                                                    int limit) {
  return collect(FindRangeCursor(low, high, limit), limit);
}

platform::Result<std::unique_ptr<IndexCursor>> CompoundIndex::FindRangeReverseCursor(
    const Any& high, const Any& low, int limit) {
  return openPrefixCursor({}, low, high, limit, true);
}

platform::Result<std::vector<std::string>> CompoundIndex::FindRangeReverse(const Any& high,
                                                                           const Any& low,
                                                                           int limit) {
  return collect(FindRangeReverseCursor(high, low, limit), limit);
}

platform::Result<std::vector<std::string>> CompoundIndex::Exists(int limit) {
  auto r = existsRangeAfter({});
  if (!r) return Fail(r.error());
  return collect(std::unique_ptr<IndexCursor>(cursorOver(*r, false, limit)), limit);
}

platform::Result<std::vector<std::string>> CompoundIndex::NotExists(int limit) {
  return collect(std::unique_ptr<IndexCursor>(cursorOver(nullRange(), false, limit)), limit);
}

platform::Result<std::map<std::string, Any>> CompoundIndex::Stats() {
  int64_t rows = 0;
  auto st = iterateEngineKeys(Background(), *engine_, prefix_, prefixEnd(prefix_), false,
                              [&](std::string_view) -> platform::Result<bool> {
                                ++rows;
                                return true;
                              });
  if (!st) return Fail(wrapErr(st.error(), "failed to collect compound index stats"));
  std::map<std::string, Any> m;
  m["name"] = name_;
  m["collection"] = collection_;
  m["field"] = Field();
  Any fs = Any::array();
  for (const auto& f : fields_) fs.push_back(Any(f));
  m["fields"] = std::move(fs);
  m["type"] = std::string(String(type_));
  m["entries"] = rows;
  m["compound"] = true;
  return m;
}

}  // namespace quilla::db
