// DatabaseImpl: one open database of the document store. One folder (named by
// the lower-case hex of the database name's bytes) holds the key-value
// engine and the lock file "quilla.lock"; the database keeps the metadata
// record, the collection and document locks, the per-collection document
// counters, the index cache, and two background tasks (compaction every 24 h
// and expiry clean-up every 5 min) that Close ends.
//
// The methods are spread over source files by concern: database.cpp (open,
// options, workers, close, database-level calls), reads.cpp (gets and
// counts), writes.cpp (single-document writes, deletes, collection drop),
// ttl.cpp (expiry rows and clean-up), transaction.cpp (transactions).
//
// Thread-safety: safe for concurrent use. Writers serialise through the lock
// hub (collection locks shared, document stripes exclusive); reads and
// counts take no lock. After Close every call that reaches the engine fails
// with ErrEngineClosed (IsEmpty answers false, Compact succeeds).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kitbag/keyring.h"
#include "logweave/logger.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/atomic_modifier.h"
#include "quilla/collection.h"
#include "quilla/condition.h"
#include "quilla/cursor.h"
#include "quilla/database.h"
#include "quilla/db/condition_eval.h"
#include "quilla/db/counters.h"
#include "quilla/db/index_cache.h"
#include "quilla/db/index_mgmt.h"
#include "quilla/db/locks.h"
#include "quilla/db/periodic_task.h"
#include "quilla/document.h"
#include "quilla/engine/options.h"
#include "quilla/envelope.h"
#include "quilla/ids.h"
#include "quilla/kv_engine.h"
#include "quilla/set_options.h"
#include "quilla/transaction.h"

namespace quilla::db {

class TxContext;
class CollectionImpl;

inline constexpr std::string_view kQuillaVersion = "6.14.0";
inline constexpr std::string_view kMinDataLayoutVersion = "6.0.0";
inline constexpr std::string_view kLockFileName = "quilla.lock";

// The database options; Option functions change one record, applied in
// order over the defaults.
struct Options {
  std::shared_ptr<logweave::Logger> logger;  // mandatory
  bool failSetOnMissingID = false;
  bool strictResultLimits = false;
  Duration openLockTimeout = std::chrono::seconds(10);   // 0: 5 s
  Duration compactionInterval = std::chrono::hours(24);  // <= 0: no task
  Duration cleanupInterval = std::chrono::minutes(5);    // <= 0: no task
  int documentLockStripes = 16384;                       // not a power of two: 16384
  int64_t resultSetDefaultLimit = 1000;                  // < 1: 20000
  int64_t resultSetHardLimit = 10000;                    // < 1: 100000
  int64_t finderBatchSize = 10000;                       // < 1: 20000
  std::vector<engine::Option> engineOptions;
  bool readOnly = false;
  bool fixMeta = false;
  UIDGenerator uidGenerator = UID;
  uint32_t dirMode = 0;   // 0: 0755
  uint32_t fileMode = 0;  // 0: 0666
  int fullTextBuildBatch = 0;
  Duration fullTextBuildPace{0};
  int fullTextMaxExpansions = 0;
  int fullTextMaxFuzzyTerms = 0;
  // Kept so that transactions can open the sealed values their snapshot
  // hands out (the engine seals under SHA-256 of this passphrase).
  std::string encryptionPassphrase;
};

using Option = std::function<void(Options&)>;

Option WithLogger(std::shared_ptr<logweave::Logger> logger);
Option WithEncryption(std::string passphrase);
Option WithOpenLockTimeout(Duration d);
Option WithCompactionInterval(Duration d);
Option WithResultSetDefaultLimit(int64_t n);
Option WithResultSetHardLimit(int64_t n);
Option WithFinderBatchSize(int64_t n);
Option WithUIDGenerator(UIDGenerator gen);
Option WithFileModes(uint32_t dirMode, uint32_t fileMode);
Option WithEngineMaxOpenFiles(int n);
Option WithEngineL0CacheSize(int64_t bytes);
Option WithEngineDocumentCacheSize(int entries);
Option WithEngineCachedValMaxSize(int bytes);
Option WithEngineEncryptionCacheSize(int entries);
Option WithEngineAsyncDocCacheInBatch(bool on);
Option WithEngineReadOnly(bool on);
Option WithEngineSyncWrites(bool on);
Option WithEngineMemTableSize(uint64_t bytes);
Option WithEngineL0StopWritesThreshold(int files);
Option WithEngineL0CompactionThreshold(int files);

// The options record from the defaults and opts, in order.
Options newOptions(const std::vector<Option>& opts);

// A writer function run under locks: receives the context and returns the
// outcome that the wrapper hands back.
using LockedFn = std::function<platform::Status(const platform::Ctx&)>;

class DatabaseImpl final : public Database, public std::enable_shared_from_this<DatabaseImpl> {
 public:
  ~DatabaseImpl() override;
  DatabaseImpl(const DatabaseImpl&) = delete;
  DatabaseImpl& operator=(const DatabaseImpl&) = delete;

  // --- Database ---
  std::unique_ptr<AtomicModifier> Atomic() override;
  platform::Status Backup(const platform::Ctx& ctx, Writer& w) override;
  platform::Status Close(const platform::Ctx& ctx) override;
  platform::Result<std::shared_ptr<CollectionEx>> Collection(std::string_view name) override;
  platform::Status Compact() override;
  platform::Status DropCollection(std::string_view name) override;
  platform::Result<std::shared_ptr<::quilla::Engine>> Engine() override;
  platform::Status Export(const platform::Ctx& ctx, std::string_view filePath, bool asZip,
                          std::string_view zipPassword,
                          const std::vector<std::string>& collections) override;
  platform::Status Import(const platform::Ctx& ctx, std::string_view filePath,
                          std::string_view zipPassword, bool dropFirst,
                          const std::vector<std::string>& collections) override;
  platform::Result<bool> ImportOldV5(const platform::Ctx& ctx, std::string_view filePath,
                                     std::string_view password) override;
  bool IsEmpty() override;
  platform::Result<std::vector<std::string>> ListCollections() override;
  platform::Result<std::vector<CollectionInfo>> ListCollectionsEx() override;
  platform::Result<DatabaseMeta> Metadata() override;
  std::string Name() const override { return name_; }
  std::string Path() const override { return path_; }
  platform::Status RebuildAllIndices(const platform::Ctx& ctx, Duration pause) override;
  platform::Status Restore(const platform::Ctx& ctx, Reader& r) override;
  platform::Result<std::map<std::string, Any>> Stats() override;
  platform::Result<SweepStats> SweepStaleIndexEntries(const platform::Ctx& ctx,
                                                      const SweepOptions& opts) override;
  // A new transaction: one snapshot, one staged batch, the locks of what it
  // touches. Refuses a context that already carries one
  // (ErrNestedTransaction) and a closed engine (ErrEngineClosed).
  platform::Result<std::unique_ptr<Transaction>> Transact(const platform::Ctx& ctx) override;
  std::pair<std::string, std::string> Versions() override;

  // --- settings read by queries and writes ---
  int64_t ResultSetDefaultLimit() const { return resultSetDefaultLimit_.load(); }
  int64_t ResultSetHardLimit() const { return resultSetHardLimit_.load(); }
  int64_t FinderBatchSize() const { return finderBatchSize_.load(); }
  bool failSetOnMissingID() const { return failSetOnMissingID_.load(); }
  bool strictResultLimits() const { return strictResultLimits_.load(); }
  bool engineClosed() const { return engineClosed_.load(); }
  const std::shared_ptr<logweave::Logger>& logger() const { return logger_; }
  const std::shared_ptr<::quilla::Engine>& engine() const { return engine_; }
  LockHub& hub() { return *hub_; }
  CollectionCounters& counters() { return counters_; }
  IndexCache& indexes() { return *indexCache_; }
  // The view of this database that index management works through.
  IndexHost& indexHostView() { return *indexHost_; }
  std::string newID() const { return uidGenerator_(); }
  std::string dataLayoutVersion() const;
  // The in-memory layout version that Versions reports (the stored stamp is
  // written separately).
  void setDataLayoutVersion(std::string_view version);

  // A log entry with the service "quilladb" and the "DB" field.
  logweave::LogEntry log(logweave::Severity level, std::string_view fn) const;

  // --- counters ---
  // Adds each non-zero delta (creating counters at 0); may leave a count
  // below 0, unlike dec. The database server calls it after applying a
  // replicated transaction's raw writes.
  void ApplyCounterDeltas(const std::map<std::string, int64_t>& deltas);
  void loadCollCounters();
  void storeCollCounters();

  // --- locks ---
  platform::Status withDocumentWriteLock(const platform::Ctx& ctx, std::string_view coll,
                                         std::string_view id, const LockedFn& fn);
  platform::Status withDocumentWriteLocks(const platform::Ctx& ctx, std::string_view coll,
                                          const std::vector<std::string>& ids, const LockedFn& fn);
  platform::Status withDocumentWriteLocksByCollection(
      const platform::Ctx& ctx, const std::map<std::string, std::vector<std::string>>& ids,
      const LockedFn& fn);
  platform::Status withCollectionWriteLock(const platform::Ctx& ctx, std::string_view coll,
                                           const LockedFn& fn);

  // --- reads and counts (reads.cpp); no lock taken ---
  struct DocsAndIDs {
    std::vector<DocumentPtr> docs;
    std::vector<std::string> ids;
  };
  // ErrDocumentNotFound when missing or expired.
  platform::Result<bool> exists(const platform::Ctx& ctx, std::string_view coll,
                                std::string_view id);
  // ErrDocumentNotFound when missing, expired or not matching cond.
  platform::Result<DocumentImplPtr> get(const platform::Ctx& ctx, std::string_view coll,
                                        std::string_view id, const ConditionGroupPtr& cond);
  // A cursor over the selected documents; handle names the collection in
  // the cursor's log entries.
  platform::Result<CursorPtr> getMany(const platform::Ctx& ctx,
                                      std::shared_ptr<const TransactionalCollection> handle,
                                      GetByCond by, int64_t skip, int64_t limit,
                                      const std::vector<std::string>& values);
  platform::Result<DocsAndIDs> getManyByIDs(const platform::Ctx& ctx, std::string_view coll,
                                            int64_t skip, int64_t limit,
                                            const std::vector<std::string>& ids);
  platform::Result<DocsAndIDs> getManyByPrefixes(const platform::Ctx& ctx, std::string_view coll,
                                                 int64_t skip, int64_t limit,
                                                 const std::vector<std::string>& prefixes,
                                                 bool reverse);
  platform::Result<DocsAndIDs> getManyByRange(const platform::Ctx& ctx, std::string_view coll,
                                              int64_t skip, int64_t limit, std::string_view start,
                                              std::string_view end, bool reverse);
  platform::Result<int64_t> countDocuments(const platform::Ctx& ctx, std::string_view coll,
                                           CountMode mode);
  platform::Result<CountBoundedResult> countDocumentsBounded(const platform::Ctx& ctx,
                                                             std::string_view coll, int64_t skip,
                                                             int64_t limit);
  // The condition evaluator of a collection (its text fields and full-text
  // analyzers, from the cached index container).
  ConditionEvaluator evaluatorFor(std::string_view coll);

  // --- writes (writes.cpp) ---
  struct SetResult {
    std::string id;
    bool existed = false;
  };
  // The document's own transaction: locks, write, commit.
  platform::Result<std::string> setJsonInternal(const platform::Ctx& ctx, const SetOptionsPtr& opts,
                                                std::string_view coll, std::string_view json);
  // Stages one write into the caller's batch; the caller holds the locks,
  // commits and counts (existed false: a new document).
  platform::Result<SetResult> setJsonInternalWithBatch(const platform::Ctx& ctx,
                                                       const SetOptionsPtr& opts,
                                                       std::string_view coll, EngineBatch& batch,
                                                       std::string_view json);
  // The previous value of a key as the write path sees it: a transaction's
  // staged state first (then the live store), else the batch.
  platform::Result<std::optional<std::string>> getBatchSetDocument(const platform::Ctx& ctx,
                                                                   std::string_view key,
                                                                   EngineBatch& batch);
  // One write in a batch of its own, committed and counted here; the
  // caller holds the document's locks.
  platform::Result<std::string> setJsonInternalLocked(const platform::Ctx& ctx,
                                                      const SetOptionsPtr& opts,
                                                      std::string_view coll, std::string_view json);
  // Every JSON with its id resolved, and the ids.
  platform::Result<std::pair<std::vector<std::string>, std::vector<std::string>>>
  normalizeSetManyJSON(std::string_view coll, const std::vector<std::string>& jsons);
  // All documents in one transaction: all or none.
  platform::Result<std::vector<std::string>> setMany(const platform::Ctx& ctx,
                                                     const SetOptionsPtr& opts,
                                                     std::string_view coll,
                                                     const std::vector<std::string>& jsons);
  // Stages the deletion of a document with its index and TTL rows; neither
  // checks existence nor counts.
  platform::Status deleteWithBatch(const platform::Ctx& ctx, std::string_view coll,
                                   std::string_view id, EngineBatch& batch);
  // The whole collection in one batch, under its exclusive lock.
  platform::Status dropCollection(const platform::Ctx& ctx, std::string_view coll);
  platform::Status dropCollectionLocked(const platform::Ctx& ctx, std::string_view coll);

  // --- expiry (ttl.cpp) ---
  platform::Status addOrUpdateTTLItemsWithBatch(int64_t expiry, std::string_view docKey,
                                                EngineBatch& batch);
  void deleteTTLItemsWithBatch(const platform::Ctx& ctx, std::string_view docKey,
                               EngineBatch& batch);
  // One clean-up pass: removes every due document, pausing for pause after
  // the first and then every `every` documents. Returns how many listed rows
  // it settled without error (documents removed, orphan or stale rows
  // dropped, documents found no longer due and kept).
  int64_t cleanupExpiredDocumentsPaced(int every, Duration pause);
  platform::Status cleanupExpiredDocument(std::string_view coll, std::string_view id,
                                          std::string_view docKey, std::string_view ttlDataKey);

  // --- transactions (transaction.cpp) ---
  platform::Result<std::shared_ptr<TxContext>> transact(const platform::Ctx& ctx);
  // Open transactions are tracked so that Close can end them (their
  // snapshots must be released before the store closes).
  void forgetTransaction(TxContext* tx);
  void abortOpenTransactions();
  // Opens a value read from a snapshot or raw iterator (sealed when the
  // engine encrypts).
  platform::Result<std::string> openSnapshotValue(std::string_view raw) const;

  // --- metadata ---
  // Raises the layout stamp of the metadata record inside batch (never
  // lowers it); true when a stamp was put.
  static platform::Result<bool> stampDataLayoutWithBatch(const platform::Ctx& ctx,
                                                         ::quilla::Engine& engine,
                                                         EngineBatch& batch,
                                                         std::string_view version);

 private:
  friend platform::Result<std::shared_ptr<DatabaseImpl>> OpenOrCreateDatabase(
      std::string_view, std::string_view, const std::vector<Option>&);
  DatabaseImpl() = default;

  // Starts a background task; its cycles reach this database through
  // `this` only, and stopWorkers ends them before anything they use goes.
  void startWorker(std::string_view name, Duration interval, std::function<void()> cycle);
  void runBackgroundCycle(std::string_view name, const std::function<void()>& cycle);
  // Stops and joins every background task; idempotent.
  void stopWorkers();
  std::pair<std::vector<std::string>, platform::Error> listCollectionNames();

  std::atomic<bool> engineClosed_{false};
  std::shared_ptr<logweave::Logger> logger_;
  std::string path_;
  std::string name_;
  mutable std::mutex layoutMu_;
  std::string dataLayoutVer_;
  std::unique_ptr<LockHub> hub_;
  std::unique_ptr<FileLock> lock_;
  std::shared_ptr<::quilla::Engine> engine_;
  CollectionCounters counters_;
  std::unique_ptr<IndexCache> indexCache_;
  std::unique_ptr<IndexHost> indexHost_;
  std::atomic<int64_t> resultSetDefaultLimit_{1000};
  std::atomic<int64_t> resultSetHardLimit_{10000};
  std::atomic<int64_t> finderBatchSize_{10000};
  std::atomic<bool> failSetOnMissingID_{false};
  std::atomic<bool> strictResultLimits_{false};
  UIDGenerator uidGenerator_ = UID;
  std::optional<kitbag::SecretKey> sealKey_;
  // Parent of background work (expiry lock waits, full-text builds);
  // cancelled by Close.
  platform::Ctx bgCtx_;
  platform::CancelFunc bgCancel_;
  int ftBuildBatch_ = 0;
  Duration ftBuildPace_{0};
  int ftMaxExpansions_ = 0;
  int ftMaxFuzzyTerms_ = 0;
  // Background workers: the compaction and the expiry clean-up.
  std::vector<std::unique_ptr<PeriodicTask>> workers_;
  std::mutex openTxMu_;
  std::map<TxContext*, std::weak_ptr<TxContext>> openTx_;
  bool readOnly_ = false;
};

using DatabaseImplPtr = std::shared_ptr<DatabaseImpl>;

// Opens (creating when missing) the database `name` under root.
platform::Result<std::shared_ptr<DatabaseImpl>> OpenOrCreateDatabase(
    std::string_view root, std::string_view name, const std::vector<Option>& opts);
template <class... O>
platform::Result<std::shared_ptr<DatabaseImpl>> OpenOrCreate(std::string_view root,
                                                             std::string_view name, O&&... opts) {
  return OpenOrCreateDatabase(root, name, std::vector<Option>{std::forward<O>(opts)...});
}

// The folder name of a database: the lower-case hex of its name's bytes.
std::string databaseFolderName(std::string_view name);

}  // namespace quilla::db
