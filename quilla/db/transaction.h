// Transactions: a run of collection reads and writes with one consistent
// view and one atomic commit.
//
// A transaction (TxContext) holds
// - a snapshot of the store taken at start: reads, counts and range reads
//   see it plus the transaction's own staged writes and deletions;
// - one engine batch without automatic commit, wrapped in the staged view
//   TxEngineBatch that also records every staged write (writeSet) and
//   deletion (deletedSet), so the transaction reads its own writes;
// - the locks of everything it touched (collections shared, document stripes
//   exclusive), taken as it goes and held to its end;
// - per-collection counter deltas, applied after the batch commits.
//
// A lock wait ends with the caller's deadline, else the transaction
// context's deadline, else after 30 s; a wait that ends rolls the whole
// transaction back (later calls report "transaction already closed").
// Nothing is validated at commit: insert and update decide against the
// staged state and otherwise the live store, under the document's lock.
// Index and expiry rows are likewise read live through the staged view, so
// that a uniqueness check made under the locks sees every committed holder.
//
// Thread-safety: one transaction serves one call at a time; mu_ keeps its
// staged state consistent but callers issue its calls one after another and
// end it only after its other calls have returned.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/collection.h"
#include "quilla/condition.h"
#include "quilla/db/database.h"
#include "quilla/db/locks.h"
#include "quilla/kv_engine.h"
#include "quilla/transaction.h"

namespace quilla::db {

class TxContext;

// What a replicating server takes instead of a commit: copies of every
// staged write and deletion and of the counter deltas.
struct StagedMutationSet {
  std::map<std::string, std::string> writes;
  std::vector<std::string> deletes;
  std::map<std::string, int64_t> counterDeltas;
};

// The one-method view through which the database server reads a
// transaction's staged mutations.
class TransactionMutationSource {
 public:
  virtual ~TransactionMutationSource() = default;
  virtual platform::Result<StagedMutationSet> StagedMutations() = 0;
};

// The staged engine view: the engine batch interface over the transaction's
// batch, keeping its own copy of every staged key so that reads and walks
// inside the transaction see them. Commit and Rollback pass straight to the
// inner batch (the transaction ends its batch itself).
class TxEngineBatch final : public EngineBatch {
 public:
  explicit TxEngineBatch(TxContext* tx) : tx_(tx) {}

  platform::Status Commit(const platform::Ctx& ctx) override;
  platform::Status Delete(std::string_view key) override;
  platform::Result<bool> Exists(const platform::Ctx& ctx, std::string_view key) override;
  platform::Result<std::string> Get(const platform::Ctx& ctx, std::string_view key) override;
  // Ascending when start <= end, else descending over [end, start); the whole
  // range (document rows from the snapshot, other rows from the live store,
  // merged with the staged sets) is gathered and sorted
  // before the first visit, and fn runs without the transaction's mutex.
  platform::Status Iterate(const platform::Ctx& ctx, std::string_view start, std::string_view end,
                           const KVCallback& fn) override;
  platform::Status Put(std::string_view key, std::string_view value) override;
  platform::Status Rollback() override;

 private:
  TxContext* tx_;
};

class TxContext : public std::enable_shared_from_this<TxContext> {
 public:
  ~TxContext();
  TxContext(const TxContext&) = delete;
  TxContext& operator=(const TxContext&) = delete;

  const std::string& id() const { return id_; }
  DatabaseImpl& db() { return *db_; }
  const platform::Ctx& ctx() const { return ctx_; }
  TxEngineBatch& stagedBatch() { return txBatch_; }

  // Transaction interface.
  platform::Result<std::shared_ptr<TransactionalCollection>> Collection(std::string_view name);
  platform::Status Commit();
  platform::Status Rollback();
  platform::Result<StagedMutationSet> StagedMutations();

  // ErrTransactionClosed once done; the error of ctx or of the transaction's
  // own context once either has ended.
  platform::Status checkOpen(const platform::Ctx& ctx);
  // Takes what the listed documents need (the collection shared on first
  // use, every new stripe exclusive, in one sorted acquisition). A wait that
  // ends rolls the transaction back: "failed to acquire transaction document
  // locks" wrapping the context's error.
  platform::Status acquireDocuments(const platform::Ctx& ctx, std::string_view coll,
                                    const std::vector<std::string>& ids);
  // The value of a key as the transaction sees it; ErrDocumentNotFound when
  // staged for deletion or absent from the snapshot.
  platform::Result<std::string> getRaw(std::string_view key);
  // getRaw for document rows; for other rows (index entries, expiry rows)
  // the staged state, then the live store.
  platform::Result<std::string> getUpkeepRaw(std::string_view key);
  struct StagedState {
    std::optional<std::string> value;  // a copy of the staged value
    bool deleted = false;
  };
  // The transaction's own state of one key (no look at done).
  StagedState stagedRaw(std::string_view key);
  // Locked, decoded, unexpired document, optionally matching cond.
  platform::Result<DocumentImplPtr> getDocument(const platform::Ctx& ctx, std::string_view coll,
                                                std::string_view id, const ConditionGroupPtr& cond);
  // ErrDocumentNotFound when absent.
  platform::Result<bool> documentExists(const platform::Ctx& ctx, std::string_view coll,
                                        std::string_view id);
  platform::Result<int64_t> countDocuments(const platform::Ctx& ctx, std::string_view coll);
  platform::Result<CountBoundedResult> countDocumentsBounded(const platform::Ctx& ctx,
                                                             std::string_view coll, int64_t skip,
                                                             int64_t limit);
  void addCounterDelta(std::string_view coll, int64_t delta);
  // Marks done and rolls back when not yet done (for failures that end the
  // transaction, and for the close of the database).
  void abort();

 private:
  friend class DatabaseImpl;
  friend class TxEngineBatch;
  TxContext() : txBatch_(this) {}

  // The context to wait for locks with, and what cancels it afterwards.
  std::pair<platform::Ctx, platform::CancelFunc> lockContext(const platform::Ctx& ctx);
  // Closes the snapshot and releases every lock; once.
  void release();

  std::string id_;
  platform::Ctx ctx_;
  DatabaseImpl* db_ = nullptr;
  std::shared_ptr<DatabaseImpl> dbHold_;
  std::unique_ptr<StoreSnapshot> snapshot_;
  std::unique_ptr<EngineBatch> batch_;
  TxEngineBatch txBatch_;
  std::unordered_map<std::string, std::string> writeSet_;
  std::unordered_set<std::string> deletedSet_;
  std::unique_ptr<LockHandle> lockHandle_;
  std::set<std::string> ownedColls_;
  std::set<uint32_t> ownedStripes_;
  std::map<std::string, int64_t> counterDelta_;
  std::mutex mu_;
  bool done_ = false;
  bool released_ = false;
};

// The transaction a context carries, or null.
std::shared_ptr<TxContext> transactionFromContext(const platform::Ctx& ctx);
// ctx carrying tx.
platform::Ctx contextWithTransaction(const platform::Ctx& ctx, std::shared_ptr<TxContext> tx);

// The public handle of a transaction (what Transact returns).
class TxHandle final : public Transaction, public TransactionMutationSource {
 public:
  explicit TxHandle(std::shared_ptr<TxContext> tx) : tx_(std::move(tx)) {}
  platform::Result<std::shared_ptr<TransactionalCollection>> Collection(
      std::string_view name) override {
    return tx_->Collection(name);
  }
  platform::Status Commit() override { return tx_->Commit(); }
  platform::Status Rollback() override { return tx_->Rollback(); }
  platform::Result<StagedMutationSet> StagedMutations() override { return tx_->StagedMutations(); }
  const std::shared_ptr<TxContext>& context() const { return tx_; }

 private:
  std::shared_ptr<TxContext> tx_;
};

}  // namespace quilla::db
