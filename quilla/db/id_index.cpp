#include "quilla/db/id_index.h"

#include <algorithm>
#include <limits>

#include "quilla/compare.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/keys.h"
#include "quilla/db/lexencode.h"

namespace quilla::db {
namespace {

using platform::Background;
using platform::Fail;
using platform::Ok;

// The cursor of one id.
class VirtualIdCursor final : public IndexCursor {
 public:
  VirtualIdCursor(std::vector<std::string> ids, int limit, bool done)
      : ids_(std::move(ids)), limit_(limit > 0 ? limit : 0), done_(done) {}

  platform::Result<std::vector<std::string>> Next(int count) override {
    std::vector<std::string> out;
    if (done_ || pos_ >= ids_.size()) return out;
    int n = std::min(static_cast<int>(ids_.size() - pos_), count);
    if (limit_ > 0) n = std::min(n, limit_ - static_cast<int>(pos_));
    if (n <= 0) {
      done_ = true;
      return out;
    }
    out.assign(ids_.begin() + static_cast<long>(pos_), ids_.begin() + static_cast<long>(pos_) + n);
    pos_ += static_cast<size_t>(n);
    if (pos_ >= ids_.size() || (limit_ > 0 && static_cast<int>(pos_) >= limit_)) done_ = true;
    return out;
  }
  bool HasMore() override {
    return !done_ && pos_ < ids_.size() && (limit_ == 0 || static_cast<int>(pos_) < limit_);
  }
  platform::Result<std::optional<std::string>> Seek(std::string_view target) override {
    for (size_t i = pos_; i < ids_.size(); ++i) {
      if (ids_[i] >= target) {
        pos_ = i;
        return std::optional<std::string>(ids_[i]);
      }
    }
    done_ = true;
    return std::optional<std::string>();
  }
  platform::Status Close() override {
    done_ = true;
    return Ok();
  }

 private:
  std::vector<std::string> ids_;
  size_t pos_ = 0;
  int limit_;
  bool done_;
};

// A walk over an id range in batches, resuming after the last key returned.
class VirtualIdRangeCursor final : public IndexCursor {
 public:
  VirtualIdRangeCursor(std::shared_ptr<Engine> engine, std::string base, Any start, Any end,
                       bool reverse, int limit)
      : engine_(std::move(engine)),
        base_(std::move(base)),
        start_(std::move(start)),
        end_(std::move(end)),
        reverse_(reverse),
        limit_(limit > 0 ? limit : 0) {}

  platform::Result<std::vector<std::string>> Next(int count) override {
    std::vector<std::string> out;
    if (done_) return out;
    if (limit_ > 0) count = std::min(count, limit_ - fetched_);
    if (count <= 0) {
      done_ = true;
      return out;
    }
    if (!initialized_) {
      lowKey_ = isNoValue(start_) ? base_ : base_ + idText(start_);
      highKey_ = isNoValue(end_) ? prefixEnd(base_) : keyAfter(base_ + idText(end_));
      initialized_ = true;
    }
    std::string last;
    auto step = [&](std::string_view k) -> platform::Result<bool> {
      if (static_cast<int>(out.size()) >= count) return false;
      std::string id = extractDocumentID(k);
      if (!id.empty()) {
        out.push_back(std::move(id));
        last.assign(k);
      }
      return true;
    };
    auto st = reverse_ ? iterateEngineKeys(Background(), *engine_, highKey_, lowKey_, true, step)
                       : iterateEngineKeys(Background(), *engine_, lowKey_, highKey_, false, step);
    if (!st) return Fail(wrapErr(st.error(), "failed to iterate over _id range"));
    if (!last.empty()) {
      if (reverse_) {
        highKey_ = last;
      } else {
        lowKey_ = keyAfter(last);
      }
    }
    fetched_ += static_cast<int>(out.size());
    if (static_cast<int>(out.size()) < count || (limit_ > 0 && fetched_ >= limit_)) done_ = true;
    return out;
  }
  bool HasMore() override { return !done_ && (limit_ == 0 || fetched_ < limit_); }
  platform::Result<std::optional<std::string>> Seek(std::string_view) override {
    done_ = true;
    return Fail(newErr("seek not efficiently supported for virtual _id range cursors"));
  }
  platform::Status Close() override {
    done_ = true;
    return Ok();
  }

 private:
  std::shared_ptr<Engine> engine_;
  std::string base_;
  Any start_, end_;
  bool reverse_;
  int limit_;
  bool done_ = false;
  int fetched_ = 0;
  bool initialized_ = false;
  std::string lowKey_, highKey_;
};

}  // namespace

std::string idText(const Any& value) {
  if (isByteString(value)) return byteStringText(value);
  return printValue(value);
}

std::string extractDocIDFromKey(std::string_view key) { return extractDocumentID(key); }

VirtualIdIndex::VirtualIdIndex(std::shared_ptr<Engine> engine, std::string collection)
    : engine_(std::move(engine)),
      collection_(std::move(collection)),
      base_(makeCollDocumentPrefixForEngine(collection_)) {}

Any VirtualIdIndex::ExtractValue(const FieldMap& fields) const {
  if (!fields.is_object()) return nullptr;
  auto it = fields.find("_id");
  return it == fields.end() ? Any() : *it;
}

platform::Result<std::vector<std::string>> VirtualIdIndex::Find(const Any& value, int) {
  std::vector<std::string> out;
  if (isNoValue(value)) return out;
  std::string id = idText(value);
  auto ok = engine_->Exists(Background(), base_ + id);
  if (!ok) return Fail(wrapErr(ok.error(), "failed to check if document exists"));
  if (*ok) out.push_back(std::move(id));
  return out;
}

platform::Result<std::vector<std::string>> VirtualIdIndex::walk(const std::string& lower,
                                                                const std::string& upper,
                                                                bool reverse, int limit,
                                                                std::string_view msg) const {
  size_t cap = limit > 0 ? static_cast<size_t>(limit) : std::numeric_limits<size_t>::max();
  std::vector<std::string> ids;
  auto step = [&](std::string_view k) -> platform::Result<bool> {
    if (ids.size() >= cap) return false;
    std::string id = extractDocumentID(k);
    if (!id.empty()) ids.push_back(std::move(id));
    return true;
  };
  auto st = reverse ? iterateEngineKeys(Background(), *engine_, upper, lower, true, step)
                    : iterateEngineKeys(Background(), *engine_, lower, upper, false, step);
  if (!st) return Fail(wrapErr(st.error(), msg));
  return ids;
}

platform::Result<std::vector<std::string>> VirtualIdIndex::FindRange(const Any& start,
                                                                     const Any& end, int limit) {
  if (boundValuesEqual(start, end)) return Find(start, limit);
  std::string lower = isNoValue(start) ? base_ : base_ + idText(start);
  std::string upper = isNoValue(end) ? prefixEnd(base_) : keyAfter(base_ + idText(end));
  return walk(lower, upper, false, limit, "failed to iterate over _id range");
}

platform::Result<std::vector<std::string>> VirtualIdIndex::FindRangeReverse(const Any& start,
                                                                            const Any& end,
                                                                            int limit) {
  if (boundValuesEqual(start, end)) return Find(start, limit);
  std::string upper = isNoValue(start) ? prefixEnd(base_) : keyAfter(base_ + idText(start));
  std::string lower = isNoValue(end) ? base_ : base_ + idText(end);
  return walk(lower, upper, true, limit, "failed to iterate over _id range in reverse");
}

platform::Result<std::vector<std::string>> VirtualIdIndex::Exists(int limit) {
  return FindRange(Any(""), Any(std::string(1, kPrefixEnd)), limit);
}

platform::Result<std::map<std::string, Any>> VirtualIdIndex::Stats() {
  int64_t n = 0;
  auto st = iterateEngineKeys(Background(), *engine_, base_, prefixEnd(base_), false,
                              [&](std::string_view k) -> platform::Result<bool> {
                                if (!extractDocumentID(k).empty()) ++n;
                                return true;
                              });
  if (!st) return Fail(wrapErr(st.error(), "failed to count documents for virtual _id index"));
  std::map<std::string, Any> m;
  m["name"] = "_id";
  m["field"] = "_id";
  m["collection"] = collection_;
  m["type"] = static_cast<int64_t>(IndexType::Unique);
  m["is_unique"] = true;
  m["entry_count"] = n;
  m["unique_values"] = n;
  m["virtual"] = true;
  m["id"] = ID();
  return m;
}

platform::Result<std::unique_ptr<IndexCursor>> VirtualIdIndex::FindCursor(const Any& value,
                                                                          int limit) {
  if (isNoValue(value)) {
    return std::unique_ptr<IndexCursor>(
        std::make_unique<VirtualIdCursor>(std::vector<std::string>{}, limit, true));
  }
  auto ids = Find(value, limit);
  if (!ids) return Fail(ids.error());
  return std::unique_ptr<IndexCursor>(
      std::make_unique<VirtualIdCursor>(std::move(*ids), limit, false));
}

platform::Result<std::unique_ptr<IndexCursor>> VirtualIdIndex::FindRangeCursor(const Any& start,
                                                                               const Any& end,
                                                                               int limit) {
  return std::unique_ptr<IndexCursor>(
      std::make_unique<VirtualIdRangeCursor>(engine_, base_, start, end, false, limit));
}

platform::Result<std::unique_ptr<IndexCursor>> VirtualIdIndex::FindRangeReverseCursor(
    const Any& start, const Any& end, int limit) {
  return std::unique_ptr<IndexCursor>(
      std::make_unique<VirtualIdRangeCursor>(engine_, base_, start, end, true, limit));
}

KeyRange VirtualIdIndex::docKeyRange(const ScanBound& lower, const ScanBound& upper) const {
  KeyRange r;
  if (lower.open) {
    r.lower = base_;
  } else {
    r.lower = base_ + idText(lower.value);
    if (!lower.inclusive) r.lower += '\0';
  }
  if (upper.open) {
    r.upper = prefixEnd(base_);
  } else {
    r.upper = base_ + idText(upper.value);
    if (upper.inclusive) r.upper += '\0';
  }
  return r;
}

std::unique_ptr<IndexCursorImpl> VirtualIdIndex::cursorOver(const KeyRange& r, bool reverse,
                                                            int totalLimit,
                                                            std::string afterKey) const {
  IndexCursorImpl::Spec s;
  s.engine = engine_;
  s.docIDOf = [](std::string_view k) { return extractDocumentID(k); };
  s.prefix = base_;
  s.startKey = reverse ? r.upper : r.lower;
  s.endKey = reverse ? r.lower : r.upper;
  s.reverse = reverse;
  s.totalLimit = totalLimit > 0 ? totalLimit : 0;
  s.afterKey = std::move(afterKey);
  return std::make_unique<IndexCursorImpl>(std::move(s));
}

}  // namespace quilla::db
