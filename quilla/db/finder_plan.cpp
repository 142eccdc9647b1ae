#include "quilla/db/finder_plan.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "platform/format.h"
#include "quilla/db/compound_index.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/id_index.h"
#include "quilla/db/index_kinds.h"
#include "quilla/db/lexencode.h"
#include "quilla/db/single_index.h"

namespace quilla::db {

using platform::Result;

namespace {

bool isDesc(SortOrder o) { return o == SortOrder::Desc; }

const CompoundIndex* asCompound(const IndexPtr& idx) {
  return dynamic_cast<const CompoundIndex*>(idx.get());
}

bool isFullText(const IndexPtr& idx) {
  return dynamic_cast<const FullTextIndexOps*>(idx.get()) != nullptr;
}

// The order an index delivers its field in: ascending for a single-field
// index, the leading component's order for a compound index standing in.
SortOrder indexOrder(const IndexPtr& idx) {
  if (auto* c = asCompound(idx)) {
    auto fields = c->Fields();
    if (!fields.empty()) return fields[0].Order;
  }
  return SortOrder::Asc;
}

int operatorRank(std::string_view op) {
  if (op == OpEq) return 60;
  if (op == OpContains) return 50;
  if (op == OpIn) return 40;
  if (op == OpStartsWith) return 30;
  if (isRangeOperator(op)) return 20;
  if (op == OpExists) return 10;
  return -1;
}

bool isNonEmptyList(const Any& v) {
  auto [elems, isList] = extractSliceValues(v);
  return isList && !elems.empty();
}

std::vector<IndexableCondition> convertAll(const std::vector<NormalizedCondition>& conds) {
  std::vector<IndexableCondition> out;
  out.reserve(conds.size());
  for (const auto& c : conds) out.push_back(toIndexableCondition(c));
  return out;
}

std::string joinQuotedFields(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += (i + 1 == fields.size()) ? " and " : ", ";
    out += "'" + fields[i] + "'";
  }
  return out;
}

void addWarningOnce(std::vector<std::string>& warnings, std::string text) {
  if (std::find(warnings.begin(), warnings.end(), text) == warnings.end()) {
    warnings.push_back(std::move(text));
  }
}

}  // namespace

bool isRangeOperator(std::string_view op) {
  return op == OpGt || op == OpGte || op == OpLt || op == OpLte || op == OpBetween;
}

int inValueCount(const Any& value) {
  auto [elems, isList] = extractSliceValues(value);
  return isList ? static_cast<int>(elems.size()) : 1;
}

IndexableCondition toIndexableCondition(const NormalizedCondition& c) {
  IndexableCondition out;
  out.field = c.field;
  out.op = c.op;
  if (c.op == OpExists) {
    out.value = true;
    out.negated = !c.exists;
  } else {
    out.value = c.value;
    out.negated = false;
  }
  return out;
}

FinderIndexes buildFinderIndexes(std::vector<IndexPtr> indices) {
  FinderIndexes ix;
  ix.allIndices = std::move(indices);
  for (const auto& idx : ix.allIndices) {
    if (!idx) continue;
    if (isFullText(idx)) {
      ix.fullTextByField[idx->Field()] = idx;
    } else if (auto* c = asCompound(idx)) {
      auto fields = c->Fields();
      for (const auto& f : fields) ix.compoundByField[f.Field].push_back(idx);
      if (!fields.empty() && c->version() >= kCompoundMetaVersion &&
          !ix.indexMap.contains(fields[0].Field)) {
        ix.indexMap[fields[0].Field] = idx;
      }
    } else {
      ix.indexMap[idx->Field()] = idx;
    }
  }
  return ix;
}

QueryPlan basePlan() {
  QueryPlan p;
  p.strategy = kStrategyFullScan;
  p.indexScanDirection = kDirForward;
  p.estimatedResults = -1;
  p.explanation = "no conditions specified";
  p.resumable = true;
  return p;
}

std::string describePlan(const QueryPlan* plan) {
  if (!plan) return {};
  if (!plan->primaryIndex) return plan->strategy;
  return platform::Sprintf("%s on index '%s'", plan->strategy, plan->primaryIndex->Name());
}

std::string standingInWarning(const Index& compound) {
  std::string lead = compound.Field();
  return platform::Sprintf(
      "compound index '%s' is standing in as a single field index on its leading field '%s'; a "
      "single field index on '%s' would serve this query directly",
      compound.Name(), lead, lead);
}

std::optional<std::string> extractIDStartsWithPrefixFromRequiredGroup(const ConditionGroup* group) {
  if (!group || group->GetOperator() != OpAnd || isNegatedGroup(*group)) return std::nullopt;
  std::optional<std::string> best;
  auto consider = [&](std::string candidate) {
    if (!best || candidate.size() > best->size()) best = std::move(candidate);
  };
  for (const auto& member : group->GetConditions()) {
    if (auto* leaf = std::get_if<std::shared_ptr<const ConditionExpression>>(&member)) {
      const auto& c = *leaf;
      if (!c || isNegatedExpr(*c) || c->GetField() != "_id" || c->GetOperator() != OpStartsWith)
        continue;
      Any v = c->GetValue();
      if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
        consider(v.get<std::string>());
      }
    } else if (auto* sub = std::get_if<std::shared_ptr<const ConditionGroup>>(&member)) {
      if (auto p = extractIDStartsWithPrefixFromRequiredGroup(sub->get())) consider(std::move(*p));
    }
  }
  return best;
}

ConditionGroupPtr residualFor(const ConditionGroupPtr& tree, const NormalizedQuery& nq,
                              const ExprSet& guaranteed) {
  if (!tree || nq.conditions.empty()) return nullptr;
  if (nq.rootIsPlainAnd || nq.rootIsFlatOr) {
    bool all = true;
    for (const auto& c : nq.conditions) {
      if (!guaranteed.contains(c.expr.get())) {
        all = false;
        break;
      }
    }
    if (all) return nullptr;
  }
  return tree;
}

DriverChoice chooseDriver(const std::vector<NormalizedCondition>& conds) {
  DriverChoice out;
  int bestRank = -1;
  for (const auto& c : conds) {
    int r = operatorRank(c.op);
    if (r > bestRank) {
      bestRank = r;
      out.best = c;
    }
  }
  if (bestRank < 0) {
    out.best.reset();
    return out;
  }
  if (isRangeOperator(out.best->op)) {
    for (const auto& c : conds) {
      if (isRangeOperator(c.op)) out.drivers.push_back(c);
    }
  } else {
    out.drivers.push_back(*out.best);
  }
  return out;
}

int driverRank(std::string_view op, const Any& value,
               const std::vector<NormalizedCondition>& drivers) {
  int rank = operatorRank(op);
  if (isRangeOperator(op)) {
    auto b = mergeRangeBounds(convertAll(drivers));
    if (!b.lower.open && !b.upper.open) rank = 25;
  } else if (op == OpIn) {
    int n = inValueCount(value);
    if (n > 1) rank = std::max(40 - n, 31);
  }
  return rank;
}

std::optional<EqualityFound> firstEquality(const std::vector<NormalizedCondition>& conds) {
  for (const auto& c : conds) {
    if (c.op == OpEq && !isNonEmptyList(c.value)) return EqualityFound{c.value, &c};
    if (c.op == OpExists && !c.exists) return EqualityFound{compoundNull(), &c};
  }
  return std::nullopt;
}

bool QueryPlanner::indexableLeaf(const NormalizedCondition& c) const {
  const auto& op = c.op;
  bool served = op == OpEq || op == OpIn || isRangeOperator(op) || op == OpExists ||
                op == OpContains || op == OpStartsWith;
  if (!served) return false;
  return !(op == OpEq && isNonEmptyList(c.value));
}

std::vector<IntersectLeaf> QueryPlanner::intersectLeaves(
    const std::vector<NormalizedCondition>& required, const ExprSet& served) const {
  std::vector<IntersectLeaf> leaves;
  for (const auto& c : required) {
    if (served.contains(c.expr.get()) || !indexableLeaf(c)) continue;
    bool qualifies = c.op == OpEq || c.op == OpContains ||
                     (c.op == OpIn && inValueCount(c.value) <= kMaxIntersectInValues);
    if (!qualifies) continue;
    auto it = ix_.indexMap.find(c.field);
    if (it == ix_.indexMap.end()) continue;
    leaves.push_back(
        IntersectLeaf{toIndexableCondition(c), c.expr, it->second, c.op != OpContains});
  }
  return leaves;
}

void QueryPlanner::attachIntersection(QueryPlan& plan,
                                      const std::shared_ptr<const NormalizedQuery>& nq,
                                      const ConditionGroupPtr& tree,
                                      const std::vector<NormalizedCondition>& required,
                                      const ExprSet& served) const {
  plan.nq = nq;
  plan.condTree = tree;
  if (served.size() >= required.size()) return;
  plan.intersect = intersectLeaves(required, served);
  if (plan.intersect.empty()) return;
  ExprSet working = plan.guaranteed;
  std::vector<std::string> fields;
  for (const auto& leaf : plan.intersect) {
    if (leaf.guarantees) working.insert(leaf.expr.get());
    if (std::find(fields.begin(), fields.end(), leaf.cond.field) == fields.end()) {
      fields.push_back(leaf.cond.field);
    }
  }
  if (nq) plan.postScanConditionTree = residualFor(tree, *nq, working);
  plan.explanation += ", intersected with the index buckets of " + joinQuotedFields(fields);
}

PlanCandidate QueryPlanner::singleFieldCandidate(const QueryPlan& base,
                                                 const ConditionGroupPtr& tree,
                                                 const std::shared_ptr<const NormalizedQuery>& nq,
                                                 const IndexPtr& index,
                                                 const std::vector<NormalizedCondition>& conds,
                                                 const std::vector<SortField>& sort) const {
  auto choice = chooseDriver(conds);
  PlanCandidate cand;
  QueryPlan& p = cand.plan;
  p = base;
  p.strategy = kStrategyIndexScan;
  p.primaryIndex = index;
  p.indexConditions = convertAll(choice.drivers);
  p.guaranteed.clear();
  ExprSet served;
  for (const auto& d : choice.drivers) {
    served.insert(d.expr.get());
    if (d.op != OpContains) p.guaranteed.insert(d.expr.get());
  }
  p.postScanConditionTree = nq ? residualFor(tree, *nq, p.guaranteed) : nullptr;
  p.resumable = !(choice.best && choice.best->op == OpIn && inValueCount(choice.best->value) != 1);
  p.explanation = "using index '" + index->Name() + "' on field '" + index->Field() + "' with " +
                  std::to_string(choice.drivers.size()) + " index conditions";
  attachIntersection(p, nq, tree, nq ? nq->required : std::vector<NormalizedCondition>{}, served);
  cand.sorted = sort.size() == 1 && sort[0].Field == index->Field();
  if (cand.sorted) {
    p.strategy = kStrategyIndexScanSorted;
    p.indexSorted = true;
    p.explanation += " in sort order";
    p.indexScanDirection =
        isDesc(sort[0].Order) != isDesc(indexOrder(index)) ? kDirReverse : kDirForward;
  }
  p.warnings = base.warnings;
  if (asCompound(index)) p.warnings.push_back(standingInWarning(*index));
  int rank = choice.best ? driverRank(choice.best->op, choice.best->value, choice.drivers) : -1;
  cand.score = rank + (cand.sorted ? 200 : 0);
  return cand;
}

std::optional<PlanCandidate> QueryPlanner::bestSingleFieldCandidate(
    const QueryPlan& base, const ConditionGroupPtr& tree,
    const std::shared_ptr<const NormalizedQuery>& nq,
    const std::vector<NormalizedCondition>& required, const std::vector<SortField>& sort) const {
  std::vector<std::string> order;
  std::map<std::string, std::vector<NormalizedCondition>> byField;
  for (const auto& c : required) {
    if (!indexableLeaf(c)) continue;
    auto [it, fresh] = byField.try_emplace(c.field);
    if (fresh) order.push_back(c.field);
    it->second.push_back(c);
  }
  std::optional<PlanCandidate> best;
  for (const auto& field : order) {
    auto it = ix_.indexMap.find(field);
    if (it == ix_.indexMap.end()) continue;
    auto cand = singleFieldCandidate(base, tree, nq, it->second, byField[field], sort);
    if (!best || cand.score > best->score) best = std::move(cand);
  }
  return best;
}

std::optional<PlanCandidate> QueryPlanner::bestCompoundCandidate(
    QueryPlan& base, const ConditionGroupPtr& tree,
    const std::shared_ptr<const NormalizedQuery>& nq,
    const std::vector<NormalizedCondition>& required, const IndexPtr& forced,
    const std::vector<SortField>& sort) const {
  if (required.empty()) return std::nullopt;
  std::map<std::string, std::vector<NormalizedCondition>, std::less<>> byField;
  for (const auto& c : required) byField[c.field].push_back(c);
  static const std::vector<NormalizedCondition> kNone;
  auto condsOf = [&](const std::string& f) -> const std::vector<NormalizedCondition>& {
    auto it = byField.find(f);
    return it == byField.end() ? kNone : it->second;
  };

  std::vector<IndexPtr> candidates;
  if (forced) {
    candidates.push_back(forced);
  } else {
    for (const auto& idx : ix_.allIndices) {
      if (asCompound(idx)) candidates.push_back(idx);
    }
  }

  std::optional<PlanCandidate> best;
  for (const auto& idx : candidates) {
    auto* ci = asCompound(idx);
    if (!ci) continue;
    const auto fields = ci->Fields();
    const size_t n = fields.size();

    std::vector<Any> prefix;
    ExprSet guaranteed;
    std::vector<IndexableCondition> indexConds;
    size_t k = 0;
    for (; k < n; ++k) {
      auto eq = firstEquality(condsOf(fields[k].Field));
      if (!eq) break;
      prefix.push_back(eq->value);
      guaranteed.insert(eq->cond->expr.get());
      indexConds.push_back(toIndexableCondition(*eq->cond));
    }
    if (k == 0) continue;

    MergedBounds bounds;
    bool suffixExists = false;
    if (k < n) {
      std::vector<NormalizedCondition> ranges;
      const NormalizedCondition* existsCond = nullptr;
      for (const auto& c : condsOf(fields[k].Field)) {
        if (isRangeOperator(c.op)) {
          ranges.push_back(c);
        } else if (c.op == OpExists && c.exists && !existsCond) {
          existsCond = &c;
        }
      }
      if (!ranges.empty()) {
        bounds = mergeRangeBounds(convertAll(ranges));
        for (const auto& r : ranges) {
          guaranteed.insert(r.expr.get());
          indexConds.push_back(toIndexableCondition(r));
        }
      } else if (existsCond) {
        guaranteed.insert(existsCond->expr.get());
        indexConds.push_back(toIndexableCondition(*existsCond));
        suffixExists = true;
      }
    }
    const bool bounded = !bounds.lower.open || !bounds.upper.open || suffixExists;

    bool sorted = false;
    bool sortReverse = false;
    if (!sort.empty() && n >= k + sort.size()) {
      bool names = true, allSame = true, allOpposite = true;
      for (size_t i = 0; i < sort.size(); ++i) {
        const auto& comp = fields[k + i];
        if (sort[i].Field != comp.Field) {
          names = false;
          break;
        }
        bool same = isDesc(sort[i].Order) == isDesc(comp.Order);
        allSame = allSame && same;
        allOpposite = allOpposite && !same;
      }
      if (names && (allSame || allOpposite)) {
        sorted = true;
        sortReverse = !allSame;
      }
    }
    const bool strong = k >= 2 || bounded || sorted;

    if (!strong && !forced) {
      auto it = ix_.indexMap.find(fields[0].Field);
      if (it != ix_.indexMap.end() && !asCompound(it->second)) continue;
    }
    if (ci->version() < kCompoundMetaVersion && k < n) {
      addWarningOnce(base.warnings,
                     platform::Sprintf("compound index '%s' has sparse entries (metadata version "
                                       "%d) and is limited to full prefix equality plans until it "
                                       "is rebuilt (the database rebuilds it on its next writable "
                                       "open, or call RebuildIndices)",
                                       ci->Name(), ci->version()));
      continue;
    }

    PlanCandidate cand;
    QueryPlan& p = cand.plan;
    p = base;
    p.strategy = kStrategyCompoundIndexScan;
    p.primaryIndex = idx;
    p.compoundPrefixValues = prefix;
    p.compoundRangeLo = bounds.lower;
    p.compoundRangeHi = bounds.upper;
    if (!bounds.lower.open) p.compoundRangeStart = bounds.lower.value;
    if (!bounds.upper.open) p.compoundRangeEnd = bounds.upper.value;
    p.compoundSuffixExists = suffixExists;
    p.indexConditions = indexConds;
    p.guaranteed = guaranteed;
    p.postScanConditionTree = nq ? residualFor(tree, *nq, guaranteed) : nullptr;
    p.resumable = true;
    p.explanation = platform::Sprintf("using compound index '%s' with %d equality prefix fields",
                                      ci->Name(), static_cast<int64_t>(k));
    attachIntersection(p, nq, tree, required, guaranteed);
    if (suffixExists) {
      p.explanation += " and an existing suffix field";
    } else if (bounded) {
      p.explanation += " and a bounded suffix";
    }
    if (sorted) {
      p.explanation += " and index ordered sort";
      p.indexSorted = true;
      p.indexScanDirection = sortReverse ? kDirReverse : kDirForward;
    }
    p.warnings = base.warnings;
    if (!strong) p.warnings.push_back(standingInWarning(*idx));
    cand.score = 100 * static_cast<int>(k) + (bounded ? 10 : 0) + (sorted ? 500 : 0);
    cand.sorted = sorted;
    cand.strong = strong;
    if (!best || cand.score > best->score) best = std::move(cand);
  }
  return best;
}

std::optional<QueryPlan> QueryPlanner::sortStreamPlan(
    const QueryPlan& base, const ConditionGroupPtr& tree,
    const std::shared_ptr<const NormalizedQuery>& nq, const std::vector<SortField>& sort) const {
  if (sort.size() != 1) return std::nullopt;
  auto it = ix_.indexMap.find(sort[0].Field);
  if (it == ix_.indexMap.end()) return std::nullopt;
  const IndexPtr& index = it->second;
  QueryPlan p = base;
  p.strategy = kStrategySortIndexScan;
  p.primaryIndex = index;
  p.indexSorted = true;
  p.indexConditions.clear();
  p.guaranteed.clear();
  p.postScanConditionTree = nq ? residualFor(tree, *nq, p.guaranteed) : nullptr;
  p.resumable = true;
  p.indexScanDirection =
      isDesc(sort[0].Order) != isDesc(indexOrder(index)) ? kDirReverse : kDirForward;
  p.explanation = platform::Sprintf(
      "streaming sort index '%s' on field '%s' with the residual "
      "filter",
      index->Name(), index->Field());
  attachIntersection(p, nq, tree, nq ? nq->required : std::vector<NormalizedCondition>{}, {});
  p.warnings = base.warnings;
  if (asCompound(index)) p.warnings.push_back(standingInWarning(*index));
  return p;
}

std::optional<PlanCandidate> QueryPlanner::orUnionCandidate(
    const QueryPlan& base, const ConditionGroupPtr& tree,
    const std::shared_ptr<const NormalizedQuery>& nq) const {
  if (!nq || !nq->rootIsFlatOr || nq->conditions.empty()) return std::nullopt;
  IndexPtr first;
  for (const auto& c : nq->conditions) {
    if (!indexableLeaf(c)) return std::nullopt;
    auto it = ix_.indexMap.find(c.field);
    if (it == ix_.indexMap.end()) return std::nullopt;
    if (!first) first = it->second;
  }
  PlanCandidate cand;
  QueryPlan& p = cand.plan;
  p = base;
  p.strategy = kStrategyOrMultiScan;
  p.primaryIndex = first;
  p.indexConditions = convertAll(nq->conditions);
  p.guaranteed.clear();
  for (const auto& c : nq->conditions) {
    if (c.op != OpContains) p.guaranteed.insert(c.expr.get());
  }
  p.postScanConditionTree = residualFor(tree, *nq, p.guaranteed);
  p.resumable = false;
  p.explanation =
      platform::Sprintf("using OR multi-scan over %d indexed terms, starting with index '%s'",
                        static_cast<int64_t>(nq->conditions.size()), first->Name());
  cand.score = 1;
  return cand;
}

platform::Result<std::optional<QueryPlan>> QueryPlanner::fullTextCandidate(
    QueryPlan&, const ConditionGroupPtr&, const std::shared_ptr<const NormalizedQuery>&,
    const std::vector<NormalizedCondition>&, const IndexPtr&, const std::vector<SortField>&) const {
  // The full-text planner joins here. Until then no query gets a full-text
  // plan: "$text" conditions are evaluated on each candidate document.
  return std::optional<QueryPlan>();
}

Result<QueryPlan> QueryPlanner::createForcedIndexPlan(
    const QueryPlan& base, const IndexPtr& forced, const ConditionGroupPtr& tree,
    const std::shared_ptr<const NormalizedQuery>& nq,
    const std::vector<NormalizedCondition>& required, const std::vector<SortField>& sort) const {
  auto cannot = [&]() {
    return platform::Fail(newErr("index %s cannot safely satisfy this query", forced->Name()));
  };
  QueryPlan work = base;
  if (isFullText(forced)) {
    auto ft = fullTextCandidate(work, tree, nq, required, forced, sort);
    if (!ft) return platform::Fail(ft.error());
    if (!*ft) return cannot();
    QueryPlan p = std::move(**ft);
    p.forcedIndex = true;
    p.explanation = platform::Sprintf("forced full text index '%s' on field '%s'", forced->Name(),
                                      forced->Field());
    return p;
  }
  if (asCompound(forced)) {
    auto cand = bestCompoundCandidate(work, tree, nq, required, forced, sort);
    if (!cand) return cannot();
    cand->plan.forcedIndex = true;
    return std::move(cand->plan);
  }
  std::vector<NormalizedCondition> onField;
  const std::string field = forced->Field();
  for (const auto& c : required) {
    if (c.field == field && indexableLeaf(c)) onField.push_back(c);
  }
  if (!onField.empty()) {
    auto cand = singleFieldCandidate(work, tree, nq, forced, onField, sort);
    cand.plan.forcedIndex = true;
    cand.plan.explanation =
        platform::Sprintf("forced index '%s' on field '%s'", forced->Name(), field);
    return std::move(cand.plan);
  }
  if (sort.size() == 1 && sort[0].Field == field) {
    auto stream = sortStreamPlan(work, tree, nq, sort);
    if (stream && stream->primaryIndex == forced) {
      stream->forcedIndex = true;
      stream->explanation =
          platform::Sprintf("forced index '%s' used for sort streaming", forced->Name());
      stream->fallback.reset();
      return std::move(*stream);
    }
  }
  return cannot();
}

void QueryPlanner::noteNonLeadingCompoundFields(
    QueryPlan& plan, const std::vector<IndexableCondition>& conds) const {
  std::set<std::string> seen;
  for (const auto& c : conds) {
    if (!seen.insert(c.field).second) continue;
    if (ix_.indexMap.contains(c.field)) continue;
    auto it = ix_.compoundByField.find(c.field);
    if (it == ix_.compoundByField.end() || it->second.empty()) continue;
    plan.warnings.push_back(platform::Sprintf(
        "field '%s' is covered only by compound index '%s' as a non leading field, which the "
        "planner cannot use for this query; declare a single field index on '%s' or put it first "
        "in the compound index",
        c.field, it->second.front()->Name(), c.field));
  }
}

void QueryPlanner::noteNonLeadingCompoundSort(QueryPlan& plan, std::string_view field) const {
  auto it = ix_.compoundByField.find(field);
  if (it == ix_.compoundByField.end() || it->second.empty()) return;
  plan.warnings.push_back(platform::Sprintf(
      "sort field '%s' is covered only by compound index '%s' as a non leading field, which "
      "cannot serve the sort; the results are sorted in memory after a full scan",
      std::string(field), it->second.front()->Name()));
}

Result<QueryPlan> QueryPlanner::createQueryPlan(const ConditionGroupPtr& tree,
                                                const std::vector<SortField>& sortIn,
                                                std::string_view usingIndex) const {
  QueryPlan base = basePlan();
  auto nq = std::make_shared<const NormalizedQuery>(normalizeQuery(tree.get()));

  if (!usingIndex.empty()) {
    for (const auto& idx : ix_.allIndices) {
      if (idx && idx->Name() == usingIndex) {
        return createForcedIndexPlan(base, idx, tree, nq, nq->required, sortIn);
      }
    }
    return platform::Fail(newErr("index %s not found", std::string(usingIndex)));
  }

  auto ft = fullTextCandidate(base, tree, nq, nq->required, nullptr, sortIn);
  if (!ft) return platform::Fail(ft.error());
  if (*ft) return std::move(**ft);

  const std::vector<SortField> sort = base.ignoreSort ? std::vector<SortField>{} : sortIn;
  const bool idSort = sort.size() == 1 && sort[0].Field == "_id";

  if (tree) {
    if (auto prefix = extractIDStartsWithPrefixFromRequiredGroup(tree.get())) {
      base.strategy = kStrategyIDPrefixScan;
      base.idPrefix = *prefix;
      if (idSort) {
        base.indexSorted = true;
        base.indexScanDirection = isDesc(sort[0].Order) ? kDirReverse : kDirForward;
      }
      base.postScanConditionTree = residualFor(tree, *nq, {});
      base.explanation =
          platform::Sprintf("using native document key prefix scan for _id startsWith %q", *prefix);
      return base;
    }
  }
  if (idSort) {
    base.indexSorted = true;
    base.indexScanDirection = isDesc(sort[0].Order) ? kDirReverse : kDirForward;
    base.postScanConditionTree = residualFor(tree, *nq, {});
    base.explanation = "using native document key order for _id sorting";
    return base;
  }

  auto compound = bestCompoundCandidate(base, tree, nq, nq->required, nullptr, sort);
  auto single = bestSingleFieldCandidate(base, tree, nq, nq->required, sort);
  auto orUnion = orUnionCandidate(base, tree, nq);

  if (!sort.empty()) {
    if (compound && compound->sorted) return std::move(compound->plan);
    if (single && single->sorted) return std::move(single->plan);
    if (compound && compound->strong) return std::move(compound->plan);
    if (auto stream = sortStreamPlan(base, tree, nq, sort)) {
      QueryPlan fb;
      if (compound) {
        fb = compound->plan;
      } else if (single) {
        fb = single->plan;
      } else if (orUnion) {
        fb = orUnion->plan;
      } else {
        fb = base;
        fb.postScanConditionTree = nq->conditions.empty() ? nullptr : tree;
        fb.explanation = "full scan with the residual filter";
      }
      fb.indexSorted = false;
      fb.indexScanDirection = kDirForward;
      fb.fallback.reset();
      fb.resumable = false;
      stream->fallback = std::make_shared<QueryPlan>(std::move(fb));
      return std::move(*stream);
    }
    if (!ix_.indexMap.contains(sort[0].Field)) noteNonLeadingCompoundSort(base, sort[0].Field);
  }

  if (compound && compound->strong) return std::move(compound->plan);
  if (single) return std::move(single->plan);
  if (compound) return std::move(compound->plan);
  if (orUnion) return std::move(orUnion->plan);

  base.postScanConditionTree = residualFor(tree, *nq, {});
  if (!nq->conditions.empty()) {
    base.explanation =
        !nq->required.empty()
            ? "no suitable index found, using a full scan with the residual filter"
            : "no required indexable condition (every condition is negated or under an OR), using "
              "a full scan with the residual filter";
    noteNonLeadingCompoundFields(base, convertAll(nq->required));
  } else if (!sort.empty()) {
    base.explanation =
        platform::Sprintf("using full scan with sorting on field '%s'", sort[0].Field);
  }
  return base;
}

}  // namespace quilla::db
