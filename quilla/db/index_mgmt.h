// Index management of a database: ensure a collection's indices answer a
// list of descriptions, drop one or all, rebuild chosen ones from the stored
// documents, and migrate compound indices whose metadata predates version 3.
//
// These run against a narrow view of the open database (IndexHost) rather
// than the database object itself: its engine, name, logger, index cache,
// data-layout stamp and full-text build control. The database implements it
// (or hands an adapter); tests use a small one over an engine.
//
// None of these takes a collection or document lock: ensureIndices changes a
// container it loaded itself (document writes keep using the cached one until
// the caller invalidates it); drops and rebuilds work on the cached
// container's index objects while writes go on. Callers drop the
// collection's cache entry after a change.
//
// Failures are logged (service "quilladb", "DB", "coll", the function and a
// step tag) and returned; see each function for its messages.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logweave/logger.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/db/index_cache.h"
#include "quilla/db/indices.h"
#include "quilla/index.h"
#include "quilla/kv_engine.h"

namespace quilla::db {

inline constexpr std::string_view kFullTextLayoutVersion = "6.1.0";
inline constexpr size_t kRebuildDocBatch = 500;
inline constexpr std::chrono::seconds kFullTextCancelWait{30};

// What index management needs of the open database.
class IndexHost {
 public:
  virtual ~IndexHost() = default;
  virtual std::shared_ptr<Engine> engine() = 0;
  // The database name, for log entries.
  virtual std::string dbName() = 0;
  // May return null: nothing is logged then.
  virtual std::shared_ptr<logweave::Logger> logger() = 0;
  virtual IndexCache& cache() = 0;
  // Puts the data-layout stamp (never lowering it) into batch.
  virtual platform::Status stampDataLayoutWithBatch(EngineBatch& batch,
                                                    std::string_view version) = 0;
  // Full-text build control; without full-text support these do nothing
  // (scheduling then fails with ErrFullTextUnavailable).
  virtual void cancelFullTextBuild(std::string_view indexId, std::chrono::seconds limit) {
    (void)indexId;
    (void)limit;
  }
  virtual void dropFullTextStats(std::string_view indexId) { (void)indexId; }
  virtual platform::Status scheduleFullTextRebuild(const platform::Ctx& ctx,
                                                   std::string_view collection,
                                                   const IndexPtr& index) {
    (void)ctx;
    (void)collection;
    (void)index;
    return platform::Fail(ErrFullTextUnavailable);
  }
};

// One document of a rebuild batch.
struct DocForIndexing {
  std::string ID;
  Any Doc;  // field map
};

// Makes the collection's indices answer the descriptions, in order: adds
// what is missing, keeps what matches, replaces what differs. The map tells
// for each name whether it is new or replaced (and must be built). Refuses a
// second full-text index on one field.
platform::Result<std::map<std::string, bool>> ensureIndices(
    IndexHost& host, std::string_view collection, const std::vector<IndexDescription>& descs);

// Checks one description; the first rule that fails gives the error.
platform::Status validateIndexDescription(const IndexDescription& d);

// Deletes one index's entries and metadata in one commit ("index %s does not
// exist" when absent). A collection whose container cannot be loaded: no-op.
platform::Status dropIndex(IndexHost& host, const platform::Ctx& ctx, std::string_view collection,
                           std::string_view name);
// Deletes every index of the collection in one commit.
platform::Status dropAllIndices(IndexHost& host, const platform::Ctx& ctx,
                                std::string_view collection);

// Clears the named indices (all when names is empty) and refills them from
// the collection's documents, 500 per batch, pausing for pacing after each
// clearing commit and each batch when it is above zero. Full-text indices are
// handed to their background build. Documents that break a rebuilt unique
// index are skipped with a warning (the first holder in key order stays).
platform::Status rebuildSelectedIndices(IndexHost& host, const platform::Ctx& ctx,
                                        std::string_view collection,
                                        const std::vector<std::string>& names,
                                        std::chrono::nanoseconds pacing);

// Indexes one batch of documents through container in one commit.
platform::Status processBatchForIndexing(IndexHost& host, const platform::Ctx& ctx,
                                         IndicesImpl& container,
                                         const std::vector<DocForIndexing>& docs,
                                         std::chrono::nanoseconds pacing);

// Rebuilds every compound index whose metadata version is below 3 and
// rewrites its metadata with version 3. Run while a database opens (not read
// only) and after a restore or an import.
platform::Status migrateCompoundIndices(IndexHost& host, const platform::Ctx& ctx);

}  // namespace quilla::db
