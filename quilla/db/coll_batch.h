// CollectionBatch: a collection batch. It stages writes and deletes on one
// collection and applies them together at Commit, or drops them at
// Rollback. Its reads (Get, Exists, GetMany) see the batch's own staged work
// over the committed store.
//
// Locks: the batch takes the collection's lock shared and each touched
// document's stripe exclusively (plus one stripe per unique index value a
// write holds), at the first touch, and keeps them until Commit or Rollback.
// A lock wait ends at the batch context's deadline, else after 30 s; the
// operation that waited then fails, its failure is collected, and the batch
// can no longer commit. Reads take no lock.
//
// Errors: normalisation, lock, staged write and staged delete failures are
// collected (Errors lists them in order) as well as returned; Commit of a
// batch holding any returns exactly ErrBatchHasErrors and applies nothing
// more. Encoding failures of Set, read failures and argument errors are only
// returned.
//
// Automatic commits: with a threshold above 0 the batch applies its staged
// work to the store whenever that work holds at least threshold engine
// operations, always between two documents (a document lands together with
// its index and expiry rows), and adds the document-count change of the
// applied work to the collection's counter at once. What was applied that
// way stays applied: a batch that is later rolled back, or whose Commit is
// refused, may therefore have partly landed, and the counter reflects what
// landed.
//
// Lifecycle: the first Commit or Rollback ends the batch, whatever its
// outcome, and releases every lock (once). On an ended batch reads, writes,
// deletes and Commit fail with ErrEngineClosed and Rollback succeeds doing
// nothing.
//
// Thread-safety: safe for concurrent use by several tasks; operations on
// the staged work run one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/batch.h"
#include "quilla/condition.h"
#include "quilla/cursor.h"
#include "quilla/db/database.h"
#include "quilla/db/locks.h"
#include "quilla/document.h"
#include "quilla/kv_engine.h"
#include "quilla/set_options.h"

namespace quilla::db {

class CollectionImpl;

class CollectionBatch final : public Batch {
 public:
  CollectionBatch(platform::Ctx ctx, DatabaseImplPtr db, std::shared_ptr<CollectionImpl> coll,
                  std::unique_ptr<EngineBatch> engineBatch, int autoCommitThreshold);
  ~CollectionBatch() override;
  CollectionBatch(const CollectionBatch&) = delete;
  CollectionBatch& operator=(const CollectionBatch&) = delete;

  platform::Status Commit() override;
  platform::Status Delete(std::string_view id) override;
  std::vector<platform::Error> Errors() override;
  // Whether the document's key is present in the batch's view (no expiry
  // test, no decoding).
  platform::Result<bool> Exists(std::string_view id) override;
  platform::Result<DocumentPtr> Get(std::string_view id, const ConditionGroupPtr& cond) override;
  platform::Status GetAndDecode(std::string_view id, Any* target,
                                const ConditionGroupPtr& cond) override;
  platform::Result<std::string> GetJSON(std::string_view id,
                                        const ConditionGroupPtr& cond) override;
  platform::Result<CursorPtr> GetMany(GetByCond by,
                                      const std::vector<std::string>& values) override;
  platform::Result<CursorPtr> GetManyEx(GetByCond by, int64_t skip, int64_t limit,
                                        const std::vector<std::string>& values) override;
  platform::Result<std::string> Insert(const Any& doc) override;
  platform::Result<std::string> InsertJSON(std::string_view json) override;
  platform::Status Rollback() override;
  platform::Result<std::string> Set(const SetOptionsPtr& opts, const Any& doc) override;
  platform::Result<std::string> SetJSON(const SetOptionsPtr& opts, std::string_view json) override;
  platform::Result<std::string> Update(const Any& doc) override;
  platform::Result<std::string> UpdateJSON(std::string_view json) override;
  platform::Result<std::string> Upsert(const Any& doc) override;
  platform::Result<std::string> UpsertJSON(std::string_view json) override;

  // The id used in this batch's log entries.
  const std::string& getID() const { return batchPrivateID_; }

 private:
  struct DocsAndIDs {
    std::vector<DocumentPtr> docs;
    std::vector<std::string> ids;
  };
  class CountingBatch;

  platform::Error addError(platform::Error err);
  bool hasErrors();
  // Takes the locks still missing for ids (collection shared, new stripes
  // exclusive, ascending); returns the wait context's error unchanged.
  platform::Status acquireDocuments(const std::vector<std::string>& ids);
  void releaseLocks();
  bool ended() const { return ended_.load(); }
  // The JSON with a usable "_id", and that id.
  platform::Result<std::pair<std::string, std::string>> normalizeSetJSON(std::string_view json,
                                                                         const SetOptionsPtr& opts);
  // Applies the staged work when it reached the threshold; stageMu_ held.
  platform::Status maybeAutoCommit();
  platform::Result<DocumentImplPtr> getLocked(std::string_view id);
  platform::Result<DocsAndIDs> getManyByIDs(int64_t skip, int64_t limit,
                                            const std::vector<std::string>& ids);
  platform::Result<DocsAndIDs> getManyByPrefixes(int64_t skip, int64_t limit,
                                                 const std::vector<std::string>& prefixes,
                                                 bool reverse);
  platform::Result<DocsAndIDs> getManyByRange(int64_t skip, int64_t limit, std::string_view low,
                                              std::string_view high, bool reverse);
  platform::Result<CursorPtr> getMany(std::string_view fn, GetByCond by, int64_t skip,
                                      int64_t limit, const std::vector<std::string>& values);
  logweave::LogEntry log(logweave::Severity level, std::string_view fn) const;

  platform::Ctx ctx_;
  std::string batchPrivateID_;
  DatabaseImplPtr db_;
  std::shared_ptr<CollectionImpl> coll_;
  std::string name_;
  int autoCommitThreshold_;

  // The staged work: the engine batch (replaced after each automatic
  // commit), how many engine operations it holds, and the net change of the
  // document count it carries.
  std::mutex stageMu_;
  std::unique_ptr<CountingBatch> engineBatch_;
  std::atomic<int64_t> setCounter_{0};
  platform::Error stickyErr_;  // a failed automatic commit

  std::shared_mutex mu_;  // guards batchErrors_
  std::vector<platform::Error> batchErrors_;

  std::mutex lockMu_;  // guards lockHandle_, ownedColls_, ownedStripes_
  std::unique_ptr<LockHandle> lockHandle_;
  std::set<std::string> ownedColls_;
  std::set<uint32_t> ownedStripes_;
  std::once_flag releaseOnce_;
  std::atomic<bool> ended_{false};
};

// A new batch on coll: ErrEngineClosed on a closed engine; otherwise an open
// batch whose automatic commits follow autoCommitThreshold (0 or less:
// none). A null ctx is a background context that never ends.
platform::Result<std::unique_ptr<Batch>> newCollBatch(const platform::Ctx& ctx, DatabaseImplPtr db,
                                                      std::shared_ptr<CollectionImpl> coll,
                                                      int autoCommitThreshold);

}  // namespace quilla::db
