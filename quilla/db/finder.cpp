#include "quilla/db/finder.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <utility>

#include "quilla/compare.h"
#include "quilla/db/collection.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/finder_continuation.h"
#include "quilla/db/keys.h"
#include "quilla/result_cursor.h"

namespace quilla::db {

using platform::Ctx;
using platform::Fail;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kDefaultLimitFallback = 20000;
constexpr int64_t kHardLimitFallback = 100000;
constexpr int kIdListReserve = 256;

Duration since(Clock::time_point t) {
  return std::chrono::duration_cast<Duration>(Clock::now() - t);
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

const Any& nullValue() {
  static const Any kNull;
  return kNull;
}

const Any& valueAtPath(const Any& fields, const std::vector<std::string>& path) {
  const Any* cur = &fields;
  for (const auto& part : path) {
    if (!cur->is_object()) return nullValue();
    auto it = cur->find(part);
    if (it == cur->end()) return nullValue();
    cur = &*it;
  }
  return *cur;
}

Any documentMapForSorting(const DocumentPtr& d) {
  if (auto* own = dynamic_cast<const DocumentImpl*>(d.get())) return own->mapForFinder();
  return d->Map();
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers of the full scans, fetching and sorting.

bool isDocumentExpiredQuick(std::string_view raw) {
  // The envelope as the write path lays it out: {"meta":{"ts":N[,"exp":N]}
  // (an "ext" member, or any other layout, takes the full decode).
  constexpr std::string_view kHead = "{\"meta\":{\"ts\":";
  constexpr std::string_view kExp = ",\"exp\":";
  auto readInt = [&](size_t& i, int64_t& out) {
    auto [p, ec] = std::from_chars(raw.data() + i, raw.data() + raw.size(), out);
    if (ec != std::errc()) return false;
    i = static_cast<size_t>(p - raw.data());
    return true;
  };
  if (raw.starts_with(kHead)) {
    size_t i = kHead.size();
    int64_t ts = 0;
    if (readInt(i, ts)) {
      if (i < raw.size() && raw[i] == '}') return false;
      if (raw.substr(i).starts_with(kExp)) {
        i += kExp.size();
        int64_t exp = 0;
        if (readInt(i, exp) && i < raw.size() && raw[i] == '}') {
          return exp > 0 && exp < nowUnixNano();
        }
      }
    }
  }
  auto doc = NewDocumentFromRawBytes(raw);
  return doc && (*doc)->Expired();
}

void applySorting(std::vector<DocumentPtr>& docs, const std::vector<SortField>& sortFields) {
  if (docs.size() < 2 || sortFields.empty()) return;
  std::vector<Any> maps;
  maps.reserve(docs.size());
  for (const auto& d : docs) maps.push_back(documentMapForSorting(d));
  std::vector<std::vector<std::string>> paths;
  paths.reserve(sortFields.size());
  for (const auto& f : sortFields) paths.push_back(splitPath(f.Field));

  std::vector<size_t> order(docs.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    for (size_t f = 0; f < sortFields.size(); ++f) {
      const SortOrder o = sortFields[f].Order;
      const Any& ki = sortKey(valueAtPath(maps[i], paths[f]), o);
      const Any& kj = sortKey(valueAtPath(maps[j], paths[f]), o);
      int c = compareValues(ki, kj);
      if (c != 0) return o == SortOrder::Desc ? c > 0 : c < 0;
    }
    return false;
  });
  std::vector<DocumentPtr> sorted;
  sorted.reserve(docs.size());
  for (size_t i : order) sorted.push_back(std::move(docs[i]));
  docs = std::move(sorted);
}

// ---------------------------------------------------------------------------
// Creation and building.

Finder::Finder(DatabaseImplPtr db, std::string collection,
               std::shared_ptr<const TransactionalCollection> handle,
               std::shared_ptr<logweave::Logger> logger)
    : db_(std::move(db)),
      collection_(std::move(collection)),
      dbName_(db_ ? db_->Name() : std::string()),
      handle_(std::move(handle)),
      logger_(std::move(logger)) {
  std::vector<IndexPtr> indices;
  if (db_) {
    if (auto container = db_->indexes().get(collection_)) indices = container->AllQuerableIndices();
  }
  evaluator_ = ConditionEvaluator::ForIndices(indices);
  indexes_ = buildFinderIndexes(std::move(indices));
  if (!logger_) {
    logger_ = logweave::NewDiscard();
    loggerWasAutoCreated_ = true;
  }
  log(logweave::SeverityTrace, "newFinderGen")
      .Tag("success")
      .Comment("Created new efficient finder on collection: %s", collection_)
      .Write();
}

Finder::~Finder() = default;

std::unique_ptr<QueryBuilder> newFinder(const CollectionImpl& coll,
                                        std::shared_ptr<logweave::Logger> logger) {
  std::shared_ptr<const TransactionalCollection> handle = coll.weak_from_this().lock();
  return std::make_unique<Finder>(coll.db(), coll.Name(), std::move(handle), std::move(logger));
}

logweave::LogEntry Finder::log(logweave::Severity level, std::string_view fn) const {
  auto e = logger_ ? logger_->Sev(level) : logweave::LogEntry();
  e.Svc("quilladb").Str("DB", dbName_).Str("Coll", collection_).Fn(fn);
  return e;
}

void Finder::closeAutoLogger() {
  if (loggerWasAutoCreated_ && logger_) logger_->Close();
}

#define FORWARD_COND(Name)                                                \
  QueryBuilder& Finder::Name(std::string_view field, std::string_view op, \
                             std::vector<Any> values) {                   \
    builder_.Name(field, op, std::move(values));                          \
    return *this;                                                         \
  }
FORWARD_COND(And)
FORWARD_COND(AndNot)
FORWARD_COND(Or)
FORWARD_COND(OrNot)
FORWARD_COND(Where)
FORWARD_COND(WhereNot)
#undef FORWARD_COND

#define FORWARD_GROUP(Name)      \
  QueryBuilder& Finder::Name() { \
    builder_.Name();             \
    return *this;                \
  }
FORWARD_GROUP(AndGroup)
FORWARD_GROUP(AndNotGroup)
FORWARD_GROUP(EndGroup)
FORWARD_GROUP(NotGroup)
FORWARD_GROUP(OrGroup)
FORWARD_GROUP(OrNotGroup)
#undef FORWARD_GROUP

QueryBuilder& Finder::Limit(int64_t n) {
  builder_.Limit(n);
  return *this;
}
QueryBuilder& Finder::Skip(int64_t n) {
  builder_.Skip(n);
  return *this;
}
QueryBuilder& Finder::SortBy(std::string_view field, SortOrder order) {
  builder_.SortBy(field, order);
  return *this;
}
QueryBuilder& Finder::ThenBy(std::string_view field, SortOrder order) {
  builder_.ThenBy(field, order);
  return *this;
}
QueryBuilder& Finder::UsingIndex(std::string_view indexName) {
  builder_.UsingIndex(indexName);
  return *this;
}
QueryBuilder& Finder::FailOnTruncation(bool on) {
  builder_.FailOnTruncation(on);
  return *this;
}
QueryBuilder& Finder::ResumeAfter(std::string_view token) {
  builder_.ResumeAfter(token);
  return *this;
}
QueryBuilder& Finder::WithTextScore(bool on) {
  builder_.WithTextScore(on);
  return *this;
}

Result<std::string> Finder::ExportJSON() { return builder_.ExportJSON(); }

Result<std::string> Finder::ExportQuillaQL(bool) {
  if (builder_.err()) return Fail(builder_.err());
  builder_.closeOpenGroups();
  // The QUILLAQL printer joins here.
  return Fail(newErr("QUILLAQL printing is not available"));
}

Status Finder::ImportJSON(std::string_view json) { return builder_.ImportJSON(json); }

Status Finder::ImportQuillaQL(std::string_view) {
  // The QUILLAQL reader joins here.
  return Fail(newErr("QUILLAQL reading is not available"));
}

ConditionGroupPtr Finder::GetConditionTree() {
  builder_.closeOpenGroups();
  return builder_.rootGroup();
}

Result<QueryPlan> Finder::plan() {
  builder_.closeOpenGroups();
  return QueryPlanner(indexes_).createQueryPlan(builder_.rootGroup(), builder_.sortFields(),
                                                builder_.usingIndex());
}

Result<std::string> Finder::Eval() {
  if (builder_.err()) {
    log(logweave::SeverityError, "Eval").Tag("queryBuilderError").Error(builder_.err()).Write();
    return Fail(wrapErr(builder_.err(), "query building failed"));
  }
  auto p = plan();
  if (!p) {
    log(logweave::SeverityError, "Eval").Tag("createQueryPlan").Error(p.error()).Write();
    return Fail(wrapErr(p.error(), "failed to create query plan"));
  }
  // The plan explanation document joins here.
  return Fail(newErr("query plan explanation is not available"));
}

// ---------------------------------------------------------------------------
// Execution.

ScanExecutor Finder::executor() {
  ScanExecutor::Env env;
  env.engine = db_->engine();
  env.collection = collection_;
  env.hardLimitSetting = db_->ResultSetHardLimit();
  env.batchSizeSetting = db_->FinderBatchSize();
  env.indexes = &indexes_;
  env.evaluator = &evaluator_;
  env.rootGroup = builder_.rootGroup();
  return ScanExecutor(std::move(env), state_);
}

Result<std::vector<std::string>> Finder::executeQueryPlan(const Ctx& ctx, const QueryPlan& plan,
                                                          int64_t skip, int64_t limit) {
  const auto& s = plan.strategy;
  if (s == kStrategyFullScan || s == kStrategyIDPrefixScan) {
    return executeFullScan(ctx, plan, skip, limit);
  }
  if (s == kStrategyIndexScan || s == kStrategyOrMultiScan || s == kStrategySortIndexScan ||
      s == kStrategyIndexScanSorted || s == kStrategyCompoundIndexScan) {
    return executor().executeScanPlan(ctx, plan, skip, limit);
  }
  if (s == kStrategyFullTextScan) {
    // The full-text executor joins here.
    return Fail(newErr("strategy %s needs a full text index and an analyzed query", s));
  }
  return Fail(platform::errors::New(platform::Sprintf("unknown query strategy: %s", s)));
}

Result<std::vector<std::string>> Finder::executeFullScan(const Ctx& ctx, const QueryPlan& plan,
                                                         int64_t skip, int64_t limit) {
  const auto& sort = builder_.sortFields();
  const bool keyOrder = sort.empty() || (sort.size() == 1 && sort[0].Field == "_id");
  const bool optimized = !plan.postScanConditionTree && plan.idPrefix.empty() && keyOrder;
  return fullScan(ctx, plan, skip, limit, optimized);
}

Result<std::vector<std::string>> Finder::fullScan(const Ctx& ctxIn, const QueryPlan& plan,
                                                  int64_t skip, int64_t limit, bool optimized) {
  const Ctx ctx = ensureCtx(ctxIn);
  std::vector<std::string> ids;
  if (limit > 0) ids.reserve(static_cast<size_t>(std::min<int64_t>(limit, kIdListReserve)));
  int64_t skipped = 0;
  int64_t emitted = 0;

  const std::string base = makeCollDocumentPrefixForEngine(collection_);
  std::string lower = base + (optimized ? std::string() : plan.idPrefix);
  std::string upper = prefixEnd(lower);
  bool reverse;
  if (optimized) {
    const auto& sort = builder_.sortFields();
    reverse = sort.size() == 1 && sort[0].Field == "_id" && sort[0].Order == SortOrder::Desc;
  } else {
    reverse = plan.reverse();
  }
  state_.resumable = true;
  if (!state_.resumeKey.empty()) {
    // A key outside the scanned range would walk rows of other collections.
    if (!keyInRange(state_.resumeKey, KeyRange{lower, upper})) {
      return Fail(wrapErr(ErrContinuationMismatch,
                          "the continuation token's key lies outside the scanned range"));
    }
    if (reverse) {
      upper = state_.resumeKey;
    } else {
      lower = keyAfter(state_.resumeKey);
    }
  }

  const ConditionGroupPtr& residual = plan.postScanConditionTree;
  auto emit = [&](std::string_view key, std::string id, DocumentPtr doc) {
    ids.push_back(id);
    if (!key.empty()) state_.emittedKeys[id] = std::string(key);
    if (doc) {
      if (state_.docCache.empty() && limit > 0) {
        state_.docCache.reserve(static_cast<size_t>(std::min<int64_t>(limit, kIdListReserve)));
      }
      state_.docCache[std::move(id)] = std::move(doc);
    }
    ++emitted;
    return !(limit > 0 && emitted >= limit);
  };

  KVCallback row;
  if (optimized) {
    row = [&](std::string_view key, std::string_view value) -> Result<bool> {
      if (state_.documentsScanned % 100 == 0 && ctx->Err()) return Fail(ctx->Err());
      if (key == state_.resumeKey) return true;
      ++state_.documentsScanned;
      std::string id = extractDocumentID(key);
      if (id.empty()) return true;
      if (isDocumentExpiredQuick(value)) return true;
      if (skipped < skip) {
        ++skipped;
        return true;
      }
      return emit(key, std::move(id), nullptr);
    };
  } else {
    row = [&](std::string_view key, std::string_view value) -> Result<bool> {
      if (ctx->Err()) return Fail(ctx->Err());
      ++state_.documentsScanned;
      std::string id = extractDocumentID(key);
      if (id.empty()) return true;
      DocumentImplPtr doc;
      if (residual) {
        auto d = NewDocumentFromRawBytes(value);
        if (!d || (*d)->Expired()) return true;
        auto m = evaluator_.MatchesJSON((*d)->Doc, residual.get());
        if (!m || !*m) return true;
        doc = std::move(*d);
      }
      if (skipped < skip) {
        ++skipped;
        return true;
      }
      return emit(key, std::move(id), std::move(doc));
    };
  }
  const auto& engine = db_->engine();
  Status st = reverse ? engine->IterateReverse(ctx, upper, lower, row)
                      : engine->Iterate(ctx, lower, upper, row);
  if (!st) return Fail(st.error());
  return ids;
}

Result<std::vector<DocumentPtr>> Finder::fetchDocuments(const Ctx& ctxIn,
                                                        const std::vector<std::string>& ids) {
  const Ctx ctx = ensureCtx(ctxIn);
  std::vector<DocumentPtr> docs;
  docs.reserve(ids.size());
  for (const auto& id : ids) {
    if (ctx->Err()) return Fail(ctx->Err());
    if (auto it = state_.docCache.find(id); it != state_.docCache.end()) {
      docs.push_back(it->second);
      continue;
    }
    auto raw = db_->engine()->Get(ctx, makeDocIdForEngine(collection_, id));
    if (!raw) {
      log(logweave::SeverityTrace, "fetchDocuments")
          .Tag("doc_fetch_error")
          .Comment("Failed to fetch document %s: %v", id, raw.error().Message())
          .Write();
      continue;
    }
    auto doc = NewDocumentFromRawBytes(*raw);
    if (!doc) {
      log(logweave::SeverityTrace, "fetchDocuments")
          .Tag("doc_parse_error")
          .Comment("Failed to parse document %s: %v", id, doc.error().Message())
          .Write();
      continue;
    }
    if ((*doc)->Expired()) continue;
    docs.push_back(std::move(*doc));
  }
  return docs;
}

QueryRun Finder::Run(const Ctx& ctxIn) {
  QueryRun out;
  state_.reset();
  Duration planning{0}, scanning{0}, execution{0};
  int64_t documentsReturned = 0;

  if (builder_.err()) {
    log(logweave::SeverityError, "Run").Tag("queryBuilderError").Error(builder_.err()).Write();
    out.err = wrapErr(builder_.err(), "query building failed");
    return out;
  }
  if (!db_ || db_->engineClosed()) {
    log(logweave::SeverityError, "Run").Tag("engine.check").Error(ErrEngineClosed).Write();
    out.err = ErrEngineClosed;
    return out;
  }
  const Ctx ctx = ensureCtx(ctxIn);

  const int64_t skip = builder_.skip();
  const int64_t limit = builder_.limit();
  std::vector<SortField> sortFields = builder_.sortFields();
  int64_t D = db_->ResultSetDefaultLimit();
  if (D < 1) D = kDefaultLimitFallback;
  int64_t H = db_->ResultSetHardLimit();
  if (H < 1) H = kHardLimitFallback;

  int64_t E = 0;
  std::string reason;
  if (limit > 0) {
    E = limit > H ? H : limit;
    if (limit > H) reason = "hard_limit";
  } else if (H < D) {
    E = H;
    reason = "hard_limit";
  } else {
    E = D;
    reason = "default_limit";
  }

  if (skip >= 1 && skip >= H) {
    log(logweave::SeverityInfo, "Run")
        .Tag("skip.exceeds.hardlimit")
        .Comment("rejecting query: skip(%d) >= hardLimit(%d)", skip, H)
        .Write();
    closeAutoLogger();
    out.err = ErrSkipBeyondHardLimit;
    return out;
  }

  // Planning.
  auto planStart = Clock::now();
  auto planned = plan();
  if (!planned) {
    log(logweave::SeverityError, "Run").Tag("createQueryPlan").Error(planned.error()).Write();
    out.err = wrapErr(planned.error(), "failed to create query plan");
    return out;
  }
  QueryPlan qp = std::move(*planned);
  planning = since(planStart);
  state_.planWarnings = qp.warnings;
  if (qp.ignoreSort) sortFields.clear();
  if (!qp.warnings.empty()) {
    log(logweave::SeverityInfo, "Run")
        .Tag("plan.warning")
        .Str("strategy", qp.strategy)
        .Strs("planWarnings", qp.warnings)
        .Comment(
            "the planner has notes about this query's plan; see FinderStats.PlanWarnings or "
            "Eval")
        .Write();
  }

  // Scanning.
  auto scanStart = Clock::now();
  bool inMemorySort = !sortFields.empty() && !qp.indexSorted;
  const std::string primaryName = qp.primaryIndex ? qp.primaryIndex->Name() : std::string();

  if (!builder_.resumeAfter().empty()) {
    if (skip >= 1) {
      out.err = wrapErr(ErrInvalidParameters, "a continuation token cannot be combined with Skip");
      return out;
    }
    auto tok = decodeContinuation(builder_.resumeAfter());
    if (!tok) {
      out.err = tok.error();
      return out;
    }
    bool accepted =
        !inMemorySort && qp.resumable && tok->Strategy == qp.strategy &&
        tok->Index == primaryName && tok->Reverse == qp.reverse() &&
        tok->QueryHash == queryFingerprint(builder_.rootGroup().get(), builder_.sortFields(),
                                           builder_.usingIndex());
    if (!accepted) {
      out.err = wrapErr(ErrContinuationMismatch,
                        "the continuation token was issued by a different query or plan");
      return out;
    }
    state_.resumeKey = tok->Key;
    state_.resumeReverse = tok->Reverse;
  }

  state_.probeExtra = 1;
  auto executed =
      inMemorySort ? executeQueryPlan(ctx, qp, 0, H + 1) : executeQueryPlan(ctx, qp, skip, E + 1);
  state_.probeExtra = 0;
  if (!executed) {
    log(logweave::SeverityError, "Run").Tag("executeQueryPlan").Error(executed.error()).Write();
    out.err = wrapErr(executed.error(), "failed to execute query plan");
    return out;
  }
  std::vector<std::string> ids = std::move(*executed);

  const QueryPlan* ran = &qp;
  if (qp.fallback && state_.resumeKey.empty() && state_.readCapHit &&
      static_cast<int64_t>(ids.size()) < E) {
    const QueryPlan& fb = *qp.fallback;
    std::string note = platform::Sprintf(
        "sort index scan over '%s' read its cap of %d entries without filling the window; "
        "answered through the fallback plan %s with an in memory sort",
        primaryName, H, describePlan(&fb));
    log(logweave::SeverityInfo, "Run")
        .Tag("plan.fallback")
        .Str("strategy", qp.strategy)
        .Str("fallback", fb.strategy)
        .Comment("%s", note)
        .Write();
    state_.planWarnings = fb.warnings;
    state_.planWarnings.push_back(std::move(note));
    state_.readCapHit = false;
    state_.emittedKeys.clear();
    state_.docCache.clear();
    state_.probeExtra = 1;
    auto again = executeQueryPlan(ctx, fb, 0, H + 1);
    state_.probeExtra = 0;
    state_.resumable = false;
    if (!again) {
      log(logweave::SeverityError, "Run").Tag("executeFallbackPlan").Error(again.error()).Write();
      out.err = wrapErr(again.error(), "failed to execute the fallback query plan");
      return out;
    }
    ids = std::move(*again);
    ran = &fb;
    inMemorySort = true;
  }

  bool sortCapMark = false, limitMark = false;
  if (inMemorySort && static_cast<int64_t>(ids.size()) > H) {
    ids.resize(static_cast<size_t>(H));
    sortCapMark = true;
  } else if (!inMemorySort && static_cast<int64_t>(ids.size()) > E) {
    ids.resize(static_cast<size_t>(E));
    limitMark = true;
  }
  scanning = since(scanStart);

  // Fetching, ordering and paging.
  auto execStart = Clock::now();
  auto fetched = fetchDocuments(ctx, ids);
  if (!fetched) {
    log(logweave::SeverityError, "Run").Tag("fetchDocuments").Error(fetched.error()).Write();
    out.err = wrapErr(fetched.error(), "failed to fetch documents");
    return out;
  }
  std::vector<DocumentPtr> docs = std::move(*fetched);
  // Relevance scores of a full-text plan join here (WithTextScore).

  if (inMemorySort) {
    applySorting(docs, sortFields);
    if (skip >= 1) {
      if (skip >= static_cast<int64_t>(docs.size())) {
        docs.clear();
      } else {
        docs.erase(docs.begin(), docs.begin() + skip);
      }
    }
    if (limit > 0 && static_cast<int64_t>(docs.size()) > limit) {
      docs.resize(static_cast<size_t>(limit));
      limitMark = true;
    }
  }
  documentsReturned = static_cast<int64_t>(docs.size());
  if (state_.documentsScanned < documentsReturned) state_.documentsScanned = documentsReturned;

  std::vector<std::string> docIDs;
  docIDs.reserve(docs.size());
  for (const auto& d : docs) docIDs.push_back(d->ID());
  CursorPtr cursor = NewCursor(std::move(docs), std::move(docIDs), handle_, logger_);
  execution = since(execStart);

  if (inMemorySort && limit < 1) E = H;
  const bool more = limitMark || sortCapMark;
  FinderStats stats;
  if (sortCapMark) {
    stats.Truncated = true;
    stats.TruncationReason = "sort_candidate_cap";
  } else if (limitMark && !reason.empty()) {
    stats.Truncated = true;
    stats.TruncationReason = reason;
  } else if (state_.readCapHit && !more) {
    stats.Truncated = true;
    stats.TruncationReason = "scan_cap";
  }
  stats.QueryPlanningTime = planning;
  stats.QueryScanningTime = scanning;
  stats.QueryExecutionTime = execution;
  stats.TotalTimeTaken = planning + scanning + execution;
  stats.DocumentsScanned = state_.documentsScanned;
  stats.DocumentsReturned = documentsReturned;
  stats.PlanWarnings = state_.planWarnings;
  stats.HasMore = more;
  stats.RequestedLimit = limit;
  stats.EffectiveLimit = E;
  stats.Strategy = ran->strategy;
  stats.IndexName = ran->primaryIndex ? ran->primaryIndex->Name() : std::string();
  stats.IndexSorted = ran->indexSorted;

  if (more && !inMemorySort && state_.resumable && !ids.empty()) {
    auto it = state_.emittedKeys.find(ids.back());
    if (it != state_.emittedKeys.end() && !it->second.empty()) {
      ContinuationToken t;
      t.Strategy = qp.strategy;
      t.Index = primaryName;
      t.Key = it->second;
      t.Reverse = qp.reverse();
      t.QueryHash = queryFingerprint(builder_.rootGroup().get(), builder_.sortFields(),
                                     builder_.usingIndex());
      stats.Continuation = encodeContinuation(t);
    }
  }

  log(logweave::SeverityInfo, "Run")
      .Tag("success")
      .Dur("totalTime", stats.TotalTimeTaken)
      .Dur("planningTime", planning)
      .Dur("scanningTime", scanning)
      .Dur("executionTime", execution)
      .Num("scanned", stats.DocumentsScanned)
      .Num("returned", stats.DocumentsReturned)
      .Num("intersectionEntries", state_.intersectionEntries)
      .Str("strategy", stats.Strategy)
      .Str("truncation", stats.TruncationReason)
      .Write();
  // The query text carries the query's values: debug level only.
  if (auto e = log(logweave::SeverityDebug, "Run"); e.Enabled()) {
    auto text = ExportQuillaQL(false);
    e.Tag("query").Str("quillaQL", text ? *text : std::string("[unexportable_query]")).Write();
  }

  if (stats.Truncated && (builder_.failOnTruncation() || db_->strictResultLimits())) {
    (void)cursor->Close();  // the truncated result is dropped; closing only frees it
    closeAutoLogger();
    out.stats = std::move(stats);
    out.err = ErrResultTruncated;
    return out;
  }
  closeAutoLogger();
  out.cursor = std::move(cursor);
  out.stats = std::move(stats);
  return out;
}

}  // namespace quilla::db
