// VirtualIdIndex: the "_id" index of a collection, served from the document
// rows "d" 0x1F coll 0x1F id themselves (already sorted by id); it stores
// nothing and its writes do nothing. A value is turned into an id by its
// default printed form: texts as they are, integers in decimal, floats in
// their shortest form with an exponent below 1e-4 and from 1e6 ("1e+06").
// Existence is that of the row: an expired document still stored counts.
//
// Thread-safety: the index holds no mutable state; a cursor belongs to one
// task at a time and holds no store iterator between calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/db/index_range.h"
#include "quilla/index.h"
#include "quilla/kv_engine.h"

namespace quilla::db {

class VirtualIdIndex final : public Index {
 public:
  VirtualIdIndex(std::shared_ptr<Engine> engine, std::string collection);

  platform::Status Add(std::string_view, const Any&) override { return platform::Ok(); }
  platform::Status AddWithBatch(std::string_view, const Any&, EngineBatch&) override {
    return platform::Ok();
  }
  platform::Status Clear() override { return platform::Ok(); }
  platform::Status ClearWithBatch(EngineBatch&) override { return platform::Ok(); }
  std::string Collection() const override { return collection_; }
  // Every document id of the collection, up to limit.
  platform::Result<std::vector<std::string>> Exists(int limit) override;
  Any ExtractValue(const FieldMap& fields) const override;
  std::string Field() const override { return "_id"; }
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
  // start is the low end, end the high end, walked from end downwards.
  platform::Result<std::unique_ptr<IndexCursor>> FindRangeReverseCursor(const Any& start,
                                                                        const Any& end,
                                                                        int limit) override;
  platform::Result<std::vector<std::string>> FindWithBatch(const Any& value, int limit,
                                                           EngineBatch&) override {
    return Find(value, limit);
  }
  std::string ID() const override { return "virtual_id_" + collection_; }
  bool IsUnique() const override { return true; }
  std::string Name() const override { return "_id"; }
  // Always empty.
  platform::Result<std::vector<std::string>> NotExists(int) override {
    return std::vector<std::string>{};
  }
  platform::Status Remove(std::string_view, const Any&) override { return platform::Ok(); }
  platform::Status RemoveWithBatch(std::string_view, const Any&, EngineBatch&) override {
    return platform::Ok();
  }
  platform::Result<std::map<std::string, Any>> Stats() override;
  IndexType Type() const override { return IndexType::Unique; }
  platform::Status Update(std::string_view, const Any&, const Any&) override {
    return platform::Ok();
  }
  platform::Status UpdateWithBatch(std::string_view, const Any&, const Any&,
                                   EngineBatch&) override {
    return platform::Ok();
  }

  // "d" 0x1F coll 0x1F.
  const std::string& base() const { return base_; }
  // The document-key range for id bounds (the planner's way in).
  KeyRange docKeyRange(const ScanBound& lower, const ScanBound& upper) const;
  // A key cursor over a document-key range (prefix: base; ids by
  // extractDocIDFromKey).
  std::unique_ptr<IndexCursorImpl> cursorOver(const KeyRange& r, bool reverse, int totalLimit,
                                              std::string afterKey = {}) const;

 private:
  platform::Result<std::vector<std::string>> walk(const std::string& lower,
                                                  const std::string& upper, bool reverse, int limit,
                                                  std::string_view msg) const;

  std::shared_ptr<Engine> engine_;
  std::string collection_;
  std::string base_;
};

// The id a value looks up.
std::string idText(const Any& value);
// The document id of a document key: everything after its second 0x1F.
std::string extractDocIDFromKey(std::string_view key);

}  // namespace quilla::db
