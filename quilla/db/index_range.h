// Key ranges over index entries and the cursors that walk them.
//
// A range (KeyRange) covers every key k with lower <= k < upper in byte
// order. The single-field builders here take the index's entry prefix P and
// whether its values are lower-cased:
//   equality  [P enc 0x1F, P enc 0x1F 0xFF)
//   prefix    [P enc, P enc 0xFF); an empty text gives [P 0x01, P 0xFF)
//   full      [P, P 0xFF), or without the null entries
//             [P 0x00 "NULL" 0x1F 0xFF, P 0xFF)
//   compare   bounds as below; an open end facing a numeric bound stops at
//             P "2" / P "8", since every number encoding begins with "3".."7"
//
// IndexCursorImpl walks one range in batches through one store iterator opened on
// first use and kept across batches; afterKey resumes strictly after a key,
// Seek positions at a document id (meaningful where keys after the cursor's
// prefix sort by id). A cursor belongs to one task at a time; close it before
// the engine.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/batch.h"
#include "quilla/db/index_kinds.h"
#include "quilla/index.h"
#include "quilla/kv_engine.h"

namespace quilla::db {

struct KeyRange {
  std::string lower;
  std::string upper;
};

// One side of a range: open means no bound (value unused).
struct ScanBound {
  Any value;
  bool inclusive = false;
  bool open = true;
};

// A comparison condition an index may serve.
struct IndexableCondition {
  std::string field;
  std::string op;  // "$gt", "$gte", "$lt", "$lte", "$between"
  Any value;
  bool negated = false;
};

struct MergedBounds {
  ScanBound lower;  // open: no condition bounded it
  ScanBound upper;
};

// Merges comparison conditions on one field: the tighter bound wins (by
// compareValues), an exclusive bound beats an inclusive one at equal values;
// "$between" takes a list of two or more as "$gte" first and "$lte" second;
// other operators are ignored.
MergedBounds mergeRangeBounds(const std::vector<IndexableCondition>& conds);

// Whether two bound values are of the same kind and equal (two absent values
// are equal); lists and objects compare by content, never failing.
bool boundValuesEqual(const Any& a, const Any& b);

// Single-field builders (P = prefix; lowerCase for "text" indices).
platform::Result<KeyRange> singleKeyRangeFor(std::string_view prefix, bool lowerCase,
                                             const ScanBound& lower, const ScanBound& upper,
                                             bool includeNulls);
platform::Result<KeyRange> singleEqualityRange(std::string_view prefix, bool lowerCase,
                                               const Any& value);
platform::Result<KeyRange> singlePrefixRange(std::string_view prefix, bool lowerCase,
                                             std::string_view text);
KeyRange singleFullRange(std::string_view prefix, bool includeNulls);

// The walk over one key range.
class IndexCursorImpl : public IndexCursor, public KeyedIndexCursor {
 public:
  using DocIDOf = std::function<std::string(std::string_view key)>;
  struct Spec {
    std::shared_ptr<Engine> engine;
    DocIDOf docIDOf;       // an empty id skips the key
    std::string prefix;    // put in front of Seek's target
    std::string startKey;  // forward: lower key; reverse: upper key
    std::string endKey;    // forward: upper key; reverse: lower key
    bool reverse = false;
    int totalLimit = 0;    // 0: none
    std::string afterKey;  // resume strictly after this key
    bool done = false;     // a cursor that returns nothing
  };

  explicit IndexCursorImpl(Spec spec);
  ~IndexCursorImpl() override;
  IndexCursorImpl(const IndexCursorImpl&) = delete;
  IndexCursorImpl& operator=(const IndexCursorImpl&) = delete;

  platform::Result<Batch> NextKeys(int count) override;
  platform::Result<std::vector<std::string>> Next(int count) override;
  bool HasMore() override;
  platform::Result<std::optional<std::string>> Seek(std::string_view target) override;
  platform::Status Close() override;

  void setAfterKey(std::string key) { s_.afterKey = std::move(key); }
  const Spec& spec() const { return s_; }

 protected:
  platform::Status openIter();
  platform::Result<Batch> read(int count, bool withKeys);

  Spec s_;
  int totalFetched_ = 0;
  bool initialized_ = false;
  std::unique_ptr<StoreIterator> it_;
};

// The cursor of compound indices: the same walk, without Seek.
class CompoundIndexCursor final : public IndexCursorImpl {
 public:
  using IndexCursorImpl::IndexCursorImpl;
  platform::Result<std::optional<std::string>> Seek(std::string_view target) override;
};

// Reads a cursor to its end or to limit ids (0 or less: no limit) in batches
// of at most 10000.
platform::Result<std::vector<std::string>> collectIndexCursor(IndexCursor& cursor, int limit);

}  // namespace quilla::db
