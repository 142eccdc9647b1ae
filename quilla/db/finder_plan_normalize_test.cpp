#include "quilla/db/finder_plan_normalize.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quilla/query_builder_impl.h"

namespace quilla::db {
namespace {

// One record in short form: field, operator, negated, required (and for
// "$exists" the folded value).
struct Rec {
  std::string field;
  std::string op;
  bool negated;
  bool required;
  Any value = nullptr;  // checked when not null
};

struct Case {
  std::string name;
  std::function<void(QueryBuilderImpl&)> query;
  bool plainAnd;
  bool flatOr;
  std::vector<Rec> recs;
};

TEST(FinderPlanNormalizeTest, FlattensTrees) {
  std::vector<Case> cases = {
      {"empty root", [](auto&) {}, true, false, {}},
      {"and with a negated leaf",
       [](auto& b) { b.Where("a", "$eq", {1}).AndNot("b", "$eq", {2}); },
       true,
       false,
       {{"a", "$eq", false, true}, {"b", "$eq", true, false}}},
      {"negated $exists folds into exists",
       [](auto& b) { b.WhereNot("a", "$exists", {true}); },
       true,
       false,
       {{"a", "$exists", false, true, false}}},
      {"flat or of three",
       [](auto& b) { b.Where("a", "$eq", {1}).Or("b", "$eq", {2}).Or("c", "$eq", {3}); },
       false,
       true,
       {{"a", "$eq", false, false}, {"b", "$eq", false, false}, {"c", "$eq", false, false}}},
      {"or with a negated leaf is not flat",
       [](auto& b) { b.Where("a", "$eq", {1}).Or("b", "$eq", {2}).OrNot("c", "$eq", {3}); },
       false,
       false,
       {{"a", "$eq", false, false}, {"b", "$eq", false, false}, {"c", "$eq", true, false}}},
      {"nested or under and",
       [](auto& b) {
         b.Where("a", "$eq", {1});
         b.AndGroup().Where("b", "$eq", {2}).Or("c", "$eq", {3}).EndGroup();
       },
       false,
       false,
       {{"a", "$eq", false, true}, {"b", "$eq", false, false}, {"c", "$eq", false, false}}},
      {"negated leaf in a not group cancels",
       [](auto& b) { b.NotGroup().WhereNot("a", "$eq", {1}).EndGroup(); },
       false,
       false,
       {{"a", "$eq", false, false}}},
      {"$in scalar becomes a list",
       [](auto& b) { b.Where("a", "$in", {5}); },
       true,
       false,
       {{"a", "$in", false, true, Any::parse("[5]")}}},
      {"$exists with a non-boolean is true",
       [](auto& b) { b.Where("a", "$exists", {"x"}); },
       true,
       false,
       {{"a", "$exists", false, true, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryBuilderImpl b;
    c.query(b);
    ASSERT_FALSE(b.err()) << b.err().Message();
    b.closeOpenGroups();
    auto nq = normalizeQuery(b.rootGroup().get());
    EXPECT_EQ(nq.rootIsPlainAnd, c.plainAnd);
    EXPECT_EQ(nq.rootIsFlatOr, c.flatOr);
    ASSERT_EQ(nq.conditions.size(), c.recs.size());
    size_t required = 0;
    for (size_t i = 0; i < c.recs.size(); ++i) {
      const auto& got = nq.conditions[i];
      const auto& want = c.recs[i];
      EXPECT_EQ(got.field, want.field);
      EXPECT_EQ(got.op, want.op);
      EXPECT_EQ(got.negated, want.negated) << i;
      EXPECT_EQ(got.required, want.required) << i;
      if (!want.value.is_null()) {
        EXPECT_EQ(got.value, want.value) << i;
      }
      if (want.required) ++required;
    }
    EXPECT_EQ(nq.required.size(), required);
  }
}

TEST(FinderPlanNormalizeTest, NullRootAndEmptyOrRoot) {
  auto nq = normalizeQuery(nullptr);
  EXPECT_TRUE(nq.rootIsPlainAnd);
  EXPECT_FALSE(nq.rootIsFlatOr);
  ConditionGroupImpl orRoot{std::string(OpOr)};
  nq = normalizeQuery(&orRoot);
  EXPECT_TRUE(nq.conditions.empty());
  EXPECT_TRUE(nq.rootIsFlatOr);
  EXPECT_FALSE(nq.rootIsPlainAnd);
}

}  // namespace
}  // namespace quilla::db
