// Document reads and counts of the database core: they read the committed
// store through the engine and take no lock. Expired documents stay stored
// until the expiry clean-up removes them; every read here treats them as
// absent.
#include <future>
#include <mutex>

#include "quilla/db/database.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/keys.h"
#include "quilla/result_cursor.h"

namespace quilla::db {

using platform::Ctx;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {
constexpr size_t kIDReadChunk = 100;
}  // namespace

ConditionEvaluator DatabaseImpl::evaluatorFor(std::string_view coll) {
  if (auto container = indexCache_->get(coll)) {
    return ConditionEvaluator::ForIndices(container->GetIndices());
  }
  return ConditionEvaluator();
}

Result<DocumentImplPtr> DatabaseImpl::get(const Ctx& ctx, std::string_view coll,
                                          std::string_view id, const ConditionGroupPtr& cond) {
  if (engineClosed_) return Fail(ErrEngineClosed);
  if (auto st = checkKeyPart("document id", id); !st) return Fail(st.error());
  auto raw = engine_->Get(ensureCtx(ctx), makeDocIdForEngine(coll, id));
  if (!raw) {
    if (raw.error().Is(ErrDocumentNotFound)) return Fail(ErrDocumentNotFound);
    auto err = wrapErr(raw.error(), "failed to get document from engine");
    log(logweave::SeverityError, "get").Str("coll", coll).Tag("engine.Get").Error(err).Write();
    return Fail(err);
  }
  auto doc = NewDocumentFromRawBytes(*raw);
  if (!doc) {
    auto err = wrapErr(doc.error(), "failed to decode document");
    log(logweave::SeverityError, "get").Str("coll", coll).Tag("decode").Error(err).Write();
    return Fail(err);
  }
  if ((*doc)->Expired()) return Fail(ErrDocumentNotFound);
  if (cond) {
    auto eval = evaluatorFor(coll);
    if (!eval.Matches((*doc)->Map(), cond)) {
      log(logweave::SeverityError, "get")
          .Str("coll", coll)
          .Str("docID", id)
          .Tag("evaluator.nomatch")
          .Write();
      return Fail(ErrDocumentNotFound);
    }
  }
  log(logweave::SeverityInfo, "get")
      .Str("coll", coll)
      .Str("docID", id)
      .Num("rawLen", static_cast<int64_t>(raw->size()))
      .Num("timeStamp", (*doc)->Meta.Timestamp)
      .Write();
  return *doc;
}

Result<bool> DatabaseImpl::exists(const Ctx& ctx, std::string_view coll, std::string_view id) {
  auto d = get(ctx, coll, id, nullptr);
  if (!d) return Fail(d.error());
  return true;
}

Result<CursorPtr> DatabaseImpl::getMany(const Ctx& ctx,
                                        std::shared_ptr<const TransactionalCollection> handle,
                                        GetByCond by, int64_t skip, int64_t limit,
                                        const std::vector<std::string>& values) {
  Ctx c = ensureCtx(ctx);
  std::string coll = handle ? handle->Name() : std::string();
  int64_t hard = resultSetHardLimit_.load();
  if (hard > 0 && (limit <= 0 || limit > hard)) limit = hard;
  Result<DocsAndIDs> r = DocsAndIDs{};
  switch (by) {
    case GetByCond::IDs:
      r = getManyByIDs(c, coll, skip, limit, values);
      break;
    case GetByCond::Prefix:
    case GetByCond::PrefixReverse:
      r = getManyByPrefixes(c, coll, skip, limit, values, by == GetByCond::PrefixReverse);
      break;
    case GetByCond::Range:
    case GetByCond::RangeReverse:
      if (values.size() != 2) {
        return Fail(newErr(by == GetByCond::Range
                               ? "GetByRange requires exactly 2 strings (start and end)"
                               : "GetByRangeReverse requires exactly 2 strings (start and end)"));
      }
      r = getManyByRange(c, coll, skip, limit, values[0], values[1], by == GetByCond::RangeReverse);
      break;
    default:
      return Fail(newErr("invalid GetByCond value: %d", static_cast<int64_t>(by)));
  }
  if (!r) {
    auto err = wrapErr(r.error(), "failed to retrieve documents");
    log(logweave::SeverityError, "getMany").Str("coll", coll).Tag("read").Error(err).Write();
    return Fail(err);
  }
  log(logweave::SeverityInfo, "getMany")
      .Str("coll", coll)
      .Num("skip", skip)
      .Num("limit", limit)
      .Num("count", static_cast<int64_t>(r->docs.size()))
      .Write();
  return NewCursor(std::move(r->docs), std::move(r->ids), std::move(handle), logger_);
}

Result<DatabaseImpl::DocsAndIDs> DatabaseImpl::getManyByIDs(const Ctx& ctx, std::string_view coll,
                                                            int64_t skip, int64_t limit,
                                                            const std::vector<std::string>& all) {
  DocsAndIDs out;
  if (all.empty()) return out;
  size_t first = 0, last = all.size();
  if (skip > 0) {
    if (skip >= static_cast<int64_t>(all.size())) return out;
    first = static_cast<size_t>(skip);
  }
  if (limit > 0 && limit < static_cast<int64_t>(last - first)) last = first + limit;
  Ctx c = ensureCtx(ctx);
  for (size_t chunk = first; chunk < last; chunk += kIDReadChunk) {
    size_t end = std::min(last, chunk + kIDReadChunk);
    std::mutex mu;
    std::vector<std::future<void>> tasks;
    tasks.reserve(end - chunk);
    for (size_t i = chunk; i < end; ++i) {
      const std::string* idp = &all[i];
      tasks.push_back(std::async(std::launch::async, [&, idp] {
        const std::string& id = *idp;
        if (!checkKeyPart("document id", id)) return;
        auto raw = engine_->Get(c, makeDocIdForEngine(coll, id));
        if (!raw) return;
        auto doc = NewDocumentFromRawBytes(*raw);
        if (!doc || (*doc)->Expired()) return;
        std::lock_guard g(mu);
        out.docs.push_back(*doc);
        out.ids.push_back(id);
      }));
    }
    for (auto& t : tasks) t.wait();
    if (auto e = c->Err()) return Fail(e);
  }
  return out;
}

namespace {

// The shared entry rule of the prefix and range reads: decodable, live
// documents count; skip is used up first, then limit bounds the total.
struct ScanState {
  int64_t skip;
  int64_t limit;
  int64_t skipped = 0;
  DatabaseImpl::DocsAndIDs& out;

  bool full() const { return limit > 0 && static_cast<int64_t>(out.docs.size()) >= limit; }
  Result<bool> visit(std::string_view k, std::string_view v) {
    if (full()) return false;
    auto doc = NewDocumentFromRawBytes(v);
    if (!doc || (*doc)->Expired()) return true;
    if (skipped < skip) {
      ++skipped;
      return true;
    }
    out.ids.push_back(extractDocumentID(k));
    out.docs.push_back(*doc);
    return true;
  }
};

}  // namespace

Result<DatabaseImpl::DocsAndIDs> DatabaseImpl::getManyByPrefixes(
    const Ctx& ctx, std::string_view coll, int64_t skip, int64_t limit,
    const std::vector<std::string>& prefixes, bool reverse) {
  DocsAndIDs out;
  if (prefixes.empty()) return out;
  Ctx c = ensureCtx(ctx);
  ScanState s{skip, limit, 0, out};
  for (const auto& p : prefixes) {
    if (auto e = c->Err()) return Fail(e);
    if (s.full()) break;
    std::string lo = makeDocIdForEngine(coll, p);
    std::string hi = prefixEnd(lo);
    auto fn = [&](std::string_view k, std::string_view v) { return s.visit(k, v); };
    if (!reverse) {
      if (auto st = engine_->Iterate(c, lo, hi, fn); !st) {
        return Fail(wrapErr(st.error(), "failed to iterate documents with prefix %s", p));
      }
    } else if (auto st = engine_->IterateReverse(c, hi, lo, fn); !st) {
      return Fail(st.error());
    }
  }
  return out;
}

Result<DatabaseImpl::DocsAndIDs> DatabaseImpl::getManyByRange(const Ctx& ctx, std::string_view coll,
                                                              int64_t skip, int64_t limit,
                                                              std::string_view start,
                                                              std::string_view end, bool reverse) {
  DocsAndIDs out;
  Ctx c = ensureCtx(ctx);
  ScanState s{skip, limit, 0, out};
  std::string lo = makeDocIdForEngine(coll, start);
  std::string hi = prefixEnd(makeDocIdForEngine(coll, end));
  if (lo >= hi) return out;
  auto fn = [&](std::string_view k, std::string_view v) { return s.visit(k, v); };
  Status st = reverse ? engine_->IterateReverse(c, hi, lo, fn) : engine_->Iterate(c, lo, hi, fn);
  if (!st) return Fail(st.error());
  return out;
}

Result<int64_t> DatabaseImpl::countDocuments(const Ctx& ctx, std::string_view coll,
                                             CountMode mode) {
  if (mode == CountMode::Estimated) return counters_.value(coll);
  Ctx c = ensureCtx(ctx);
  std::string lo = makeCollDocumentPrefixForEngine(coll);
  std::string hi = prefixEnd(lo);
  int64_t n = 0;
  platform::Error cancelled;
  Status st = Ok();
  if (mode == CountMode::Fast) {
    st = iterateEngineKeys(c, *engine_, lo, hi, false, [&](std::string_view) -> Result<bool> {
      if (auto e = c->Err()) {
        cancelled = wrapErr(e, "context cancelled during count");
        return Fail(cancelled);
      }
      ++n;
      return true;
    });
  } else {
    st = engine_->Iterate(c, lo, hi, [&](std::string_view, std::string_view v) -> Result<bool> {
      if (auto e = c->Err()) {
        cancelled = wrapErr(e, "context cancelled during count");
        return Fail(cancelled);
      }
      auto doc = NewDocumentFromRawBytes(v);
      if (doc && !(*doc)->Expired()) ++n;
      return true;
    });
  }
  if (!st) {
    // The engine checks the context itself before each key; report the end
    // of the context the same way whichever check saw it.
    platform::Error err = cancelled ? cancelled
                          : c->Err()
                              ? wrapErr(c->Err(), "context cancelled during count")
                              : wrapErr(st.error(), "failed to count documents in collection");
    log(logweave::SeverityError, "countDocuments").Str("coll", coll).Tag("scan").Error(err).Write();
    return Fail(err);
  }
  counters_.set(coll, n);
  storeCollCounters();
  log(logweave::SeverityInfo, "countDocuments")
      .Str("coll", coll)
      .Str("countMode", mode == CountMode::Fast    ? "fast"
                        : mode == CountMode::Exact ? "exact"
                                                   : "unknown")
      .Num("count", n)
      .Write();
  return n;
}

Result<CountBoundedResult> DatabaseImpl::countDocumentsBounded(const Ctx& ctx,
                                                               std::string_view coll, int64_t skip,
                                                               int64_t limit) {
  if (skip < 0) return Fail(newErr("skip cannot be negative"));
  if (limit <= 0) return Fail(newErr("limit must be greater than zero"));
  Ctx c = ensureCtx(ctx);
  std::string lo = makeCollDocumentPrefixForEngine(coll);
  int64_t seen = 0;
  CountBoundedResult r;
  platform::Error cancelled;
  auto st = engine_->Iterate(c, lo, prefixEnd(lo),
                             [&](std::string_view, std::string_view v) -> Result<bool> {
                               if (auto e = c->Err()) {
                                 cancelled = wrapErr(e, "context cancelled during bounded count");
                                 return Fail(cancelled);
                               }
                               auto doc = NewDocumentFromRawBytes(v);
                               if (!doc || (*doc)->Expired()) return true;
                               if (seen == skip + limit) {
                                 r.Partial = true;
                                 return false;
                               }
                               ++seen;
                               if (seen > skip) ++r.Count;
                               return true;
                             });
  if (!st) {
    platform::Error err =
        cancelled  ? cancelled
        : c->Err() ? wrapErr(c->Err(), "context cancelled during bounded count")
                   : wrapErr(st.error(), "failed to count bounded documents in collection");
    log(logweave::SeverityError, "countDocumentsBounded")
        .Str("coll", coll)
        .Tag("scan")
        .Error(err)
        .Write();
    return Fail(err);
  }
  if (skip == 0 && !r.Partial) {
    counters_.set(coll, r.Count);
    storeCollCounters();
  }
  log(logweave::SeverityInfo, "countDocumentsBounded")
      .Str("coll", coll)
      .Num("count", r.Count)
      .Bool("partial", r.Partial)
      .Write();
  return r;
}

}  // namespace quilla::db
