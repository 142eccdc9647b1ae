// Finder: the query builder a collection's Find hands out, and the
// engine that runs its query.
//
// Building calls go to an inner QueryBuilderImpl (conditions, groups, sort,
// skip, limit, index hint, continuation token, strictness, text scores).
// Run normalizes and plans the query, executes the plan (full scans of the
// document rows here; index scans in finder_scan), fetches, sorts and pages
// the documents within the database's result-set limits, and returns a
// cursor with FinderStats and, when the plan allows, a continuation token.
//
// Limits: D = resultSetDefaultLimit (20000 when below 1), H =
// resultSetHardLimit (100000 when below 1), read once per run. A query
// without its own limit returns at most D documents (at most H with an
// in-memory sort); a limit above H is cut to H; skip >= H is refused
// (ErrSkipBeyondHardLimit) before planning. The scan is asked for one id
// beyond the page so that "more" is known without counting; an in-memory
// sort never holds more than H candidates. Truncation reasons:
// "sort_candidate_cap", "hard_limit", "default_limit", "scan_cap".
// FailOnTruncation (or the database's strictResultLimits) turns a truncated
// result into ErrResultTruncated with the statistics and no cursor.
//
// Continuation: a page that has more and whose plan scanned in a resumable
// way carries a token (finder_continuation.h); presenting it resumes the
// scan strictly after the key of the last id of that page. A token is
// refused (ErrContinuationMismatch) when it does not decode, belongs to
// another query, plan, index or direction, or names a key outside the range
// the plan scans; with Skip it is refused as ErrInvalidParameters.
//
// Logging: service "quilladb" with "DB" and "Coll"; the query text (which
// holds the query's values) only at debug level.
//
// Thread-safety: none; a finder serves one query of one caller.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logweave/logger.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/collection.h"
#include "quilla/condition.h"
#include "quilla/db/condition_eval.h"
#include "quilla/db/database.h"
#include "quilla/db/finder_plan.h"
#include "quilla/db/finder_scan.h"
#include "quilla/document.h"
#include "quilla/query_builder.h"
#include "quilla/query_builder_impl.h"

namespace quilla::db {

class CollectionImpl;

class Finder final : public QueryBuilder,
                     public StrictQuery,
                     public ResumableQuery,
                     public TextScoredQuery {
 public:
  // handle: the collection named in the cursor's log entries (may be null).
  Finder(DatabaseImplPtr db, std::string collection,
         std::shared_ptr<const TransactionalCollection> handle,
         std::shared_ptr<logweave::Logger> logger);
  ~Finder() override;

  // --- QueryBuilder ---
  QueryBuilder& And(std::string_view field, std::string_view op, std::vector<Any> values) override;
  QueryBuilder& AndGroup() override;
  QueryBuilder& AndNot(std::string_view field, std::string_view op,
                       std::vector<Any> values) override;
  QueryBuilder& AndNotGroup() override;
  QueryBuilder& EndGroup() override;
  platform::Result<std::string> Eval() override;
  platform::Result<std::string> ExportJSON() override;
  platform::Result<std::string> ExportQuillaQL(bool clausePerLine) override;
  ConditionGroupPtr GetConditionTree() override;
  platform::Status ImportJSON(std::string_view json) override;
  platform::Status ImportQuillaQL(std::string_view text) override;
  QueryBuilder& Limit(int64_t n) override;
  QueryBuilder& NotGroup() override;
  QueryBuilder& Or(std::string_view field, std::string_view op, std::vector<Any> values) override;
  QueryBuilder& OrGroup() override;
  QueryBuilder& OrNot(std::string_view field, std::string_view op,
                      std::vector<Any> values) override;
  QueryBuilder& OrNotGroup() override;
  QueryRun Run(const platform::Ctx& ctx) override;
  QueryBuilder& Skip(int64_t n) override;
  QueryBuilder& SortBy(std::string_view field, SortOrder order) override;
  QueryBuilder& ThenBy(std::string_view field, SortOrder order) override;
  QueryBuilder& UsingIndex(std::string_view indexName) override;
  QueryBuilder& Where(std::string_view field, std::string_view op,
                      std::vector<Any> values) override;
  QueryBuilder& WhereNot(std::string_view field, std::string_view op,
                         std::vector<Any> values) override;
  // --- companions ---
  QueryBuilder& FailOnTruncation(bool on) override;
  QueryBuilder& ResumeAfter(std::string_view continuationToken) override;
  QueryBuilder& WithTextScore(bool on) override;

  // --- for the explanation, tests and tools ---
  // The plan Run would choose now (closes open groups).
  platform::Result<QueryPlan> plan();
  const QueryBuilderImpl& builder() const { return builder_; }
  const FinderIndexes& indexes() const { return indexes_; }

  // The steps of a run, exposed for tests.
  platform::Result<std::vector<std::string>> executeQueryPlan(const platform::Ctx& ctx,
                                                              const QueryPlan& plan, int64_t skip,
                                                              int64_t limit);
  platform::Result<std::vector<std::string>> executeFullScan(const platform::Ctx& ctx,
                                                             const QueryPlan& plan, int64_t skip,
                                                             int64_t limit);
  platform::Result<std::vector<DocumentPtr>> fetchDocuments(const platform::Ctx& ctx,
                                                            const std::vector<std::string>& ids);
  const FinderRunState& runState() const { return state_; }
  FinderRunState& runStateForTest() { return state_; }

 private:
  platform::Result<std::vector<std::string>> fullScan(const platform::Ctx& ctx,
                                                      const QueryPlan& plan, int64_t skip,
                                                      int64_t limit, bool optimized);
  ScanExecutor executor();
  logweave::LogEntry log(logweave::Severity level, std::string_view fn) const;
  void closeAutoLogger();

  DatabaseImplPtr db_;
  std::string collection_;
  std::string dbName_;
  std::shared_ptr<const TransactionalCollection> handle_;
  QueryBuilderImpl builder_;
  std::shared_ptr<logweave::Logger> logger_;
  bool loggerWasAutoCreated_ = false;
  FinderIndexes indexes_;
  ConditionEvaluator evaluator_;
  FinderRunState state_;
};

// The finder of a collection, logging to logger (a discarding logger of its
// own when null).
std::unique_ptr<QueryBuilder> newFinder(const CollectionImpl& coll,
                                        std::shared_ptr<logweave::Logger> logger);

// Sorts documents in place by the sort fields (dotted paths through nested
// objects; a missing or non-object step sorts as no value), each field by
// its sort key in the cross-type order, descending for order 1. Not stable.
void applySorting(std::vector<DocumentPtr>& docs, const std::vector<SortField>& sortFields);

// Whether a stored envelope's document has expired (its "meta"."exp" is
// above 0 and in the past); false when the row does not decode.
bool isDocumentExpiredQuick(std::string_view raw);

}  // namespace quilla::db
