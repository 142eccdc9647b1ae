// Collections: the operations a collection offers inside a transaction,
// and the full collection handle.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/batch.h"
#include "quilla/condition.h"
#include "quilla/cursor.h"
#include "quilla/document.h"
#include "quilla/enums.h"
#include "quilla/index.h"
#include "quilla/query_builder.h"
#include "quilla/records.h"
#include "quilla/scroller.h"
#include "quilla/set_options.h"

namespace quilla {

// The operations a collection offers inside a transaction; Collection adds
// the rest. Texts of ids in GetMany: ids, id prefixes, or exactly two range
// bounds, as the selector says.
class TransactionalCollection {
 public:
  virtual ~TransactionalCollection() = default;
  virtual platform::Result<int64_t> Count(const platform::Ctx& ctx, CountMode mode) = 0;
  virtual platform::Result<CountBoundedResult> CountBounded(const platform::Ctx& ctx, int64_t skip,
                                                            int64_t limit) = 0;
  virtual std::string DBName() const = 0;
  virtual platform::Status Delete(const platform::Ctx& ctx, std::string_view id) = 0;
  virtual platform::Status DeleteMany(const platform::Ctx& ctx,
                                      const std::vector<std::string>& ids) = 0;
  virtual platform::Result<bool> Exists(const platform::Ctx& ctx, std::string_view id) = 0;
  // The document, optionally only if it matches cond (null: no condition).
  virtual platform::Result<DocumentPtr> Get(const platform::Ctx& ctx, std::string_view id,
                                            const ConditionGroupPtr& cond) = 0;
  virtual platform::Status GetAndDecode(const platform::Ctx& ctx, std::string_view id, Any* target,
                                        const ConditionGroupPtr& cond) = 0;
  virtual platform::Result<std::string> GetJSON(const platform::Ctx& ctx, std::string_view id,
                                                const ConditionGroupPtr& cond) = 0;
  virtual platform::Result<CursorPtr> GetMany(const platform::Ctx& ctx, GetByCond by,
                                              const std::vector<std::string>& values) = 0;
  virtual platform::Result<CursorPtr> GetManyEx(const platform::Ctx& ctx, GetByCond by,
                                                int64_t skip, int64_t limit,
                                                const std::vector<std::string>& values) = 0;
  virtual platform::Result<std::string> Insert(const platform::Ctx& ctx, const Any& doc) = 0;
  virtual platform::Result<std::string> InsertJSON(const platform::Ctx& ctx,
                                                   std::string_view json) = 0;
  virtual platform::Result<std::vector<std::string>> InsertMany(const platform::Ctx& ctx,
                                                                const std::vector<Any>& docs) = 0;
  virtual platform::Result<std::vector<std::string>> InsertManyJSON(
      const platform::Ctx& ctx, const std::vector<std::string>& docs) = 0;
  virtual std::string Name() const = 0;
  virtual platform::Result<std::string> Set(const platform::Ctx& ctx, const SetOptionsPtr& opts,
                                            const Any& doc) = 0;
  virtual platform::Result<std::string> SetJSON(const platform::Ctx& ctx, const SetOptionsPtr& opts,
                                                std::string_view json) = 0;
  virtual platform::Result<std::vector<std::string>> SetMany(const platform::Ctx& ctx,
                                                             const SetOptionsPtr& opts,
                                                             const std::vector<Any>& docs) = 0;
  virtual platform::Result<std::vector<std::string>> SetManyJSON(
      const platform::Ctx& ctx, const SetOptionsPtr& opts,
      const std::vector<std::string>& docs) = 0;
  virtual platform::Result<std::string> Update(const platform::Ctx& ctx, const Any& doc) = 0;
  virtual platform::Result<std::string> UpdateJSON(const platform::Ctx& ctx,
                                                   std::string_view json) = 0;
  virtual platform::Result<std::vector<std::string>> UpdateMany(const platform::Ctx& ctx,
                                                                const std::vector<Any>& docs) = 0;
  virtual platform::Result<std::vector<std::string>> UpdateManyJSON(
      const platform::Ctx& ctx, const std::vector<std::string>& docs) = 0;
  virtual platform::Result<std::string> Upsert(const platform::Ctx& ctx, const Any& doc) = 0;
  virtual platform::Result<std::string> UpsertJSON(const platform::Ctx& ctx,
                                                   std::string_view json) = 0;
  virtual platform::Result<std::vector<std::string>> UpsertMany(const platform::Ctx& ctx,
                                                                const std::vector<Any>& docs) = 0;
  virtual platform::Result<std::vector<std::string>> UpsertManyJSON(
      const platform::Ctx& ctx, const std::vector<std::string>& docs) = 0;
};

class Collection : public TransactionalCollection {
 public:
  virtual platform::Result<std::unique_ptr<::quilla::Batch>> Batch(const platform::Ctx& ctx,
                                                                   int autoCommitThreshold) = 0;
  virtual platform::Status Drop(const platform::Ctx& ctx) = 0;
  virtual platform::Status DropAllIndices(const platform::Ctx& ctx) = 0;
  virtual platform::Status DropIndex(const platform::Ctx& ctx, std::string_view name) = 0;
  // Index name -> whether it was newly created.
  virtual platform::Result<std::map<std::string, bool>> EnsureIndices(
      const std::vector<IndexDescription>& indices) = 0;
  virtual std::unique_ptr<QueryBuilder> Find() = 0;
  virtual bool HasIndex(std::string_view name) = 0;
  virtual platform::Result<std::vector<IndexStatus>> IndexStatuses() = 0;
  virtual std::vector<IndexDescription> ListAllIndices() = 0;
  virtual platform::Status RebuildIndices(const platform::Ctx& ctx, Duration pause) = 0;
  virtual platform::Result<std::unique_ptr<Scroller>> Scroll(const platform::Ctx& ctx) = 0;
  virtual platform::Result<std::unique_ptr<Scroller>> ScrollRange(const platform::Ctx& ctx,
                                                                  std::string_view lowID,
                                                                  std::string_view highID) = 0;
};

class CollectionEx : public Collection {
 public:
  // The collection's index container; null when there is none.
  virtual std::shared_ptr<Indices> GetAllIndices() = 0;
  virtual std::pair<IndexPtr, bool> GetIndex(std::string_view name) = 0;
};

}  // namespace quilla
