// The remote collection handle (Collection over the wire): documents, counts,
// multi-gets, deletes, indices, queries and scrollers, each one call (or one
// stream) of the core service on a connection the client core chooses:
// writes go to the leader, reads follow the read-consistency level.
//
// Failures come back as database error records so that callers compare the
// same sentinels as against the embedded engine: Set maps NotFound and
// AlreadyExists to the update/insert sentinels, Get and Exists map NotFound
// to "document not found"; other failures are wrapped with a context text
// (a database error record passes through unchanged).
//
// Bulk writes are split to stay within the server's limits: SetMany sends at
// most 10,000 documents per stream, DeleteMany at most 50,000 ids per call.
// Outside a transaction each part is stored by the server on its own; a
// failure of one part leaves the earlier parts stored and is reported.
//
// After a successful Drop on this handle every operation but Name, DBName,
// Find and Drop fails with "collection was dropped" without a call.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "quilla/interfaces.h"
#include "quillasrv/client/client_core.h"
#include "quillasrv/client/remote_database.h"

namespace quillasrv::client {

inline constexpr size_t kSetManyChunk = 10000;
inline constexpr size_t kDeleteManyChunk = 50000;

class RemoteCollection final : public quilla::Collection,
                               public std::enable_shared_from_this<RemoteCollection> {
 public:
  RemoteCollection(std::shared_ptr<RemoteDatabase> db, std::string name);

  // TransactionalCollection
  Result<int64_t> Count(const Ctx& ctx, quilla::CountMode mode) override;
  Result<quilla::CountBoundedResult> CountBounded(const Ctx& ctx, int64_t skip,
                                                  int64_t limit) override;
  std::string DBName() const override { return dbName_; }
  Status Delete(const Ctx& ctx, std::string_view id) override;
  Status DeleteMany(const Ctx& ctx, const std::vector<std::string>& ids) override;
  Result<bool> Exists(const Ctx& ctx, std::string_view id) override;
  Result<quilla::DocumentPtr> Get(const Ctx& ctx, std::string_view id,
                                  const quilla::ConditionGroupPtr& cond) override;
  Status GetAndDecode(const Ctx& ctx, std::string_view id, quilla::Any* target,
                      const quilla::ConditionGroupPtr& cond) override;
  Result<std::string> GetJSON(const Ctx& ctx, std::string_view id,
                              const quilla::ConditionGroupPtr& cond) override;
  Result<quilla::CursorPtr> GetMany(const Ctx& ctx, quilla::GetByCond by,
                                    const std::vector<std::string>& values) override;
  Result<quilla::CursorPtr> GetManyEx(const Ctx& ctx, quilla::GetByCond by, int64_t skip,
                                      int64_t limit,
                                      const std::vector<std::string>& values) override;
  Result<std::string> Insert(const Ctx& ctx, const quilla::Any& doc) override;
  Result<std::string> InsertJSON(const Ctx& ctx, std::string_view json) override;
  Result<std::vector<std::string>> InsertMany(const Ctx& ctx,
                                              const std::vector<quilla::Any>& docs) override;
  Result<std::vector<std::string>> InsertManyJSON(const Ctx& ctx,
                                                  const std::vector<std::string>& docs) override;
  std::string Name() const override { return name_; }
  Result<std::string> Set(const Ctx& ctx, const quilla::SetOptionsPtr& opts,
                          const quilla::Any& doc) override;
  Result<std::string> SetJSON(const Ctx& ctx, const quilla::SetOptionsPtr& opts,
                              std::string_view json) override;
  Result<std::vector<std::string>> SetMany(const Ctx& ctx, const quilla::SetOptionsPtr& opts,
                                           const std::vector<quilla::Any>& docs) override;
  Result<std::vector<std::string>> SetManyJSON(const Ctx& ctx, const quilla::SetOptionsPtr& opts,
                                               const std::vector<std::string>& docs) override;
  Result<std::string> Update(const Ctx& ctx, const quilla::Any& doc) override;
  Result<std::string> UpdateJSON(const Ctx& ctx, std::string_view json) override;
  Result<std::vector<std::string>> UpdateMany(const Ctx& ctx,
                                              const std::vector<quilla::Any>& docs) override;
  Result<std::vector<std::string>> UpdateManyJSON(const Ctx& ctx,
                                                  const std::vector<std::string>& docs) override;
  Result<std::string> Upsert(const Ctx& ctx, const quilla::Any& doc) override;
  Result<std::string> UpsertJSON(const Ctx& ctx, std::string_view json) override;
  Result<std::vector<std::string>> UpsertMany(const Ctx& ctx,
                                              const std::vector<quilla::Any>& docs) override;
  Result<std::vector<std::string>> UpsertManyJSON(const Ctx& ctx,
                                                  const std::vector<std::string>& docs) override;

  // Collection
  Result<std::unique_ptr<quilla::Batch>> Batch(const Ctx& ctx, int autoCommitThreshold) override;
  Status Drop(const Ctx& ctx) override;
  Status DropAllIndices(const Ctx& ctx) override;
  Status DropIndex(const Ctx& ctx, std::string_view name) override;
  Result<std::map<std::string, bool>> EnsureIndices(
      const std::vector<quilla::IndexDescription>& indices) override;
  std::unique_ptr<quilla::QueryBuilder> Find() override;
  bool HasIndex(std::string_view name) override;
  Result<std::vector<quilla::IndexStatus>> IndexStatuses() override;
  std::vector<quilla::IndexDescription> ListAllIndices() override;
  Status RebuildIndices(const Ctx& ctx, quilla::Duration pause) override;
  Result<std::unique_ptr<quilla::Scroller>> Scroll(const Ctx& ctx) override;
  Result<std::unique_ptr<quilla::Scroller>> ScrollRange(const Ctx& ctx, std::string_view lowID,
                                                        std::string_view highID) override;

  // Always fails without a call: the server offers no prefix delete.
  Result<int64_t> DeletePrefix(const Ctx& ctx, std::string_view prefix);

  const std::shared_ptr<ClientCore>& Core() const { return core_; }
  // Runs one call body through the client core's retry loop.
  Status ExecuteOnConnection(const Ctx& ctx, const NodeConnPtr& nc, CallKind kind,
                             const CallBody& body);
  bool Dropped() const { return dropped_.load(); }

 private:
  Result<NodeConnPtr> ConnectionForWrite();
  Result<NodeConnPtr> ConnectionForRead();
  Result<std::vector<std::string>> SetManyEncoded(const Ctx& ctx, const quilla::SetOptionsPtr& opts,
                                                  const std::vector<std::string>& docs,
                                                  const char* failText);

  std::shared_ptr<RemoteDatabase> db_;
  std::shared_ptr<ClientCore> core_;
  std::string name_;
  std::string dbName_;
  std::atomic<bool> dropped_{false};
};

// The failure of an operation on a dropped handle.
platform::Error CollectionDroppedError();

// Wire conversions shared by the client's files.
v6::SetOptions ToWireOptions(const quilla::SetOptionsPtr& opts);

}  // namespace quillasrv::client
