// CompoundIndex: an index over an ordered tuple of two or more fields, each
// ascending or descending ("general" or "text"; never unique).
//
// Entry row (key only):
//   "ix" 0x1F coll 0x1F "@compound" 0x1F name 0x1F C1 0x1F ... Cn 0x1F <id>
// Each component Ci is lower-case hex of a kind tag and payload:
//   null marker 0x00; text/bytes "s"+text (lower-cased in a "text" index);
//   number "n"+lexEncodeNumber; boolean "b1"/"b0"; anything else "j"+JSON;
// every byte complemented for a descending field. Hex never holds 0x1F, so
// tuples compare field by field. Example ("city" asc, "age" desc):
//   {"city":"Paris","age":30} -> 735061726973 0x1F 91c8cdcc 0x1F <id>
// A field that is absent or null gives the null marker ("00"/"ff"). Lists
// fan out into one entry per combination of elements while there are at
// most 64 combinations; beyond that one entry holds the lists as JSON.
//
// Known limit of the stored format, kept as it is: complementing does not
// reverse the order of two raw encodings of which one is a prefix of the
// other ("ab" and "abc"; 30 -> "n723" and 31 -> "n7231"), so on a descending
// field such a shorter value sorts before its extensions instead of after
// them. Ranges over descending fields must be re-checked by the caller.
//
// Metadata row "im" 0x1F coll 0x1F name 0x1F "@compound" 0x1F specs ->
//   {"version":3,"name":..,"collection":..,"field":first,"fields":[..],
//    "index_type":N}
// Versions below 3 come from layouts with sparse entries; the migration of
// index management rebuilds them and rewrites the row.
//
// Thread-safety: safe for concurrent use; only `version` changes after
// creation (atomically). Every engine call runs with a background context.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/db/index_kinds.h"
#include "quilla/db/index_range.h"
#include "quilla/index.h"
#include "quilla/kv_engine.h"

namespace quilla::db {

// The marker of a component whose field is absent or null.
inline constexpr uint64_t kCompoundNullSubtype = 0x71540003;
Any compoundNull();
bool isCompoundNull(const Any& v);

inline constexpr int kCompoundMetaVersion = 3;
inline constexpr size_t kCompoundMaxFanOut = 64;

class CompoundIndex final : public Index, public IndexKeySpace, public FieldsIndex {
 public:
  // The record as made or loaded; writes nothing. version <= 0 reads as 1.
  CompoundIndex(std::shared_ptr<Engine> engine, std::string id, std::string name,
                std::string collection, std::vector<IndexField> fields, IndexType type,
                int version);

  // --- Index ---
  platform::Status Add(std::string_view id, const Any& value) override;
  platform::Status AddWithBatch(std::string_view id, const Any& value, EngineBatch& batch) override;
  platform::Status Clear() override;
  platform::Status ClearWithBatch(EngineBatch& batch) override;
  std::string Collection() const override { return collection_; }
  // Entries whose first component is not the null marker.
  platform::Result<std::vector<std::string>> Exists(int limit) override;
  // The value tuple: one element per field, the null marker where a field is
  // absent or null; null for a document that is not given.
  Any ExtractValue(const FieldMap& fields) const override;
  std::string Field() const override { return fields_.empty() ? std::string() : fields_[0].Field; }
  // value: a leading component, or a list of leading components.
  platform::Result<std::vector<std::string>> Find(const Any& value, int limit) override;
  platform::Result<std::unique_ptr<IndexCursor>> FindCursor(const Any& value, int limit) override;
  platform::Result<std::vector<std::string>> FindRange(const Any& low, const Any& high,
                                                       int limit) override;
  platform::Result<std::unique_ptr<IndexCursor>> FindRangeCursor(const Any& low, const Any& high,
                                                                 int limit) override;
  // Both reverse forms take the HIGH end first.
  platform::Result<std::vector<std::string>> FindRangeReverse(const Any& high, const Any& low,
                                                              int limit) override;
  platform::Result<std::unique_ptr<IndexCursor>> FindRangeReverseCursor(const Any& high,
                                                                        const Any& low,
                                                                        int limit) override;
  // The batch is not consulted.
  platform::Result<std::vector<std::string>> FindWithBatch(const Any& value, int limit,
                                                           EngineBatch& batch) override;
  std::string ID() const override { return id_; }
  bool IsUnique() const override { return type_ == IndexType::Unique; }
  std::string Name() const override { return name_; }
  platform::Result<std::vector<std::string>> NotExists(int limit) override;
  platform::Status Remove(std::string_view id, const Any& value) override;
  platform::Status RemoveWithBatch(std::string_view id, const Any& value,
                                   EngineBatch& batch) override;
  platform::Result<std::map<std::string, Any>> Stats() override;
  IndexType Type() const override { return type_; }
  platform::Status Update(std::string_view id, const Any& oldValue, const Any& newValue) override;
  platform::Status UpdateWithBatch(std::string_view id, const Any& oldValue, const Any& newValue,
                                   EngineBatch& batch) override;

  // --- IndexKeySpace, FieldsIndex ---
  std::string entryPrefix() const override { return prefix_; }
  std::string getDocIDFromKey(std::string_view key) const override;
  std::vector<IndexField> Fields() const override { return fields_; }

  int version() const { return version_.load(); }
  // Puts the metadata row (always version 3), then sets version to 3.
  platform::Status saveMetadata();
  platform::Result<std::string> metadataJSON() const;
  // Does nothing: index management rebuilds entries.
  platform::Status Rebuild() { return platform::Ok(); }

  // Entry keys of a value tuple; anything but a list of exactly one element
  // per field gives no keys and no error.
  platform::Result<std::vector<std::string>> formatCompoundIndexKeys(const Any& value,
                                                                     std::string_view id) const;
  std::vector<std::string> entryKeys(std::string_view id, const FieldMap& fields) const;
  std::vector<Any> componentValues(const Any& v) const;
  std::vector<std::vector<Any>> tuplesOf(const std::vector<Any>& tuple) const;
  // Each value encoded at first + its place, each followed by 0x1F.
  platform::Result<std::string> encodeCompoundTuple(const std::vector<Any>& values,
                                                    size_t first) const;
  platform::Result<std::string> encodeCompoundComponentAt(size_t position, const Any& value) const;

  // Range builders.
  KeyRange componentBand(std::string_view base, size_t position, const Any& value) const;
  platform::Result<KeyRange> keyRangeFor(const std::vector<Any>& leading, const ScanBound& lower,
                                         const ScanBound& upper) const;
  platform::Result<KeyRange> existsRangeAfter(const std::vector<Any>& leading) const;
  KeyRange nullRange() const;
  // A cursor over a range of this index's entries.
  std::unique_ptr<CompoundIndexCursor> cursorOver(const KeyRange& r, bool reverse, int totalLimit,
                                                  std::string afterKey = {}) const;
  // A cursor over keyRangeFor(leading, lower, upper); an absent bound value
  // means no bound, a present one is inclusive.
  platform::Result<std::unique_ptr<IndexCursor>> openPrefixCursor(const std::vector<Any>& leading,
                                                                  const Any& lower,
                                                                  const Any& upper, int limit,
                                                                  bool reverse) const;

 private:
  SortOrder orderAt(size_t position) const;
  platform::Result<std::vector<std::string>> collect(
      platform::Result<std::unique_ptr<IndexCursor>> cursor, int limit) const;
  template <class Fn>
  platform::Status ownBatch(Fn&& fn, std::string_view createMsg, std::string_view commitMsg);

  std::shared_ptr<Engine> engine_;
  std::string id_;
  std::string name_;
  std::string collection_;
  std::vector<IndexField> fields_;
  IndexType type_;
  std::atomic<int> version_;
  std::string prefix_;
};

// "ix" 0x1F coll 0x1F "@compound" 0x1F name 0x1F.
std::string compoundEntryPrefix(std::string_view collection, std::string_view name);

// At least two fields, none empty, no path twice.
platform::Status validateCompoundIndexFields(const std::vector<IndexField>& fields);

// Creates a compound index (type 0 or 2) and saves its metadata row at once.
platform::Result<std::shared_ptr<CompoundIndex>> newCompoundIndex(
    std::shared_ptr<Engine> engine, std::string_view collection, std::string_view name,
    const std::vector<IndexField>& fields, IndexType type);

// Step 1 of the component encoding: tag byte and payload.
platform::Result<std::string> encodeCompoundComponentRaw(const Any& value, bool lowerCase);
// All three steps: raw bytes, complemented when descending, lower-case hex.
platform::Result<std::string> encodeCompoundComponentForOrder(const Any& value, SortOrder order,
                                                              bool lowerCase);

}  // namespace quilla::db
