// The finder's planner: from a condition tree, its sort fields and an
// optional forced index name to one QueryPlan, choosing among the
// strategies
//   "full_scan"            every document row, in key order
//   "id_prefix_scan"       the document rows under an "_id" prefix
//   "index_scan"           one single-field index (or a compound index
//                          standing in) for the driver conditions
//   "index_scan_sorted"    the same, delivering the requested sort order
//   "compound_index_scan"  a compound index: equality prefix, optional
//                          bounded or existing suffix
//   "sort_index_scan"      the whole index of the sort field, in sort order
//   "or_multi_scan"        one index scan per branch of a flat "$or"
//   "fulltext_scan"        a full-text index search (planned by the
//                          full-text component)
//
// The planner reads no documents and no index entries: only the finder's
// index lists (FinderIndexes), so the same query over the same index set
// always gets the same plan. Where indices tie, the order of allIndices
// decides (the container lists them by name, the "_id" index last).
//
// Residual rule (every builder): no residual when there is no tree or no
// condition; otherwise the whole tree, except none when the root is a plain
// AND or a flat OR and every condition is in the plan's guaranteed set. The
// residual is never a pruned tree.
//
// Notes, fallbacks and search limits are warnings, never errors. Errors:
// "index %s not found" and "index %s cannot safely satisfy this query".
//
// Thread-safety: a planner belongs to one finder and one task; the lists
// it reads never change after the finder is made.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/condition.h"
#include "quilla/db/finder_plan_normalize.h"
#include "quilla/db/index_range.h"
#include "quilla/index.h"

namespace quilla::db {

inline constexpr std::string_view kStrategyFullScan = "full_scan";
inline constexpr std::string_view kStrategyIDPrefixScan = "id_prefix_scan";
inline constexpr std::string_view kStrategyIndexScan = "index_scan";
inline constexpr std::string_view kStrategyIndexScanSorted = "index_scan_sorted";
inline constexpr std::string_view kStrategyCompoundIndexScan = "compound_index_scan";
inline constexpr std::string_view kStrategySortIndexScan = "sort_index_scan";
inline constexpr std::string_view kStrategyOrMultiScan = "or_multi_scan";
inline constexpr std::string_view kStrategyFullTextScan = "fulltext_scan";

inline constexpr std::string_view kDirForward = "forward";
inline constexpr std::string_view kDirReverse = "reverse";

// Up to this many "$in" values a condition may still filter as an
// intersection bucket.
inline constexpr int kMaxIntersectInValues = 32;

using ExprSet = std::set<const ConditionExpression*>;

// A further condition whose index bucket filters the driver's candidates.
struct IntersectLeaf {
  IndexableCondition cond;
  std::shared_ptr<const ConditionExpression> expr;
  IndexPtr index;
  bool guarantees = false;  // "$eq", "$in": every id of the bucket satisfies cond
};

struct QueryPlan {
  std::string strategy{kStrategyFullScan};
  IndexPtr primaryIndex;
  std::string idPrefix;
  std::string indexScanDirection{kDirForward};
  bool indexSorted = false;
  std::vector<IndexableCondition> indexConditions;
  std::vector<Any> compoundPrefixValues;
  std::optional<Any> compoundRangeStart;
  std::optional<Any> compoundRangeEnd;
  ScanBound compoundRangeLo;
  ScanBound compoundRangeHi;
  bool compoundSuffixExists = false;
  bool forcedIndex = false;
  ConditionGroupPtr postScanConditionTree;
  ExprSet guaranteed;
  bool resumable = true;
  std::shared_ptr<QueryPlan> fallback;
  std::vector<IntersectLeaf> intersect;
  std::shared_ptr<const NormalizedQuery> nq;
  ConditionGroupPtr condTree;
  int64_t estimatedResults = -1;
  std::string explanation;
  std::vector<std::string> warnings;
  // Full-text plans: relevance ordering asked; ignoreSort makes planning
  // and execution ignore the sort fields.
  bool textRelevance = false;
  bool ignoreSort = false;

  bool reverse() const { return indexScanDirection == kDirReverse; }
};

struct PlanCandidate {
  QueryPlan plan;
  int score = 0;
  bool sorted = false;
  bool strong = false;
};

// The index lists the planners read, built once per finder from the
// collection's queryable indices (the "_id" index last).
struct FinderIndexes {
  std::vector<IndexPtr> allIndices;
  // The index a condition on a field may be driven with: single-field and
  // "_id" indices replace earlier entries; a dense compound index (version
  // 3 or more) enters for its leading field only when that has none yet.
  std::map<std::string, IndexPtr, std::less<>> indexMap;
  // Every compound index holding the field at any position, in list order.
  std::map<std::string, std::vector<IndexPtr>, std::less<>> compoundByField;
  std::map<std::string, IndexPtr, std::less<>> fullTextByField;
};
FinderIndexes buildFinderIndexes(std::vector<IndexPtr> indices);

// The default plan of every run: a full scan in key order.
QueryPlan basePlan();
// "" for no plan; the strategy without a primary index; else
// "<strategy> on index '<name>'".
std::string describePlan(const QueryPlan* plan);
// The longest non-empty "$starts_with" text on "_id" among the positive
// leaves reached through "$and" groups only (the first of equal length).
std::optional<std::string> extractIDStartsWithPrefixFromRequiredGroup(const ConditionGroup* group);
std::string standingInWarning(const Index& compound);

// Operator helpers shared with the scan executor.
bool isRangeOperator(std::string_view op);
// The number of elements of a list value, else 1.
int inValueCount(const Any& value);
IndexableCondition toIndexableCondition(const NormalizedCondition& c);

class QueryPlanner {
 public:
  explicit QueryPlanner(const FinderIndexes& indexes) : ix_(indexes) {}

  // The plan for the tree (may be null) and sort fields; usingIndex names a
  // forced index ("" for none).
  platform::Result<QueryPlan> createQueryPlan(const ConditionGroupPtr& tree,
                                              const std::vector<SortField>& sort,
                                              std::string_view usingIndex) const;

  // The steps, exposed for tests and the full-text planner.
  std::optional<PlanCandidate> bestSingleFieldCandidate(
      const QueryPlan& base, const ConditionGroupPtr& tree,
      const std::shared_ptr<const NormalizedQuery>& nq,
      const std::vector<NormalizedCondition>& required, const std::vector<SortField>& sort) const;
  PlanCandidate singleFieldCandidate(const QueryPlan& base, const ConditionGroupPtr& tree,
                                     const std::shared_ptr<const NormalizedQuery>& nq,
                                     const IndexPtr& index,
                                     const std::vector<NormalizedCondition>& conds,
                                     const std::vector<SortField>& sort) const;
  // forced: a compound index to try alone (its weak candidates are kept).
  std::optional<PlanCandidate> bestCompoundCandidate(
      QueryPlan& base, const ConditionGroupPtr& tree,
      const std::shared_ptr<const NormalizedQuery>& nq,
      const std::vector<NormalizedCondition>& required, const IndexPtr& forced,
      const std::vector<SortField>& sort) const;
  std::optional<QueryPlan> sortStreamPlan(const QueryPlan& base, const ConditionGroupPtr& tree,
                                          const std::shared_ptr<const NormalizedQuery>& nq,
                                          const std::vector<SortField>& sort) const;
  std::optional<PlanCandidate> orUnionCandidate(
      const QueryPlan& base, const ConditionGroupPtr& tree,
      const std::shared_ptr<const NormalizedQuery>& nq) const;
  platform::Result<QueryPlan> createForcedIndexPlan(
      const QueryPlan& base, const IndexPtr& forced, const ConditionGroupPtr& tree,
      const std::shared_ptr<const NormalizedQuery>& nq,
      const std::vector<NormalizedCondition>& required, const std::vector<SortField>& sort) const;
  // Records the normalized query and tree in the plan and attaches every
  // further required "$eq", "$in" (at most 32 values) or "$contains"
  // condition with an index as an intersection leaf.
  void attachIntersection(QueryPlan& plan, const std::shared_ptr<const NormalizedQuery>& nq,
                          const ConditionGroupPtr& tree,
                          const std::vector<NormalizedCondition>& required,
                          const ExprSet& served) const;
  bool indexableLeaf(const NormalizedCondition& c) const;
  void noteNonLeadingCompoundFields(QueryPlan& plan,
                                    const std::vector<IndexableCondition>& conds) const;
  void noteNonLeadingCompoundSort(QueryPlan& plan, std::string_view field) const;

 private:
  std::vector<IntersectLeaf> intersectLeaves(const std::vector<NormalizedCondition>& required,
                                             const ExprSet& served) const;
  // The plan of the full-text planner, when it has one; it joins here.
  platform::Result<std::optional<QueryPlan>> fullTextCandidate(
      QueryPlan& base, const ConditionGroupPtr& tree,
      const std::shared_ptr<const NormalizedQuery>& nq,
      const std::vector<NormalizedCondition>& required, const IndexPtr& forced,
      const std::vector<SortField>& sort) const;

  const FinderIndexes& ix_;
};

// The residual rule.
ConditionGroupPtr residualFor(const ConditionGroupPtr& tree, const NormalizedQuery& nq,
                              const ExprSet& guaranteed);

// The driver conditions among the conditions on one field and the best
// condition (first of the highest operator rank); empty when none ranks.
struct DriverChoice {
  std::vector<NormalizedCondition> drivers;
  std::optional<NormalizedCondition> best;
};
DriverChoice chooseDriver(const std::vector<NormalizedCondition>& conds);
int driverRank(std::string_view op, const Any& value,
               const std::vector<NormalizedCondition>& drivers);
// The first equality value for a compound prefix: "$eq" with a value that
// is not a non-empty list, or "$exists" false (the compound null marker).
struct EqualityFound {
  Any value;
  const NormalizedCondition* cond = nullptr;
};
std::optional<EqualityFound> firstEquality(const std::vector<NormalizedCondition>& conds);

}  // namespace quilla::db
