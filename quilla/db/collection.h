// CollectionImpl: the handle through which callers work on one named collection
// of an open database. It holds no documents and no cache: each operation
// checks the engine, encodes objects, picks the write mode and hands over to
// the database core (reads and counts, single and many writes, deletes in a
// transaction of their own, the drop).
//
// Batches, scrollers and the index operations are defined in
// collection_ops.cpp (see coll_batch.h and scroller.h for their contracts).
// Find returns the collection's finder (finder.h).
//
// Handles are cheap; the database makes a new one on every Collection call
// and several handles of one collection behave alike.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/batch.h"
#include "quilla/collection.h"
#include "quilla/condition.h"
#include "quilla/cursor.h"
#include "quilla/db/database.h"
#include "quilla/document.h"
#include "quilla/index.h"
#include "quilla/query_builder.h"
#include "quilla/scroller.h"
#include "quilla/set_options.h"

namespace quilla::db {

class CollectionImpl final : public CollectionEx,
                             public std::enable_shared_from_this<CollectionImpl> {
 public:
  CollectionImpl(DatabaseImplPtr db, std::string name);

  // --- TransactionalCollection ---
  platform::Result<int64_t> Count(const platform::Ctx& ctx, CountMode mode) override;
  platform::Result<CountBoundedResult> CountBounded(const platform::Ctx& ctx, int64_t skip,
                                                    int64_t limit) override;
  std::string DBName() const override { return dbName_; }
  platform::Status Delete(const platform::Ctx& ctx, std::string_view id) override;
  platform::Status DeleteMany(const platform::Ctx& ctx,
                              const std::vector<std::string>& ids) override;
  platform::Result<bool> Exists(const platform::Ctx& ctx, std::string_view id) override;
  platform::Result<DocumentPtr> Get(const platform::Ctx& ctx, std::string_view id,
                                    const ConditionGroupPtr& cond) override;
  platform::Status GetAndDecode(const platform::Ctx& ctx, std::string_view id, Any* target,
                                const ConditionGroupPtr& cond) override;
  platform::Result<std::string> GetJSON(const platform::Ctx& ctx, std::string_view id,
                                        const ConditionGroupPtr& cond) override;
  platform::Result<CursorPtr> GetMany(const platform::Ctx& ctx, GetByCond by,
                                      const std::vector<std::string>& values) override;
  platform::Result<CursorPtr> GetManyEx(const platform::Ctx& ctx, GetByCond by, int64_t skip,
                                        int64_t limit,
                                        const std::vector<std::string>& values) override;
  platform::Result<std::string> Insert(const platform::Ctx& ctx, const Any& doc) override;
  platform::Result<std::string> InsertJSON(const platform::Ctx& ctx,
                                           std::string_view json) override;
  platform::Result<std::vector<std::string>> InsertMany(const platform::Ctx& ctx,
                                                        const std::vector<Any>& docs) override;
  platform::Result<std::vector<std::string>> InsertManyJSON(
      const platform::Ctx& ctx, const std::vector<std::string>& docs) override;
  std::string Name() const override { return name_; }
  platform::Result<std::string> Set(const platform::Ctx& ctx, const SetOptionsPtr& opts,
                                    const Any& doc) override;
  platform::Result<std::string> SetJSON(const platform::Ctx& ctx, const SetOptionsPtr& opts,
                                        std::string_view json) override;
  platform::Result<std::vector<std::string>> SetMany(const platform::Ctx& ctx,
                                                     const SetOptionsPtr& opts,
                                                     const std::vector<Any>& docs) override;
  platform::Result<std::vector<std::string>> SetManyJSON(
      const platform::Ctx& ctx, const SetOptionsPtr& opts,
      const std::vector<std::string>& docs) override;
  platform::Result<std::string> Update(const platform::Ctx& ctx, const Any& doc) override;
  platform::Result<std::string> UpdateJSON(const platform::Ctx& ctx,
                                           std::string_view json) override;
  platform::Result<std::vector<std::string>> UpdateMany(const platform::Ctx& ctx,
                                                        const std::vector<Any>& docs) override;
  platform::Result<std::vector<std::string>> UpdateManyJSON(
      const platform::Ctx& ctx, const std::vector<std::string>& docs) override;
  platform::Result<std::string> Upsert(const platform::Ctx& ctx, const Any& doc) override;
  platform::Result<std::string> UpsertJSON(const platform::Ctx& ctx,
                                           std::string_view json) override;
  platform::Result<std::vector<std::string>> UpsertMany(const platform::Ctx& ctx,
                                                        const std::vector<Any>& docs) override;
  platform::Result<std::vector<std::string>> UpsertManyJSON(
      const platform::Ctx& ctx, const std::vector<std::string>& docs) override;

  // --- Collection ---
  // A batch holding its locks until Commit or Rollback; with a threshold
  // above 0 it applies its staged work as it goes, so a batch that is rolled
  // back, or whose Commit is refused, may have partly landed (coll_batch.h).
  platform::Result<std::unique_ptr<::quilla::Batch>> Batch(const platform::Ctx& ctx,
                                                           int autoCommitThreshold) override;
  platform::Status Drop(const platform::Ctx& ctx) override;
  platform::Status DropAllIndices(const platform::Ctx& ctx) override;
  platform::Status DropIndex(const platform::Ctx& ctx, std::string_view name) override;
  platform::Result<std::map<std::string, bool>> EnsureIndices(
      const std::vector<IndexDescription>& indices) override;
  std::unique_ptr<QueryBuilder> Find() override;
  bool HasIndex(std::string_view name) override;
  platform::Result<std::vector<IndexStatus>> IndexStatuses() override;
  std::vector<IndexDescription> ListAllIndices() override;
  platform::Status RebuildIndices(const platform::Ctx& ctx, Duration pause) override;
  platform::Result<std::unique_ptr<Scroller>> Scroll(const platform::Ctx& ctx) override;
  platform::Result<std::unique_ptr<Scroller>> ScrollRange(const platform::Ctx& ctx,
                                                          std::string_view lowID,
                                                          std::string_view highID) override;

  // --- CollectionEx ---
  std::shared_ptr<Indices> GetAllIndices() override;
  std::pair<IndexPtr, bool> GetIndex(std::string_view name) override;

  const DatabaseImplPtr& db() const { return db_; }

 private:
  platform::Result<std::vector<std::string>> encodeAll(const std::vector<Any>& docs,
                                                       std::string_view fn);
  platform::Status closedCheck(std::string_view fn);
  platform::Status deleteInTransaction(const platform::Ctx& ctx,
                                       const std::vector<std::string>& ids, bool many);

  DatabaseImplPtr db_;
  std::string name_;
  std::string dbName_;
};

// A handle of the collection; on first use of the name writes its metadata
// row ("c" 0x1F name) and starts its counter at 0. Refuses names holding the
// key separator bytes.
platform::Result<std::shared_ptr<CollectionImpl>> newCollection(DatabaseImplPtr db,
                                                                std::string_view name);

}  // namespace quilla::db
