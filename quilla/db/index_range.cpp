#include "quilla/db/index_range.h"

#include <algorithm>
#include <limits>

#include "quilla/compare.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/keys.h"
#include "quilla/db/lexencode.h"

namespace quilla::db {
namespace {

std::string join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size() + 2);
  out += a;
  out += b;
  return out;
}

void applyLower(ScanBound& lo, const Any& v, bool inclusive) {
  int c = lo.open ? 0 : compareValues(v, lo.value);
  if (lo.open || (inclusive ? c > 0 : c >= 0)) {
    lo.value = v;
    lo.inclusive = inclusive;
    lo.open = false;
  }
}

void applyUpper(ScanBound& hi, const Any& v, bool inclusive) {
  int c = hi.open ? 0 : compareValues(v, hi.value);
  if (hi.open || (inclusive ? c < 0 : c <= 0)) {
    hi.value = v;
    hi.inclusive = inclusive;
    hi.open = false;
  }
}

}  // namespace

MergedBounds mergeRangeBounds(const std::vector<IndexableCondition>& conds) {
  MergedBounds m;
  for (const auto& c : conds) {
    if (c.op == "$gt") {
      applyLower(m.lower, c.value, false);
    } else if (c.op == "$gte") {
      applyLower(m.lower, c.value, true);
    } else if (c.op == "$lt") {
      applyUpper(m.upper, c.value, false);
    } else if (c.op == "$lte") {
      applyUpper(m.upper, c.value, true);
    } else if (c.op == "$between") {
      if (c.value.is_array() && c.value.size() >= 2) {
        applyLower(m.lower, c.value[0], true);
        applyUpper(m.upper, c.value[1], true);
      }
    }
  }
  return m;
}

bool boundValuesEqual(const Any& a, const Any& b) {
  if (isNoValue(a) || isNoValue(b)) return isNoValue(a) && isNoValue(b);
  return a.type() == b.type() && a == b;
}

platform::Result<KeyRange> singleKeyRangeFor(std::string_view prefix, bool lowerCase,
                                             const ScanBound& lower, const ScanBound& upper,
                                             bool includeNulls) {
  if (lower.open && upper.open) return singleFullRange(prefix, includeNulls);
  KeyRange r;
  if (lower.open) {
    if (isNumberValue(upper.value)) {
      r.lower = join(prefix, "2");
    } else {
      r.lower = includeNulls ? std::string(prefix) : join(prefix, std::string_view("\x01", 1));
    }
  } else {
    auto enc = encodeIndexValue(lower.value, lowerCase);
    if (!enc) return platform::Fail(wrapErr(enc.error(), "failed to encode the lower bound"));
    r.lower = join(prefix, *enc);
    if (!lower.inclusive) {
      r.lower += kSep;
      r.lower += kPrefixEnd;
    }
  }
  if (upper.open) {
    r.upper = isNumberValue(lower.value) && !lower.open ? join(prefix, "8") : prefixEnd(prefix);
  } else {
    auto enc = encodeIndexValue(upper.value, lowerCase);
    if (!enc) return platform::Fail(wrapErr(enc.error(), "failed to encode the upper bound"));
    r.upper = join(prefix, *enc);
    r.upper += kSep;
    if (upper.inclusive) r.upper += kPrefixEnd;
  }
  return r;
}

platform::Result<KeyRange> singleEqualityRange(std::string_view prefix, bool lowerCase,
                                               const Any& value) {
  auto enc = encodeIndexValue(value, lowerCase);
  if (!enc) return platform::Fail(wrapErr(enc.error(), "failed to encode the value"));
  KeyRange r;
  r.lower = join(prefix, *enc);
  r.lower += kSep;
  r.upper = prefixEnd(r.lower);
  return r;
}

platform::Result<KeyRange> singlePrefixRange(std::string_view prefix, bool lowerCase,
                                             std::string_view text) {
  auto enc = encodeIndexValue(Any(std::string(text)), lowerCase);
  if (!enc) return platform::Fail(wrapErr(enc.error(), "failed to encode the prefix"));
  KeyRange r;
  if (enc->empty()) {
    r.lower = join(prefix, std::string_view("\x01", 1));
    r.upper = prefixEnd(prefix);
    return r;
  }
  r.lower = join(prefix, *enc);
  r.upper = prefixEnd(r.lower);
  return r;
}

KeyRange singleFullRange(std::string_view prefix, bool includeNulls) {
  KeyRange r;
  if (includeNulls) {
    r.lower = std::string(prefix);
  } else {
    r.lower = join(prefix, std::string_view("\0NULL", 5));
    r.lower += kSep;
    r.lower += kPrefixEnd;
  }
  r.upper = prefixEnd(prefix);
  return r;
}

// ---------------------------------------------------------------------------

IndexCursorImpl::IndexCursorImpl(Spec spec) : s_(std::move(spec)) {}

IndexCursorImpl::~IndexCursorImpl() {
  if (it_) (void)it_->Close();  // releases an iterator; nothing to report
}

platform::Status IndexCursorImpl::openIter() {
  if (it_) return platform::Ok();
  std::string_view lower = s_.reverse ? s_.endKey : s_.startKey;
  std::string_view upper = s_.reverse ? s_.startKey : s_.endKey;
  auto it = s_.engine->GetRawStoreIterator(lower, upper);
  if (!it) return platform::Fail(wrapErr(it.error(), "failed to create raw store iterator"));
  it_ = std::move(*it);
  return platform::Ok();
}

platform::Result<KeyedIndexCursor::Batch> IndexCursorImpl::NextKeys(int count) {
  return read(count, true);
}

platform::Result<KeyedIndexCursor::Batch> IndexCursorImpl::read(int count, bool withKeys) {
  Batch out;
  if (s_.done || (s_.totalLimit > 0 && totalFetched_ >= s_.totalLimit)) return out;
  if (auto st = openIter(); !st) return platform::Fail(st.error());
  if (s_.totalLimit > 0) count = std::min(count, s_.totalLimit - totalFetched_);
  if (count <= 0) {
    s_.done = true;
    return out;
  }
  if (!initialized_) {
    bool on;
    if (!s_.afterKey.empty()) {
      on = s_.reverse ? it_->SeekLT(s_.afterKey) : it_->SeekGE(keyAfter(s_.afterKey));
    } else {
      on = s_.reverse ? it_->Last() : it_->First();
    }
    if (!on) {
      if (auto err = it_->Err())
        return platform::Fail(wrapErr(err, "error during iterator operation"));
      s_.done = true;
      return out;
    }
    initialized_ = true;
  }
  out.ids.reserve(static_cast<size_t>(std::min(count, 4096)));
  if (withKeys) out.keys.reserve(static_cast<size_t>(std::min(count, 4096)));
  while (it_->Valid() && static_cast<int>(out.ids.size()) < count) {
    std::string_view key = it_->Key();
    std::string id = s_.docIDOf(key);
    if (!id.empty()) {
      if (withKeys) out.keys.emplace_back(key);
      out.ids.push_back(std::move(id));
    }
    bool on = s_.reverse ? it_->Prev() : it_->Next();
    if (!on) {
      s_.done = true;
      break;
    }
  }
  if (auto err = it_->Err()) return platform::Fail(wrapErr(err, "error during iterator operation"));
  totalFetched_ += static_cast<int>(out.ids.size());
  if (static_cast<int>(out.ids.size()) < count ||
      (s_.totalLimit > 0 && totalFetched_ >= s_.totalLimit)) {
    s_.done = true;
  }
  return out;
}

platform::Result<std::vector<std::string>> IndexCursorImpl::Next(int count) {
  auto b = read(count, false);
  if (!b) return platform::Fail(b.error());
  return std::move(b->ids);
}

bool IndexCursorImpl::HasMore() {
  return !s_.done && (s_.totalLimit == 0 || totalFetched_ < s_.totalLimit);
}

platform::Result<std::optional<std::string>> IndexCursorImpl::Seek(std::string_view target) {
  if (s_.done) return std::optional<std::string>();
  if (auto st = openIter(); !st) return platform::Fail(st.error());
  std::string seekKey = join(s_.prefix, target);
  bool on = it_->SeekGE(seekKey);
  if (s_.reverse && !on && !it_->Err()) on = it_->Last();
  initialized_ = true;
  std::optional<std::string> found;
  while (on) {
    std::string id = s_.docIDOf(it_->Key());
    if (!id.empty() && (s_.reverse ? id <= target : id >= target)) {
      found = std::move(id);
      break;
    }
    on = s_.reverse ? it_->Prev() : it_->Next();
  }
  if (auto err = it_->Err()) return platform::Fail(wrapErr(err, "error during seek operation"));
  if (!found) s_.done = true;
  return found;
}

platform::Status IndexCursorImpl::Close() {
  s_.done = true;
  if (it_) {
    (void)it_->Close();  // releases an iterator; nothing to report
    it_.reset();
  }
  return platform::Ok();
}

platform::Result<std::optional<std::string>> CompoundIndexCursor::Seek(std::string_view) {
  return platform::Fail(newErr("seek is not supported by compound index cursor"));
}

platform::Result<std::vector<std::string>> collectIndexCursor(IndexCursor& cursor, int limit) {
  std::vector<std::string> ids;
  size_t cap = limit > 0 ? static_cast<size_t>(limit) : std::numeric_limits<size_t>::max();
  while (cursor.HasMore() && ids.size() < cap) {
    int want = limit > 0 ? std::min(limit, 10000) : 10000;
    auto batch = cursor.Next(want);
    if (!batch) return platform::Fail(batch.error());
    if (batch->empty()) break;
    for (auto& id : *batch) ids.push_back(std::move(id));
  }
  if (ids.size() > cap) ids.resize(cap);
  return ids;
}

}  // namespace quilla::db
