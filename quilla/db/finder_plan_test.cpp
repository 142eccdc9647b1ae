// Planner tables: which strategy, index, direction and residual a query gets
// over a given set of indices. The planner reads no data, so the indices
// here are bare objects without an engine.
#include "quilla/db/finder_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quilla/db/compound_index.h"
#include "quilla/db/id_index.h"
#include "quilla/db/single_index.h"
#include "quilla/query_builder_impl.h"

namespace quilla::db {
namespace {

using Vals = std::vector<Any>;

IndexPtr single(std::string name, std::string field) {
  return std::make_shared<SingleIndex>(nullptr, "c\x1f" + name, name, "c", field,
                                       IndexType::General);
}
IndexPtr compound(std::string name, std::vector<IndexField> fields, int version = 3) {
  return std::make_shared<CompoundIndex>(nullptr, "c\x1f" + name, name, "c", std::move(fields),
                                         IndexType::General, version);
}
IndexField asc(std::string f) { return IndexField{std::move(f), SortOrder::Asc}; }
IndexField desc(std::string f) { return IndexField{std::move(f), SortOrder::Desc}; }

FinderIndexes indexesOf(std::vector<IndexPtr> list) {
  list.push_back(std::make_shared<VirtualIdIndex>(nullptr, "c"));
  return buildFinderIndexes(std::move(list));
}

struct PlanCase {
  std::string name;
  std::vector<IndexPtr> indices;
  std::function<void(QueryBuilderImpl&)> query;
  std::string usingIndex;
  std::string strategy;
  std::string index;  // "" = no primary index
  std::string direction = "forward";
  bool residual = false;
  bool indexSorted = false;
  bool resumable = true;
  std::string explanation;  // exact when not empty
  std::vector<std::string> warningsContain;
  size_t warnings = 0;
  std::vector<std::string> intersectFields;
};

QueryPlan planOf(const PlanCase& c) {
  QueryBuilderImpl b;
  c.query(b);
  b.closeOpenGroups();
  auto ix = indexesOf(c.indices);
  auto p = QueryPlanner(ix).createQueryPlan(b.rootGroup(), b.sortFields(), c.usingIndex);
  EXPECT_TRUE(p) << c.name << ": " << (p ? "" : p.error().Message());
  return p ? *p : QueryPlan{};
}

const std::string kStanding =
    "compound index 'bc' is standing in as a single field index on its leading field 'b'; a "
    "single field index on 'b' would serve this query directly";

TEST(FinderPlanTest, ChoosesStrategyIndexDirectionAndResidual) {
  auto ia = single("ia", "a");
  auto ib = single("ib", "b");
  auto ic = single("ic", "c");
  auto abc = compound("abc", {asc("a"), asc("b"), asc("c")});
  Vals forty;
  for (int i = 0; i < 40; ++i) forty.push_back(i);

  std::vector<PlanCase> cases = {
      {.name = "no conditions, no sort",
       .query = [](auto&) {},
       .strategy = "full_scan",
       .explanation = "no conditions specified"},
      {.name = "sort on an unindexed field",
       .query = [](auto& b) { b.SortBy("z", SortOrder::Asc); },
       .strategy = "full_scan",
       .explanation = "using full scan with sorting on field 'z'"},
      {.name = "sort on a non-leading compound field",
       .indices = {abc},
       .query = [](auto& b) { b.SortBy("b", SortOrder::Asc); },
       .strategy = "full_scan",
       .explanation = "using full scan with sorting on field 'b'",
       .warningsContain =
           {"sort field 'b' is covered only by compound index 'abc' as a non leading "
            "field, which cannot serve the sort; the results are sorted in memory "
            "after a full scan"},
       .warnings = 1},
      {.name = "sort on an indexed field streams the index",
       .indices = {ib},
       .query = [](auto& b) { b.SortBy("b", SortOrder::Asc); },
       .strategy = "sort_index_scan",
       .index = "ib",
       .indexSorted = true,
       .explanation = "streaming sort index 'ib' on field 'b' with the residual filter"},
      {.name = "sort by _id descending",
       .query = [](auto& b) { b.SortBy("_id", SortOrder::Desc); },
       .strategy = "full_scan",
       .direction = "reverse",
       .indexSorted = true,
       .explanation = "using native document key order for _id sorting"},
      {.name = "_id prefix with sort by _id descending",
       .query =
           [](auto& b) {
             b.Where("_id", "$starts_with", {"abc"});
             b.SortBy("_id", SortOrder::Desc);
           },
       .strategy = "id_prefix_scan",
       .direction = "reverse",
       .residual = true,
       .indexSorted = true,
       .explanation = "using native document key prefix scan for _id startsWith \"abc\""},
      {.name = "two equalities: driver a, bucket b",
       .indices = {ia, ib},
       .query = [](auto& b) { b.Where("a", "$eq", {1}).And("b", "$eq", {2}); },
       .strategy = "index_scan",
       .index = "ia",
       .explanation = "using index 'ia' on field 'a' with 1 index conditions, intersected with the "
                      "index buckets of 'b'",
       .intersectFields = {"b"}},
      {.name = "equality and range: ranges are never intersected",
       .indices = {ia, ib},
       .query = [](auto& b) { b.Where("a", "$eq", {1}).And("b", "$gt", {5}); },
       .strategy = "index_scan",
       .index = "ia",
       .residual = true,
       .explanation = "using index 'ia' on field 'a' with 1 index conditions"},
      {.name = "two range conditions drive together",
       .indices = {ib},
       .query = [](auto& b) { b.Where("b", "$gt", {5}).And("b", "$lt", {9}); },
       .strategy = "index_scan",
       .index = "ib",
       .explanation = "using index 'ib' on field 'b' with 2 index conditions"},
      {.name = "a long $in loses to an equality and is not intersected",
       .indices = {ia, ic},
       .query = [&](auto& b) { b.Where("a", "$in", forty).And("c", "$eq", {3}); },
       .strategy = "index_scan",
       .index = "ic",
       .residual = true,
       .explanation = "using index 'ic' on field 'c' with 1 index conditions"},
      {.name = "$in of two values is not resumable",
       .indices = {ia},
       .query =
           [](auto& b) {
             b.Where("a", "$in", {1, 2});
           },
       .strategy = "index_scan",
       .index = "ia",
       .resumable = false},
      {.name = "$in of one value is resumable",
       .indices = {ia},
       .query = [](auto& b) { b.Where("a", "$in", {1}); },
       .strategy = "index_scan",
       .index = "ia"},
      {.name = "range with sort descending on its index",
       .indices = {ib},
       .query =
           [](auto& b) {
             b.Where("b", "$gt", {5});
             b.SortBy("b", SortOrder::Desc);
           },
       .strategy = "index_scan_sorted",
       .index = "ib",
       .direction = "reverse",
       .indexSorted = true,
       .explanation = "using index 'ib' on field 'b' with 1 index conditions in sort order"},
      {.name = "descending compound leader standing in delivers descending order forward",
       .indices = {compound("bc", {desc("b"), asc("c")})},
       .query =
           [](auto& b) {
             b.Where("b", "$gt", {5});
             b.SortBy("b", SortOrder::Desc);
           },
       .strategy = "index_scan_sorted",
       .index = "bc",
       .indexSorted = true,
       .warningsContain = {kStanding},
       .warnings = 1},
      {.name = "$contains driver keeps the residual",
       .indices = {ia},
       .query = [](auto& b) { b.Where("a", "$contains", {1}); },
       .strategy = "index_scan",
       .index = "ia",
       .residual = true},
      {.name = "root $or over unindexed fields",
       .query = [](auto& b) { b.Where("x", "$eq", {1}).Or("y", "$eq", {2}); },
       .strategy = "full_scan",
       .residual = true,
       .explanation = "no required indexable condition (every condition is negated or under an "
                      "OR), using a full scan with the residual filter"},
      {.name = "required condition on an unindexed field",
       .indices = {abc},
       .query = [](auto& b) { b.Where("b", "$eq", {1}); },
       .strategy = "full_scan",
       .residual = true,
       .explanation = "no suitable index found, using a full scan with the residual filter",
       .warningsContain = {"field 'b' is covered only by compound index 'abc' as a non leading "
                           "field, which the planner cannot use for this query; declare a single "
                           "field index on 'b' or put it first in the compound index"},
       .warnings = 1},
      // Compound plans.
      {.name = "compound prefix of two and a bounded suffix",
       .indices = {abc},
       .query = [](auto& b) { b.Where("a", "$eq", {1}).And("b", "$eq", {2}).And("c", "$gt", {5}); },
       .strategy = "compound_index_scan",
       .index = "abc",
       .explanation = "using compound index 'abc' with 2 equality prefix fields and a bounded "
                      "suffix"},
      {.name = "weak compound candidate loses to a single-field index on its leader",
       .indices = {abc, ia},
       .query = [](auto& b) { b.Where("a", "$eq", {1}).And("c", "$eq", {3}); },
       .strategy = "index_scan",
       .index = "ia",
       .residual = true},
      {.name = "compound sorted by the next components",
       .indices = {abc},
       .query =
           [](auto& b) {
             b.Where("a", "$eq", {1});
             b.SortBy("b", SortOrder::Asc).ThenBy("c", SortOrder::Asc);
           },
       .strategy = "compound_index_scan",
       .index = "abc",
       .indexSorted = true,
       .explanation = "using compound index 'abc' with 1 equality prefix fields and index ordered "
                      "sort"},
      {.name = "compound sorted all descending scans in reverse",
       .indices = {abc},
       .query =
           [](auto& b) {
             b.Where("a", "$eq", {1});
             b.SortBy("b", SortOrder::Desc).ThenBy("c", SortOrder::Desc);
           },
       .strategy = "compound_index_scan",
       .index = "abc",
       .direction = "reverse",
       .indexSorted = true},
      {.name = "$exists false is a prefix equality",
       .indices = {compound("ab", {asc("a"), asc("b")})},
       .query = [](auto& b) { b.Where("a", "$eq", {1}).And("b", "$exists", {false}); },
       .strategy = "compound_index_scan",
       .index = "ab",
       .explanation = "using compound index 'ab' with 2 equality prefix fields"},
      {.name = "$exists true makes an existing suffix",
       .indices = {abc},
       .query = [](auto& b) { b.Where("a", "$eq", {1}).And("b", "$exists", {true}); },
       .strategy = "compound_index_scan",
       .index = "abc",
       .explanation = "using compound index 'abc' with 1 equality prefix fields and an existing "
                      "suffix field"},
      {.name = "equal compound scores: the earlier index wins",
       .indices = {compound("ab1", {asc("a"), asc("b")}), compound("ab2", {asc("a"), asc("b")})},
       .query = [](auto& b) { b.Where("a", "$eq", {1}).And("b", "$eq", {2}); },
       .strategy = "compound_index_scan",
       .index = "ab1"},
      {.name = "flat $or over indexed fields",
       .indices = {ia, ib},
       .query =
           [](auto& b) {
             b.Where("a", "$eq", {1}).Or("b", "$in", {2, 3});
           },
       .strategy = "or_multi_scan",
       .index = "ia",
       .resumable = false,
       .explanation = "using OR multi-scan over 2 indexed terms, starting with index 'ia'"},
      {.name = "flat $or with an unindexed branch",
       .indices = {ia},
       .query = [](auto& b) { b.Where("a", "$eq", {1}).Or("z", "$eq", {2}); },
       .strategy = "full_scan",
       .residual = true},
      {.name = "flat $or with an $ends_with branch",
       .indices = {ia, ib},
       .query = [](auto& b) { b.Where("a", "$eq", {1}).Or("b", "$ends_with", {"x"}); },
       .strategy = "full_scan",
       .residual = true},
      {.name = "flat $or with a $contains branch keeps the residual",
       .indices = {ia, ib},
       .query = [](auto& b) { b.Where("a", "$eq", {1}).Or("b", "$contains", {2}); },
       .strategy = "or_multi_scan",
       .index = "ia",
       .residual = true,
       .resumable = false},
      {.name = "sort descending streams a single-field index in reverse",
       .indices = {ib},
       .query = [](auto& b) { b.SortBy("b", SortOrder::Desc); },
       .strategy = "sort_index_scan",
       .index = "ib",
       .direction = "reverse",
       .indexSorted = true},
      {.name = "sort descending streams a descending compound leader forward",
       .indices = {compound("bc", {desc("b"), asc("c")})},
       .query = [](auto& b) { b.SortBy("b", SortOrder::Desc); },
       .strategy = "sort_index_scan",
       .index = "bc",
       .indexSorted = true,
       .warningsContain = {kStanding},
       .warnings = 1},
      {.name = "forced index used for sort streaming",
       .indices = {single("ix", "x")},
       .query = [](auto& b) { b.SortBy("x", SortOrder::Asc); },
       .usingIndex = "ix",
       .strategy = "sort_index_scan",
       .index = "ix",
       .indexSorted = true,
       .explanation = "forced index 'ix' used for sort streaming"},
      {.name = "forced index with conditions on its field",
       .indices = {ia, single("ia2", "a")},
       .query = [](auto& b) { b.Where("a", "$eq", {1}); },
       .usingIndex = "ia",
       .strategy = "index_scan",
       .index = "ia",
       .explanation = "forced index 'ia' on field 'a'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryPlan p = planOf(c);
    EXPECT_EQ(p.strategy, c.strategy);
    EXPECT_EQ(p.primaryIndex ? p.primaryIndex->Name() : "", c.index);
    EXPECT_EQ(p.indexScanDirection, c.direction);
    EXPECT_EQ(p.postScanConditionTree != nullptr, c.residual);
    EXPECT_EQ(p.indexSorted, c.indexSorted);
    EXPECT_EQ(p.resumable, c.resumable);
    if (!c.explanation.empty()) {
      EXPECT_EQ(p.explanation, c.explanation);
    }
    EXPECT_EQ(p.warnings.size(), c.warnings);
    for (const auto& w : c.warningsContain) {
      EXPECT_NE(std::find(p.warnings.begin(), p.warnings.end(), w), p.warnings.end()) << w;
    }
    std::vector<std::string> leafFields;
    for (const auto& l : p.intersect) leafFields.push_back(l.cond.field);
    EXPECT_EQ(leafFields, c.intersectFields);
  }
}

// Scores of the candidate builders, and the candidates that are dropped.
TEST(FinderPlanTest, CandidateScores) {
  auto ib = single("ib", "b");
  auto abc = compound("abc", {asc("a"), asc("b"), asc("c")});
  struct ScoreCase {
    std::string name;
    std::function<void(QueryBuilderImpl&)> query;
    std::vector<IndexPtr> indices;
    bool compoundKind;
    int score;  // -1: no candidate
    bool strong = false;
  };
  std::vector<ScoreCase> cases = {
      {"range alone ranks 20", [](auto& b) { b.Where("b", "$gt", {5}); }, {ib}, false, 20},
      {"two-sided range ranks 25",
       [](auto& b) { b.Where("b", "$gt", {5}).And("b", "$lt", {9}); },
       {ib},
       false,
       25},
      {"sorted range ranks 220",
       [](auto& b) {
         b.Where("b", "$gt", {5});
         b.SortBy("b", SortOrder::Desc);
       },
       {ib},
       false,
       220},
      {"$in of three values ranks 37",
       [](auto& b) {
         b.Where("b", "$in", {1, 2, 3});
       },
       {ib},
       false,
       37},
      {"$in of nine values ranks 31",
       [](auto& b) {
         b.Where("b", "$in", {1, 2, 3, 4, 5, 6, 7, 8, 9});
       },
       {ib},
       false,
       31},
      {"compound k=2 bounded",
       [](auto& b) { b.Where("a", "$eq", {1}).And("b", "$eq", {2}).And("c", "$gt", {5}); },
       {abc},
       true,
       210,
       true},
      {"compound k=1 weak stands in",
       [](auto& b) { b.Where("a", "$eq", {1}).And("c", "$eq", {3}); },
       {abc},
       true,
       100,
       false},
      {"compound weak dropped for a single-field leader",
       [](auto& b) { b.Where("a", "$eq", {1}).And("c", "$eq", {3}); },
       {abc, single("ia", "a")},
       true,
       -1},
      {"compound sorted",
       [](auto& b) {
         b.Where("a", "$eq", {1});
         b.SortBy("b", SortOrder::Asc).ThenBy("c", SortOrder::Asc);
       },
       {abc},
       true,
       600,
       true},
      {"compound mixed sort orders are not sorted",
       [](auto& b) {
         b.Where("a", "$eq", {1});
         b.SortBy("b", SortOrder::Asc).ThenBy("c", SortOrder::Desc);
       },
       {abc},
       true,
       100,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryBuilderImpl b;
    c.query(b);
    b.closeOpenGroups();
    auto ix = indexesOf(c.indices);
    QueryPlanner planner(ix);
    auto nq = std::make_shared<const NormalizedQuery>(normalizeQuery(b.rootGroup().get()));
    QueryPlan base = basePlan();
    std::optional<PlanCandidate> cand =
        c.compoundKind ? planner.bestCompoundCandidate(base, b.rootGroup(), nq, nq->required,
                                                       nullptr, b.sortFields())
                       : planner.bestSingleFieldCandidate(base, b.rootGroup(), nq, nq->required,
                                                          b.sortFields());
    if (c.score < 0) {
      EXPECT_FALSE(cand);
      continue;
    }
    ASSERT_TRUE(cand);
    EXPECT_EQ(cand->score, c.score);
    if (c.compoundKind) {
      EXPECT_EQ(cand->strong, c.strong);
    }
  }
}

TEST(FinderPlanTest, SparseCompoundIndexServesOnlyFullPrefixesAndWarnsOnce) {
  auto sparse = compound("abc", {asc("a"), asc("b"), asc("c")}, 2);
  const std::string warning =
      "compound index 'abc' has sparse entries (metadata version 2) and is limited to full "
      "prefix equality plans until it is rebuilt (the database rebuilds it on its next writable "
      "open, or call RebuildIndices)";
  PlanCase partial{.name = "partial",
                   .indices = {sparse, compound("abc2", {asc("a"), asc("b"), asc("c")}, 2)},
                   .query = [](auto& b) { b.Where("a", "$eq", {1}).And("b", "$eq", {2}); }};
  QueryPlan p = planOf(partial);
  EXPECT_EQ(p.strategy, "full_scan");
  EXPECT_EQ(std::count(p.warnings.begin(), p.warnings.end(), warning), 1);

  // Planning meets the same index twice (as a forced index's candidate and
  // again): the text stays listed once.
  QueryBuilderImpl b;
  b.Where("a", "$eq", {1}).And("b", "$eq", {2});
  b.closeOpenGroups();
  auto ix = indexesOf({sparse});
  QueryPlanner planner(ix);
  auto nq = std::make_shared<const NormalizedQuery>(normalizeQuery(b.rootGroup().get()));
  QueryPlan base = basePlan();
  EXPECT_FALSE(planner.bestCompoundCandidate(base, b.rootGroup(), nq, nq->required, nullptr, {}));
  EXPECT_FALSE(planner.bestCompoundCandidate(base, b.rootGroup(), nq, nq->required, nullptr, {}));
  EXPECT_EQ(base.warnings, std::vector<std::string>{warning});

  PlanCase full{.name = "full prefix", .indices = {sparse}, .query = [](auto& b) {
                  b.Where("a", "$eq", {1}).And("b", "$eq", {2}).And("c", "$eq", {3});
                }};
  p = planOf(full);
  EXPECT_EQ(p.strategy, "compound_index_scan");
  EXPECT_EQ(p.compoundPrefixValues.size(), 3u);
}

TEST(FinderPlanTest, ForcedIndexErrors) {
  struct ErrCase {
    std::string name;
    std::vector<IndexPtr> indices;
    std::function<void(QueryBuilderImpl&)> query;
    std::string usingIndex;
    std::string message;
  };
  std::vector<ErrCase> cases = {
      {"unknown index",
       {},
       [](auto& b) { b.Where("a", "$eq", {1}); },
       "nope",
       "index nope not found"},
      {"no condition on the forced field",
       {single("ix", "x")},
       [](auto& b) { b.Where("y", "$eq", {1}); },
       "ix",
       "index ix cannot safely satisfy this query"},
      {"sort field served by another index",
       {single("ix", "x"), single("ix2", "x")},
       [](auto& b) { b.SortBy("x", SortOrder::Asc); },
       "ix",
       "index ix cannot safely satisfy this query"},
      {"forced compound without a prefix",
       {compound("abc", {asc("a"), asc("b")})},
       [](auto& b) { b.Where("b", "$eq", {1}); },
       "abc",
       "index abc cannot safely satisfy this query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryBuilderImpl b;
    c.query(b);
    b.closeOpenGroups();
    auto ix = indexesOf(c.indices);
    auto p = QueryPlanner(ix).createQueryPlan(b.rootGroup(), b.sortFields(), c.usingIndex);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.message);
  }
}

TEST(FinderPlanTest, ForcedWeakCompoundIsKept) {
  auto abc = compound("abc", {asc("a"), asc("b"), asc("c")});
  PlanCase c{.name = "forced weak compound",
             .indices = {abc, single("ia", "a")},
             .query = [](auto& b) { b.Where("a", "$eq", {1}); },
             .usingIndex = "abc"};
  QueryPlan p = planOf(c);
  EXPECT_EQ(p.strategy, "compound_index_scan");
  EXPECT_TRUE(p.forcedIndex);
  EXPECT_EQ(p.warnings.size(), 1u);
}

TEST(FinderPlanTest, SortStreamingCarriesItsFallback) {
  PlanCase c{.name = "stream with a single-field fallback",
             .indices = {single("ia", "a"), single("ib", "b")},
             .query = [](auto& b) {
               b.Where("a", "$eq", {1});
               b.SortBy("b", SortOrder::Asc);
             }};
  QueryPlan p = planOf(c);
  ASSERT_EQ(p.strategy, "sort_index_scan");
  ASSERT_TRUE(p.fallback);
  EXPECT_EQ(describePlan(p.fallback.get()), "index_scan on index 'ia'");
  EXPECT_FALSE(p.fallback->resumable);
  EXPECT_FALSE(p.fallback->indexSorted);
  EXPECT_FALSE(p.fallback->fallback);
}

TEST(FinderPlanTest, DescribePlan) {
  EXPECT_EQ(describePlan(nullptr), "");
  QueryPlan full = basePlan();
  EXPECT_EQ(describePlan(&full), "full_scan");
  QueryPlan comp = basePlan();
  comp.strategy = "compound_index_scan";
  comp.primaryIndex = compound("abc", {asc("a"), asc("b")});
  EXPECT_EQ(describePlan(&comp), "compound_index_scan on index 'abc'");
}

TEST(FinderPlanTest, IDPrefixExtraction) {
  struct Case {
    std::string name;
    std::function<void(QueryBuilderImpl&)> query;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"longest in nested $and wins",
       [](auto& b) {
         b.Where("_id", "$starts_with", {"ab"});
         b.AndGroup().Where("_id", "$starts_with", {"abc"}).EndGroup();
       },
       "abc"},
      {"empty text is no candidate", [](auto& b) { b.Where("_id", "$starts_with", {""}); },
       std::nullopt},
      {"under $or no prefix",
       [](auto& b) { b.Where("_id", "$starts_with", {"ab"}).Or("x", "$eq", {1}); }, std::nullopt},
      {"negated leaf no prefix", [](auto& b) { b.WhereNot("_id", "$starts_with", {"ab"}); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryBuilderImpl b;
    c.query(b);
    b.closeOpenGroups();
    EXPECT_EQ(extractIDStartsWithPrefixFromRequiredGroup(b.rootGroup().get()), c.want);
  }
}

}  // namespace
}  // namespace quilla::db
