// SingleIndex: a single-field index ("general", "unique" or "text"). One
// key-only row per (encoded value, document id):
//   "ix" 0x1F coll 0x1F field 0x1F <encodeIndexValue(value)> 0x1F <id>
// The prefix is made from the field, not the name, so two single-field
// indices of one collection on one field share their rows. A list value gets
// one row per distinct element ([] gets 0x00 "[]"); null or absent gets
// 0x00 "NULL". A "text" index lower-cases texts, in rows and in lookups.
//
// Metadata row: "im" 0x1F coll 0x1F name 0x1F field ->
//   {"name":..,"collection":..,"field":..,"index_type":N}
//
// Document ids never hold 0x1F (the write path refuses them), while a text
// value may; the id of an entry is therefore taken after the key's last
// 0x1F, and equality lookups skip rows of longer values that merely begin
// with the looked-up value and a separator.
//
// Thread-safety: safe for concurrent use (no state beyond the rows); writes
// for one document are ordered by the write path's document locks. Every
// engine call runs with a background context.
#pragma once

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

class SingleIndex final : public Index, public IndexKeySpace {
 public:
  // The record as loaded or made; writes nothing.
  SingleIndex(std::shared_ptr<Engine> engine, std::string id, std::string name,
              std::string collection, std::string field, IndexType type);

  // --- Index ---
  platform::Status Add(std::string_view id, const Any& value) override;
  platform::Status AddWithBatch(std::string_view id, const Any& value, EngineBatch& batch) override;
  platform::Status Clear() override;
  platform::Status ClearWithBatch(EngineBatch& batch) override;
  std::string Collection() const override { return collection_; }
  platform::Result<std::vector<std::string>> Exists(int limit) override;
  Any ExtractValue(const FieldMap& fields) const override;
  std::string Field() const override { return field_; }
  platform::Result<std::vector<std::string>> Find(const Any& value, int limit) override;
  platform::Result<std::unique_ptr<IndexCursor>> FindCursor(const Any& value, int limit) override;
  platform::Result<std::vector<std::string>> FindRange(const Any& start, const Any& end,
                                                       int limit) override;
  // start is the low end, end the high end.
  platform::Result<std::unique_ptr<IndexCursor>> FindRangeCursor(const Any& start, const Any& end,
                                                                 int limit) override;
  // start is the HIGH end, end the low end.
  platform::Result<std::vector<std::string>> FindRangeReverse(const Any& start, const Any& end,
                                                              int limit) override;
  // start is the low end, end the high end, walked downwards.
  platform::Result<std::unique_ptr<IndexCursor>> FindRangeReverseCursor(const Any& start,
                                                                        const Any& end,
                                                                        int limit) override;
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

  // --- IndexKeySpace ---
  std::string entryPrefix() const override { return prefix_; }
  std::string getDocIDFromKey(std::string_view key) const override;

  // (value part, document id, found): the key split at its last 0x1F.
  struct SplitKey {
    std::string value;
    std::string id;
    bool found = false;
  };
  SplitKey splitIndexKey(std::string_view key) const;

  // The value's encoding in this index (lower-cased for a "text" index).
  platform::Result<std::string> encode(const Any& value) const;
  std::string mustEncode(const Any& value) const;
  // One key per distinct element of a list with elements, else one key.
  std::vector<std::string> entryKeysFor(const Any& value, std::string_view id) const;
  std::vector<std::string> entryKeys(std::string_view id, const FieldMap& fields) const;
  // The metadata row's JSON text.
  platform::Result<std::string> metadataJSON() const;

  // Range builders over this index's entries.
  platform::Result<KeyRange> keyRangeFor(const ScanBound& lower, const ScanBound& upper,
                                         bool includeNulls) const;
  platform::Result<KeyRange> equalityRange(const Any& value) const;
  platform::Result<KeyRange> prefixRange(std::string_view text) const;
  KeyRange fullRange(bool includeNulls) const;
  // A cursor over a range of this index's entries (the planner's way in).
  std::unique_ptr<IndexCursorImpl> cursorOver(const KeyRange& r, bool reverse, int totalLimit,
                                              std::string afterKey = {}) const;

 private:
  bool lowerCase() const { return type_ == IndexType::Text; }
  // The ids of the rows under valuePrefix (prefix + enc + 0x1F), distinct,
  // walked through the batch first when given.
  platform::Result<std::vector<std::string>> findEqual(const std::string& valuePrefix, int limit,
                                                       EngineBatch* batch) const;
  platform::Result<std::vector<std::string>> collectWindow(const KeyRange& r, int limit,
                                                           bool reverse,
                                                           std::string_view iterMsg) const;
  platform::Status ownBatch(const std::vector<std::string>& puts,
                            const std::vector<std::string>& deletes, std::string_view createMsg,
                            std::string_view deleteMsg, std::string_view putMsg,
                            std::string_view commitMsg);

  std::shared_ptr<Engine> engine_;
  std::string id_;
  std::string name_;
  std::string collection_;
  std::string field_;
  IndexType type_;
  std::string prefix_;
};

// "ix" 0x1F coll 0x1F field 0x1F.
std::string singleEntryPrefix(std::string_view collection, std::string_view field);

// Creates a single-field index and saves its metadata row at once.
platform::Result<std::shared_ptr<SingleIndex>> newIndex(std::shared_ptr<Engine> engine,
                                                        std::string_view collection,
                                                        std::string_view name,
                                                        std::string_view field, IndexType type);

// The value at a dotted field path of a field map: each part but the last
// must name an object; null when anything is missing. List elements are
// never entered.
Any fieldValue(const FieldMap& fields, std::string_view path);

}  // namespace quilla::db
