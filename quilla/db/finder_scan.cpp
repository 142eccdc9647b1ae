#include "quilla/db/finder_scan.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "quilla/compare.h"
#include "quilla/db/compound_index.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/id_index.h"
#include "quilla/db/keys.h"
#include "quilla/db/lexencode.h"
#include "quilla/db/single_index.h"

namespace quilla::db {

using platform::Ctx;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr int64_t kDefaultReadCap = 100000;
constexpr int kMaxBatch = 1024;
// Candidates whose documents one engine call reads; bounds the documents
// read beyond the one at which a scan reaches its limit.
constexpr size_t kLoadRun = 64;

SingleIndex* asSingle(const IndexPtr& idx) { return dynamic_cast<SingleIndex*>(idx.get()); }
CompoundIndex* asCompound(const IndexPtr& idx) { return dynamic_cast<CompoundIndex*>(idx.get()); }
VirtualIdIndex* asID(const IndexPtr& idx) { return dynamic_cast<VirtualIdIndex*>(idx.get()); }

using IndexCursorPtr = std::unique_ptr<IndexCursor>;

// A scan of index's entries in the window r; ix is index itself as its kind
// (kept alive by the captured index). The id index has no entry keys.
template <class Ix>
ScanSpec specOver(const IndexPtr& index, Ix* ix, KeyRange r, bool reverse) {
  ScanSpec s;
  s.window = r;
  s.open = [index, ix, r, reverse](int limit) -> Result<IndexCursorPtr> {
    return IndexCursorPtr(ix->cursorOver(r, reverse, limit));
  };
  if constexpr (!std::is_same_v<Ix, VirtualIdIndex>) {
    s.entryKeys = [index, ix](std::string_view id, const FieldMap& fields) {
      return ix->entryKeys(id, fields);
    };
  }
  return s;
}

// A bound made inclusive: an exclusive bound at a value also excludes every
// value that the index stores under the same key (floats that differ beyond
// the stored decimals); the check of every candidate removes the bound
// value itself.
ScanBound inclusive(ScanBound b) {
  if (!b.open) b.inclusive = true;
  return b;
}

// The window of a compound index for leading values and bounds on the next
// component. On a descending component a value whose encoding begins with
// the bound's lies on the wrong side of it, so the window covers the
// bounds' whole value classes there.
Result<KeyRange> compoundWindow(const CompoundIndex& ci, const std::vector<Any>& leading,
                                ScanBound lower, ScanBound upper) {
  for (ScanBound* b : {&lower, &upper}) {
    if (!b->open && isNoValue(b->value)) b->value = compoundNull();
  }
  const auto fields = ci.Fields();
  const size_t k = leading.size();
  if (k < fields.size() && !(lower.open && upper.open)) {
    if (fields[k].Order == SortOrder::Desc) {
      auto lead = ci.encodeCompoundTuple(leading, 0);
      if (!lead) return Fail(lead.error());
      const std::string base = ci.entryPrefix() + *lead;
      std::optional<KeyRange> r;
      for (const ScanBound* b : {&lower, &upper}) {
        if (b->open) continue;
        KeyRange band = ci.componentBand(base, k, b->value);
        if (!r) {
          r = band;
        } else {
          r->lower = std::min(r->lower, band.lower);
          r->upper = std::max(r->upper, band.upper);
        }
      }
      return *r;
    }
    lower = inclusive(lower);
    upper = inclusive(upper);
  }
  return ci.keyRangeFor(leading, lower, upper);
}

// The bounds of the window of several range conditions on one field. Each
// condition may be satisfied by another element of a list value (a list
// holding -3 and 300 satisfies both "> -1" and "< 2"), so the window of
// merged bounds would miss such documents; the window of one condition
// holds every match. A "$between" is one condition on one element and
// gives the tightest such window.
MergedBounds windowBounds(const std::vector<IndexableCondition>& ranges) {
  if (ranges.size() <= 1) return mergeRangeBounds(ranges);
  for (const auto& r : ranges) {
    if (r.op == OpBetween) {
      auto b = mergeRangeBounds({r});
      if (!b.lower.open || !b.upper.open) return b;
    }
  }
  return mergeRangeBounds({ranges.front()});
}

// Leading values as a dense compound index stores them: a missing or null
// component is the null marker.
std::vector<Any> withNullMarkers(std::vector<Any> values) {
  for (auto& v : values) {
    if (isNoValue(v)) v = compoundNull();
  }
  return values;
}

int specRank(std::string_view op) {
  if (op == OpEq) return 6;
  if (op == OpContains) return 5;
  if (op == OpIn) return 4;
  if (op == OpStartsWith) return 3;
  if (op == OpExists) return 2;
  if (isRangeOperator(op)) return 1;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Specifications

ScanSpec ScanSpecs::emptySpec() {
  ScanSpec s;
  s.exact = true;
  s.open = [](int limit) -> Result<IndexCursorPtr> {
    IndexCursorImpl::Spec cs;
    cs.done = true;
    cs.totalLimit = limit;
    return IndexCursorPtr(std::make_unique<CompoundIndexCursor>(std::move(cs)));
  };
  return s;
}

Result<ScanSpec> ScanSpecs::fullSpec(const IndexPtr& index, bool reverse) {
  if (auto* si = asSingle(index)) return specOver(index, si, si->fullRange(true), reverse);
  if (auto* ci = asCompound(index)) {
    auto p = ci->entryPrefix();
    return specOver(index, ci, KeyRange{p, prefixEnd(p)}, reverse);
  }
  if (auto* vi = asID(index)) {
    return specOver(index, vi, KeyRange{vi->base(), prefixEnd(vi->base())}, reverse);
  }
  return Fail(newErr("index %s cannot be streamed", index->Name()));
}

Result<ScanSpec> ScanSpecs::equalitySpec(const IndexPtr& index, const Any& value, bool reverse) {
  if (auto* si = asSingle(index)) {
    auto r = si->equalityRange(value);
    if (!r) return Fail(r.error());
    return specOver(index, si, *r, reverse);
  }
  if (auto* ci = asCompound(index)) {
    std::vector<Any> tuple;
    if (value.is_array()) {
      if (value.empty() || value.size() > ci->Fields().size()) return emptySpec();
      tuple.assign(value.begin(), value.end());
    } else {
      // A null looks up the null marker: a dense index records it for
      // every document whose leading field is missing or null.
      tuple.push_back(value);
    }
    auto r = ci->keyRangeFor(withNullMarkers(std::move(tuple)), ScanBound{}, ScanBound{});
    if (!r) return Fail(r.error());
    return specOver(index, ci, *r, reverse);
  }
  if (auto* vi = asID(index)) {
    ScanBound b{value, true, false};
    return specOver(index, vi, vi->docKeyRange(b, b), reverse);
  }
  ScanSpec s;
  s.open = [index, value](int limit) -> Result<IndexCursorPtr> {
    auto c = index->FindCursor(value, limit);
    if (!c) return Fail(c.error());
    return std::move(*c);
  };
  return s;
}

Result<ScanSpec> ScanSpecs::prefixSpec(const IndexPtr& index, const std::string& prefix,
                                       bool reverse) {
  if (auto* si = asSingle(index)) {
    auto r = si->prefixRange(prefix);
    if (!r) return Fail(r.error());
    return specOver(index, si, *r, reverse);
  }
  if (auto* ci = asCompound(index)) {
    auto r = compoundWindow(*ci, {}, ScanBound{Any(prefix), true, false},
                            ScanBound{Any(prefix + '\xff'), true, false});
    if (!r) return Fail(r.error());
    return specOver(index, ci, *r, reverse);
  }
  if (auto* vi = asID(index)) {
    auto r = vi->docKeyRange(ScanBound{Any(prefix), true, false},
                             ScanBound{Any(prefix + '\xff'), true, false});
    return specOver(index, vi, r, reverse);
  }
  return Fail(newErr("index %s cannot serve a prefix scan", index->Name()));
}

Result<ScanSpec> ScanSpecs::existsSpec(const IndexPtr& index, bool present, bool reverse) {
  if (auto* si = asSingle(index)) {
    if (present) return specOver(index, si, si->fullRange(false), reverse);
    auto r = si->equalityRange(Any());
    if (!r) return Fail(r.error());
    return specOver(index, si, *r, reverse);
  }
  if (auto* ci = asCompound(index)) {
    if (present) {
      auto r = ci->existsRangeAfter({});
      if (!r) return Fail(r.error());
      return specOver(index, ci, *r, reverse);
    }
    return specOver(index, ci, ci->nullRange(), reverse);
  }
  if (auto* vi = asID(index)) {
    if (!present) return emptySpec();
    return specOver(index, vi, KeyRange{vi->base(), prefixEnd(vi->base())}, reverse);
  }
  return Fail(newErr("index %s cannot serve an exists scan", index->Name()));
}

Result<ScanSpec> ScanSpecs::rangeSpec(const IndexPtr& index, const ScanBound& lower,
                                      const ScanBound& upper, bool includeNull, bool reverse) {
  if (auto* si = asSingle(index)) {
    auto r = si->keyRangeFor(inclusive(lower), inclusive(upper), includeNull);
    if (!r) return Fail(r.error());
    return specOver(index, si, *r, reverse);
  }
  if (auto* ci = asCompound(index)) {
    auto r = compoundWindow(*ci, {}, lower, upper);
    if (!r) return Fail(r.error());
    return specOver(index, ci, *r, reverse);
  }
  if (auto* vi = asID(index)) return specOver(index, vi, vi->docKeyRange(lower, upper), reverse);
  return Fail(newErr("index %s cannot serve a range scan", index->Name()));
}

std::string ScanSpecs::encodedKeyOf(const IndexPtr& index, const Any& value) {
  if (auto* si = asSingle(index)) return si->mustEncode(value);
  if (auto* ci = asCompound(index)) {
    auto enc = ci->encodeCompoundComponentAt(0, value);
    if (enc) return *enc;
  }
  return printValue(value);
}

Result<std::vector<ScanSpec>> ScanSpecs::inSpecs(const IndexPtr& index, const Any& value,
                                                 bool reverse) {
  auto [elems, isList] = extractSliceValues(value);
  if (!isList) elems = {value};
  std::vector<std::pair<std::string, Any>> keyed;
  std::unordered_set<std::string> seen;
  for (auto& v : elems) {
    std::string k = encodedKeyOf(index, v);
    if (seen.insert(k).second) keyed.emplace_back(std::move(k), std::move(v));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [reverse](const auto& a, const auto& b) {
    return reverse ? a.first > b.first : a.first < b.first;
  });
  std::vector<ScanSpec> out;
  out.reserve(keyed.size());
  for (const auto& [k, v] : keyed) {
    auto s = equalitySpec(index, v, reverse);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<SpecList> ScanSpecs::conditionSpecs(const IndexPtr& index,
                                           const std::vector<IndexableCondition>& conds,
                                           bool reverse) {
  SpecList out;
  if (conds.empty()) {
    auto s = fullSpec(index, reverse);
    if (!s) return Fail(s.error());
    out.specs.push_back(std::move(*s));
    return out;
  }
  const IndexableCondition* best = nullptr;
  int bestRank = 0;
  std::vector<IndexableCondition> ranges;
  for (const auto& c : conds) {
    int r = specRank(c.op);
    if (r > bestRank) {
      bestRank = r;
      best = &c;
    }
    if (r == 1) ranges.push_back(c);
  }
  if (!best) return Fail(newErr("no indexable condition on field %s", index->Field()));
  size_t consumed = 1;
  bool forcedInexact = false;
  const auto& op = best->op;
  auto push = [&](Result<ScanSpec> s) -> Status {
    if (!s) return Fail(s.error());
    out.specs.push_back(std::move(*s));
    return platform::Ok();
  };
  Status st = platform::Ok();
  if (op == OpEq) {
    st = push(equalitySpec(index, best->value, reverse));
  } else if (op == OpContains) {
    st = push(equalitySpec(index, best->value, reverse));
    forcedInexact = true;
  } else if (op == OpIn) {
    auto specs = inSpecs(index, best->value, reverse);
    if (!specs) return Fail(specs.error());
    out.specs = std::move(*specs);
  } else if (op == OpStartsWith) {
    if (!best->value.is_string()) return Fail(newErr("starts with needs a string"));
    st = push(prefixSpec(index, best->value.get<std::string>(), reverse));
  } else if (op == OpExists) {
    st = push(existsSpec(index, !best->negated, reverse));
  } else {
    auto b = windowBounds(ranges);
    st = push(rangeSpec(index, b.lower, b.upper, false, reverse));
    consumed = ranges.size();
  }
  if (!st) return Fail(st.error());
  if (forcedInexact) {
    for (auto& s : out.specs) s.exact = false;
  }
  out.exact = conds.size() == consumed;
  for (const auto& s : out.specs) out.exact = out.exact && s.exact;
  return out;
}

Result<ScanSpec> ScanSpecs::compoundSpec(const IndexPtr& index, const std::vector<Any>& leading,
                                         const ScanBound& lower, const ScanBound& upper,
                                         bool suffixExists, bool reverse) {
  auto* ci = asCompound(index);
  if (!ci) return Fail(newErr("compound index scan requires a compound index"));
  const std::vector<Any> lead = withNullMarkers(leading);
  Result<KeyRange> r =
      suffixExists ? ci->existsRangeAfter(lead) : compoundWindow(*ci, lead, lower, upper);
  if (!r) return Fail(r.error());
  return specOver(index, ci, *r, reverse);
}

// ---------------------------------------------------------------------------
// Execution

int64_t ScanExecutor::hardLimit() const {
  return env_.hardLimitSetting >= 1 ? env_.hardLimitSetting : kDefaultReadCap;
}

int ScanExecutor::batchSize() const {
  int64_t b = env_.batchSizeSetting;
  return (b >= 1 && b <= kMaxBatch) ? static_cast<int>(b) : kMaxBatch;
}

Result<std::vector<std::string>> ScanExecutor::executeScanPlan(const Ctx& ctx,
                                                               const QueryPlan& plan, int64_t skip,
                                                               int64_t limit) {
  auto sp = buildScanPlan(plan);
  if (!sp) return Fail(sp.error());
  return scanCursor(ctx, *sp, skip, limit, hardLimit() + st_.probeExtra);
}

Result<ScanPlan> ScanExecutor::buildScanPlan(const QueryPlan& plan) {
  ScanPlan sp;
  sp.residual = plan.postScanConditionTree;
  sp.dedup = true;
  if (!plan.primaryIndex) return Fail(newErr("strategy %s needs an index", plan.strategy));
  const bool reverse = plan.reverse();
  bool exact = true;
  if (plan.strategy == kStrategySortIndexScan) {
    auto s = ScanSpecs::fullSpec(plan.primaryIndex, reverse);
    if (!s) return Fail(s.error());
    sp.specs.push_back(std::move(*s));
    sp.resumable = true;
  } else if (plan.strategy == kStrategyCompoundIndexScan) {
    MergedBounds bounds{plan.compoundRangeLo, plan.compoundRangeHi};
    std::vector<IndexableCondition> ranges;
    for (const auto& c : plan.indexConditions) {
      if (isRangeOperator(c.op)) ranges.push_back(c);
    }
    if (ranges.size() > 1) bounds = windowBounds(ranges);
    auto s = ScanSpecs::compoundSpec(plan.primaryIndex, plan.compoundPrefixValues, bounds.lower,
                                     bounds.upper, plan.compoundSuffixExists, reverse);
    if (!s) return Fail(s.error());
    sp.specs.push_back(std::move(*s));
    sp.resumable = true;
  } else if (plan.strategy == kStrategyOrMultiScan) {
    for (const auto& cond : plan.indexConditions) {
      if (!env_.indexes) return Fail(newErr("no index on field %s for an OR term", cond.field));
      auto it = env_.indexes->indexMap.find(cond.field);
      if (it == env_.indexes->indexMap.end()) {
        return Fail(newErr("no index on field %s for an OR term", cond.field));
      }
      auto specs = ScanSpecs::conditionSpecs(it->second, {cond}, false);
      if (!specs) return Fail(specs.error());
      for (auto& s : specs->specs) sp.specs.push_back(std::move(s));
    }
    sp.resumable = false;
  } else {
    auto specs = ScanSpecs::conditionSpecs(plan.primaryIndex, plan.indexConditions, reverse);
    if (!specs) return Fail(specs.error());
    exact = specs->exact;
    if (!exact) sp.residual = env_.rootGroup;
    sp.resumable = exact && specs->specs.size() == 1;
    sp.specs = std::move(specs->specs);
  }
  if (auto st = applyIntersection(plan, sp, exact); !st) return Fail(st.error());
  if (!sp.residual && env_.rootGroup) {
    auto nq = plan.nq
                  ? plan.nq
                  : std::make_shared<const NormalizedQuery>(normalizeQuery(env_.rootGroup.get()));
    if (!nq->conditions.empty()) sp.verify = env_.rootGroup;
  }
  return sp;
}

Status ScanExecutor::applyIntersection(const QueryPlan& plan, ScanPlan& sp, bool exact) {
  if (plan.intersect.empty() || !plan.nq) return platform::Ok();
  ExprSet working = plan.guaranteed;
  const int64_t cap = hardLimit();
  for (const auto& leaf : plan.intersect) {
    auto set = readIntersectionSet(cap, leaf.cond, leaf.index);
    if (!set) return Fail(set.error());
    if (set->second) {
      if (set->first.empty()) sp.empty = true;
      sp.filters.push_back(std::move(set->first));
      if (leaf.guarantees) working.insert(leaf.expr.get());
    } else {
      st_.planWarnings.push_back(platform::Sprintf(
          "the bucket of index '%s' for the condition on field '%s' holds more than the read cap "
          "of %d entries and was not intersected; the condition is evaluated by the residual "
          "filter",
          leaf.index->Name(), leaf.cond.field, cap));
    }
  }
  if (exact) {
    sp.residual = residualFor(plan.condTree, *plan.nq, working);
  } else {
    sp.residual = plan.condTree;
  }
  return platform::Ok();
}

Result<std::pair<std::unordered_set<std::string>, bool>> ScanExecutor::readIntersectionSet(
    int64_t cap, const IndexableCondition& cond, const IndexPtr& index) {
  auto specs = ScanSpecs::conditionSpecs(index, {cond}, false);
  if (!specs) return Fail(specs.error());
  std::unordered_set<std::string> ids;
  ids.reserve(64);
  int64_t count = 0;
  const int batch = batchSize();
  for (const auto& spec : specs->specs) {
    auto cur = spec.open(static_cast<int>(std::min<int64_t>(cap - count + 1, INT32_MAX)));
    if (!cur) return Fail(cur.error());
    auto& c = **cur;
    while (c.HasMore()) {
      auto page = c.Next(batch);
      if (!page) {
        (void)c.Close();  // releases an iterator; nothing to report
        return Fail(page.error());
      }
      if (page->empty()) break;
      st_.intersectionEntries += static_cast<int64_t>(page->size());
      count += static_cast<int64_t>(page->size());
      for (auto& id : *page) ids.insert(std::move(id));
      if (count > cap) {
        (void)c.Close();  // releases an iterator; nothing to report
        return std::make_pair(std::move(ids), false);
      }
    }
    (void)c.Close();  // releases an iterator; nothing to report
  }
  return std::make_pair(std::move(ids), true);
}

std::optional<ScanExecutor::Candidate> ScanExecutor::decodeCandidate(Result<std::string>&& raw,
                                                                     bool wantMap) {
  if (!raw) return std::nullopt;
  Candidate c;
  if (wantMap) {
    auto d = newDocumentAndMapFromRawBytes(*raw);
    if (!d) return std::nullopt;
    c.doc = std::move(d->first);
    c.fields = std::move(d->second);
  } else {
    auto d = newDocumentFromOwnedRawBytes(std::move(*raw));
    if (!d) return std::nullopt;
    c.doc = std::move(*d);
  }
  if (c.doc->Expired()) return std::nullopt;
  return c;
}

std::optional<ScanExecutor::Candidate> ScanExecutor::loadCandidate(const Ctx& ctx,
                                                                   std::string_view id,
                                                                   bool wantMap) {
  return decodeCandidate(env_.engine->Get(ctx, makeDocIdForEngine(env_.collection, id)), wantMap);
}

std::vector<std::optional<ScanExecutor::Candidate>> ScanExecutor::loadCandidates(
    const Ctx& ctx, const std::vector<std::string_view>& ids, bool wantMap) {
  std::vector<std::optional<Candidate>> out;
  out.reserve(ids.size());
  auto* multi = dynamic_cast<EngineMultiGetter*>(env_.engine.get());
  if (multi && ids.size() > 1) {
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (auto id : ids) keys.push_back(makeDocIdForEngine(env_.collection, id));
    auto rows = multi->MultiGet(ctx, keys);
    if (rows) {
      for (auto& raw : *rows) out.push_back(decodeCandidate(std::move(raw), wantMap));
      return out;
    }
    // As with Get, a failed read means not found.
    out.resize(ids.size());
    return out;
  }
  for (auto id : ids) out.push_back(loadCandidate(ctx, id, wantMap));
  return out;
}

bool ScanExecutor::matches(const ConditionGroupPtr& filter, Candidate& c) {
  if (!filter) return true;
  if (c.fields) return env_.evaluator->Matches(*c.fields, filter.get());
  auto m = env_.evaluator->MatchesJSON(c.doc->Doc, filter.get());
  return m && *m;
}

bool ScanExecutor::coveredByEarlierPage(const ScanSpec& spec, const FieldMap& fields,
                                        std::string_view id) {
  if (!spec.entryKeys) return false;
  auto keys = spec.entryKeys(id, fields);
  if (keys.size() <= 1) return false;
  std::optional<std::string> first;
  for (auto& k : keys) {
    if (spec.window && !keyInRange(k, *spec.window)) continue;
    if (!first || (st_.resumeReverse ? k > *first : k < *first)) first = std::move(k);
  }
  if (!first) return false;
  return st_.resumeReverse ? *first >= st_.resumeKey : *first <= st_.resumeKey;
}

Result<std::vector<std::string>> ScanExecutor::scanCursor(const Ctx& ctxIn, ScanPlan& sp,
                                                          int64_t skip, int64_t limit,
                                                          int64_t readCap) {
  const Ctx ctx = ensureCtx(ctxIn);
  std::vector<std::string> results;
  if (limit > 0) results.reserve(static_cast<size_t>(std::min<int64_t>(limit, 256)));
  std::unordered_set<std::string> seen;
  if (sp.dedup) seen.reserve(64);
  const int batch = batchSize();
  const int64_t want = std::max<int64_t>(skip, 0) + std::max<int64_t>(limit, 0);
  const int pageSize = (want > 0 && want < batch) ? static_cast<int>(want) : batch;

  st_.resumable = sp.resumable;
  if (sp.empty) return results;

  const bool resuming = !st_.resumeKey.empty();
  if (resuming) {
    // The key must lie inside a window this scan reads; anything else is a
    // forged or foreign token.
    bool windowed = false, inside = false;
    for (const auto& s : sp.specs) {
      if (!s.window) continue;
      windowed = true;
      inside = inside || keyInRange(st_.resumeKey, *s.window);
    }
    if (windowed && !inside) {
      return Fail(wrapErr(ErrContinuationMismatch,
                          "the continuation token's key lies outside the scanned range"));
    }
  }

  const ConditionGroupPtr& filter = sp.residual ? sp.residual : sp.verify;
  std::vector<size_t> runIdx;
  std::vector<std::string_view> runIds;
  runIdx.reserve(kLoadRun);
  runIds.reserve(kLoadRun);
  int64_t entriesRead = 0;
  int64_t accepted = 0;
  bool stopped = false;
  for (const auto& spec : sp.specs) {
    const bool wantMap =
        resuming && spec.entryKeys != nullptr;  // the coverage check needs the field map
    int totalLimit = 0;
    if (readCap > 0) {
      int64_t remaining = readCap - entriesRead;
      if (remaining <= 0) break;
      totalLimit = static_cast<int>(std::min<int64_t>(remaining, INT32_MAX));
    }
    auto opened = spec.open(totalLimit);
    if (!opened) return Fail(opened.error());
    IndexCursorPtr cur = std::move(*opened);
    auto* keyed = dynamic_cast<IndexCursorImpl*>(cur.get());
    if (resuming) {
      if (keyed) {
        keyed->setAfterKey(st_.resumeKey);
      } else {
        st_.resumable = false;
      }
    }
    while (!stopped && cur->HasMore()) {
      KeyedIndexCursor::Batch page;
      if (keyed) {
        auto b = keyed->NextKeys(pageSize);
        if (!b) {
          (void)cur->Close();  // releases an iterator; nothing to report
          return Fail(b.error());
        }
        page = std::move(*b);
      } else {
        auto b = cur->Next(pageSize);
        if (!b) {
          (void)cur->Close();  // releases an iterator; nothing to report
          return Fail(b.error());
        }
        page.ids = std::move(*b);
      }
      if (page.ids.empty()) break;
      st_.documentsScanned += static_cast<int64_t>(page.ids.size());
      entriesRead += static_cast<int64_t>(page.ids.size());
      // Entries are taken in runs of up to kLoadRun candidates (new ids
      // present in every intersection set) whose documents are read
      // together; the run is then judged entry by entry in scan order.
      for (size_t next = 0; next < page.ids.size() && !stopped;) {
        runIdx.clear();
        runIds.clear();
        for (; next < page.ids.size() && runIdx.size() < kLoadRun; ++next) {
          if (ctx->Err()) {
            (void)cur->Close();  // releases an iterator; nothing to report
            return Fail(ctx->Err());
          }
          const std::string& id = page.ids[next];
          if (sp.dedup && !seen.insert(id).second) continue;
          bool inAll = true;
          for (const auto& f : sp.filters) {
            if (!f.contains(id)) {
              inAll = false;
              break;
            }
          }
          if (!inAll) continue;
          runIdx.push_back(next);
          runIds.push_back(id);
        }
        auto loaded = loadCandidates(ctx, runIds, wantMap);
        for (size_t r = 0; r < runIdx.size(); ++r) {
          if (ctx->Err()) {
            (void)cur->Close();  // releases an iterator; nothing to report
            return Fail(ctx->Err());
          }
          const size_t i = runIdx[r];
          std::string& id = page.ids[i];
          auto& c = loaded[r];
          if (!c) continue;
          if (!matches(filter, *c)) continue;
          if (wantMap && coveredByEarlierPage(spec, *c->fields, id)) continue;
          ++accepted;
          if (accepted <= skip) continue;
          if (i < page.keys.size() && !page.keys[i].empty()) {
            st_.emittedKeys[id] = std::move(page.keys[i]);
          }
          if (st_.docCache.empty() && limit > 0) {
            st_.docCache.reserve(static_cast<size_t>(std::min<int64_t>(limit, 256)));
          }
          st_.docCache[id] = std::move(c->doc);
          results.push_back(std::move(id));
          if (limit > 0 && static_cast<int64_t>(results.size()) >= limit) {
            stopped = true;
            break;
          }
        }
      }
    }
    (void)cur->Close();  // releases an iterator; nothing to report
    if (stopped) return results;
  }
  if (readCap > 0 && entriesRead >= readCap) st_.readCapHit = true;
  return results;
}

}  // namespace quilla::db
