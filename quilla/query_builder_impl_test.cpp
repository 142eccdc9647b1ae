#include "quilla/query_builder_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "quilla/compare.h"

namespace quilla {
namespace {

using V = std::vector<Any>;

// A condition "<f> $eq 1" as the JSON form writes it.
std::string C(const char* f) {
  return std::string(R"({"field":")") + f + R"(","operator":"$eq","value":1})";
}
std::string G(const char* op, std::initializer_list<std::string> items) {
  std::string s = std::string(R"({"operator":")") + op + R"(","conditions":[)";
  bool first = true;
  for (const auto& i : items) {
    if (!first) s += ',';
    first = false;
    s += i;
  }
  return s + "]}";
}
std::string Q(const std::string& group, const std::string& options = "{}") {
  return R"({"group":)" + group + R"(,"options":)" + options + "}";
}

std::string exported(QueryBuilderImpl& b) {
  auto r = b.ExportJSON();
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("");
}

// The active group, exported on its own.
std::string active(QueryBuilderImpl& b) {
  std::string out;
  EXPECT_TRUE(conditionGroupToQueryGroup(out, *b.activeGroup()).has_value());
  return out;
}

TEST(QueryBuilderShape, TreeShapesAsExportedJSON) {
  struct Case {
    const char* name;
    std::function<void(QueryBuilderImpl&)> build;
    std::string wantTree;    // the root group
    std::string wantActive;  // the active group before export closes groups
  };
  const Case cases[] = {
      {"new builder", [](QueryBuilderImpl&) {}, G("$and", {}), G("$and", {})},
      {"where and", [](QueryBuilderImpl& b) { b.Where("a", "$eq", {1}).And("b", "$eq", {1}); },
       G("$and", {C("a"), C("b")}), G("$and", {C("a"), C("b")})},
      {"where or", [](QueryBuilderImpl& b) { b.Where("a", "$eq", {1}).Or("b", "$eq", {1}); },
       G("$or", {C("a"), C("b")}), G("$or", {C("a"), C("b")})},
      {"where and or",
       [](QueryBuilderImpl& b) {
         b.Where("a", "$eq", {1}).And("b", "$eq", {1}).Or("c", "$eq", {1});
       },
       G("$or", {G("$and", {C("a"), C("b")}), C("c")}),
       G("$or", {G("$and", {C("a"), C("b")}), C("c")})},
      {"where or and",
       [](QueryBuilderImpl& b) {
         b.Where("a", "$eq", {1}).Or("b", "$eq", {1}).And("c", "$eq", {1});
       },
       G("$or", {C("a"), C("b"), G("$and", {C("c")})}), G("$and", {C("c")})},
      {"where or and or",
       [](QueryBuilderImpl& b) {
         b.Where("a", "$eq", {1}).Or("b", "$eq", {1}).And("c", "$eq", {1}).Or("d", "$eq", {1});
       },
       G("$or", {C("a"), C("b"), G("$or", {C("c"), C("d")})}), G("$or", {C("c"), C("d")})},
      {"where replaces",
       [](QueryBuilderImpl& b) {
         b.Where("a", "$eq", {1}).And("b", "$eq", {1}).Where("c", "$eq", {1});
       },
       G("$and", {C("c")}), G("$and", {C("c")})},
      {"and-not group",
       [](QueryBuilderImpl& b) {
         b.Where("a", "$eq", {1}).AndNotGroup().Where("b", "$eq", {1}).EndGroup().And("c", "$eq",
                                                                                      {1});
       },
       G("$and", {C("a"), G("$not", {C("b")}), C("c")}),
       G("$and", {C("a"), G("$not", {C("b")}), C("c")})},
      {"and-not group under or",
       [](QueryBuilderImpl& b) { b.Where("a", "$eq", {1}).Or("b", "$eq", {1}).AndNotGroup(); },
       G("$or", {C("a"), C("b"), G("$and", {G("$not", {})})}), G("$not", {})},
      {"and-not group under or then end",
       [](QueryBuilderImpl& b) {
         b.Where("a", "$eq", {1}).Or("b", "$eq", {1}).AndNotGroup().EndGroup();
       },
       G("$or", {C("a"), C("b"), G("$and", {G("$not", {})})}), G("$and", {G("$not", {})})},
      {"or-not group under and",
       [](QueryBuilderImpl& b) { b.Where("a", "$eq", {1}).OrNotGroup().Where("b", "$eq", {1}); },
       G("$and", {C("a"), G("$or", {G("$not", {C("b")})})}), G("$not", {C("b")})},
      {"or group left open",
       [](QueryBuilderImpl& b) { b.Where("a", "$eq", {1}).OrGroup().Where("b", "$eq", {1}); },
       G("$and", {C("a"), G("$or", {C("b")})}), G("$or", {C("b")})},
      {"nested or wraps the active group",
       [](QueryBuilderImpl& b) {
         b.AndGroup().Where("a", "$eq", {1}).And("b", "$eq", {1}).Or("c", "$eq", {1});
       },
       G("$and", {G("$or", {G("$and", {C("a"), C("b")}), C("c")})}),
       G("$or", {G("$and", {C("a"), C("b")}), C("c")})},
      {"or-not appends to an or group",
       [](QueryBuilderImpl& b) {
         b.Where("a", "$eq", {1}).Or("b", "$eq", {1}).OrNot("c", "$eq", {1});
       },
       G("$or", {C("a"), C("b"), R"({"field":"c","operator":"$eq","value":1,"negated":true})"}),
       G("$or", {C("a"), C("b"), R"({"field":"c","operator":"$eq","value":1,"negated":true})"})},
      {"root of a not group regrouped by or",
       [](QueryBuilderImpl& b) {
         b.NotGroup().Where("a", "$eq", {1}).And("b", "$eq", {1});
         b.EndGroup().Or("c", "$eq", {1});
       },
       G("$and", {G("$or", {G("$not", {C("a"), G("$and", {C("b")})}), C("c")})}),
       G("$or", {G("$not", {C("a"), G("$and", {C("b")})}), C("c")})},
      // An empty active group gives no alternative: Or does not widen the
      // query to every document.
      {"or on a new builder", [](QueryBuilderImpl& b) { b.Or("x", "$eq", {1}); },
       G("$or", {C("x")}), G("$or", {C("x")})},
      {"or on an empty nested group",
       [](QueryBuilderImpl& b) { b.Where("a", "$eq", {1}).AndGroup().Or("x", "$eq", {1}); },
       G("$and", {C("a"), G("$or", {C("x")})}), G("$or", {C("x")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryBuilderImpl b;
    c.build(b);
    EXPECT_EQ(active(b), c.wantActive);
    EXPECT_EQ(exported(b), Q(c.wantTree));
    // Export closed every open group.
    EXPECT_EQ(b.activeGroup(), b.rootGroup());
  }
}

TEST(QueryBuilderShape, OrOnRootWithSeveralItemsLeavesRootActive) {
  QueryBuilderImpl b;
  b.Where("a", "$eq", {1}).And("b", "$eq", {1}).Or("c", "$eq", {1});
  EXPECT_EQ(b.activeGroup(), b.rootGroup());
  // The regrouped items know their new parent: a group among them closes
  // back to the "$and" that now holds it.
  QueryBuilderImpl n;
  n.Where("a", "$eq", {1}).AndGroup().Where("b", "$eq", {1});
  n.EndGroup().Or("c", "$eq", {1});
  auto inner = std::get<std::shared_ptr<ConditionGroupImpl>>(n.rootGroup()->items()[0]);
  auto nested = std::get<std::shared_ptr<ConditionGroupImpl>>(inner->items()[1]);
  EXPECT_EQ(nested->parent(), inner);
  EXPECT_EQ(inner->parent(), n.rootGroup());
}

TEST(QueryBuilderErrors, FirstErrorStopsBuildingButNotOptions) {
  QueryBuilderImpl b;
  b.Where("a", "$eq", {1}).EndGroup();  // at the root
  b.And("b", "$eq", {1}).AndGroup().Limit(5).Skip(2).SortBy("a", SortOrder::Desc);
  auto r = b.ExportJSON();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "already at root level, cannot end group");
  EXPECT_EQ(b.rootGroup()->items().size(), 1u);
  EXPECT_EQ(b.limit(), 5);
  EXPECT_EQ(b.skip(), 2);
  EXPECT_EQ(b.sortFields().size(), 1u);
  // UsingIndex replaces the recorded error with its own.
  b.UsingIndex("");
  EXPECT_EQ(b.ExportJSON().error().Message(), "index name cannot be empty");
  EXPECT_EQ(b.ExportQuillaQL(false).error().Message(), "index name cannot be empty");
}

TEST(QueryBuilderErrors, ValueCountsPerOperator) {
  struct Case {
    const char* op;
    V values;
    const char* wantErr;  // nullptr: accepted
  };
  const Case cases[] = {
      {"$between", {1}, "invalid number of values for operator $between"},
      {"$between", {1, 2, 3}, "invalid number of values for operator $between"},
      {"$eq", {}, "invalid number of values for operator $eq"},
      {"$eq", {1, 2}, "invalid number of values for operator $eq"},
      {"$in", {}, "invalid number of values for operator $in"},
      {"$exists", {true, false}, "invalid number of values for operator $exists"},
      {"$contains", {}, "invalid number of values for operator $contains"},
      {"$text", {}, "invalid number of values for operator $text"},
      {"$text", {"  "}, "the $text search expression is empty"},
      {"$ne", {}, "invalid number of values for operator $ne"},
      {"$ne", {5}, nullptr},
      {"$in", {1, 2, 3}, nullptr},
      {"$exists", {}, nullptr},
      {"$text", {"fox"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    QueryBuilderImpl b;
    b.Where("f", c.op, c.values);
    if (c.wantErr) {
      ASSERT_TRUE(b.err());
      EXPECT_EQ(b.err().Message(), c.wantErr);
      EXPECT_TRUE(b.rootGroup()->items().empty());
    } else {
      EXPECT_FALSE(b.err()) << b.err().Message();
      EXPECT_EQ(b.rootGroup()->items().size(), 1u);
    }
  }
}

TEST(QueryBuilderValues, StoredValuePerOperator) {
  struct Case {
    const char* name;
    const char* op;
    V values;
    Any want;
  };
  const Case cases[] = {
      {"exists default", "$exists", {}, true},
      {"exists false", "$exists", {false}, false},
      {"in several", "$in", {1, 2, 3}, Any::array({1, 2, 3})},
      {"in one list", "$in", {Any::array({"x", "y"})}, Any::array({"x", "y"})},
      {"in one plain value", "$in", {7}, Any::array({7})},
      {"between", "$between", {1, 10}, Any::array({1, 10})},
      {"eq first value", "$eq", {Any::array({1, 2})}, Any::array({1, 2})},
      {"unknown operator", "$ne", {5}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryBuilderImpl b;
    b.Where("f", c.op, c.values);
    ASSERT_EQ(b.rootGroup()->items().size(), 1u);
    auto cond = std::get<std::shared_ptr<ConditionExpressionImpl>>(b.rootGroup()->items()[0]);
    EXPECT_EQ(cond->GetValue(), c.want);
    EXPECT_EQ(cond->GetOperator(), c.op);
  }
}

TEST(QueryBuilderJSON, OptionsAndIndexAreWritten) {
  QueryBuilderImpl b;
  b.Where("age", "$gt", {30}).AndNot("name", "$starts_with", {"<x>"});
  b.Skip(10).Limit(5).SortBy("age", SortOrder::Desc).ThenBy("name", SortOrder::Asc);
  b.FailOnTruncation(true);
  b.ResumeAfter("tok");
  b.WithTextScore(true);
  b.UsingIndex("by_age");
  EXPECT_EQ(
      exported(b),
      R"({"group":{"operator":"$and","conditions":[{"field":"age","operator":"$gt","value":30},)"
      R"({"field":"name","operator":"$starts_with","value":"\u003cx\u003e","negated":true}]},)"
      R"("options":{"skip":10,"limit":5,"sortFields":[{"Field":"age","Order":1},)"
      R"({"Field":"name","Order":0}],"failOnTruncation":true,"resumeAfter":"tok",)"
      R"("includeTextScore":true},"using_index":"by_age"})");
}

TEST(QueryBuilderJSON, RoundTripsThroughImport) {
  QueryBuilderImpl b;
  b.Where("a", "$in", {1, "x", true}).Or("b.c", "$between", {1.5, 9});
  b.AndNotGroup().Where("d", "$exists", {}).And("e", "$text", {Any{{"search", "fox"}}});
  b.EndGroup().And("f", "$eq", {Any{{"k", Any::array({1, nullptr})}}});
  b.Skip(3).Limit(4).SortBy("a", SortOrder::Desc).UsingIndex("ix");
  b.FailOnTruncation(true);
  std::string first = exported(b);
  QueryBuilderImpl c;
  ASSERT_TRUE(c.ImportJSON(first).has_value());
  EXPECT_EQ(exported(c), first);
  EXPECT_EQ(c.skip(), 3);
  EXPECT_EQ(c.usingIndex(), "ix");
  EXPECT_TRUE(c.failOnTruncation());
  // The imported tree has the same shape and negations.
  auto root = c.rootGroup();
  EXPECT_EQ(root->op(), "$or");
  auto g = std::get<std::shared_ptr<ConditionGroupImpl>>(root->items()[2]);
  EXPECT_EQ(g->op(), "$and");
  EXPECT_EQ(std::get<std::shared_ptr<ConditionGroupImpl>>(g->items()[0])->op(), "$not");
}

TEST(QueryBuilderJSON, ImportRules) {
  // An empty object: empty "$and" root; skip, limit and sort kept; the other
  // options and the forced index reset; the recorded error kept.
  QueryBuilderImpl b;
  b.Where("a", "$eq", {1}).Skip(2).Limit(3).SortBy("a", SortOrder::Asc);
  b.UsingIndex("ix");
  b.FailOnTruncation(true);
  b.ResumeAfter("t");
  b.WithTextScore(true);
  b.EndGroup();
  ASSERT_TRUE(b.ImportJSON("{}").has_value());
  EXPECT_TRUE(b.rootGroup()->items().empty());
  EXPECT_EQ(b.rootGroup()->op(), "$and");
  EXPECT_EQ(b.skip(), 2);
  EXPECT_EQ(b.limit(), 3);
  EXPECT_EQ(b.sortFields().size(), 1u);
  EXPECT_EQ(b.usingIndex(), "");
  EXPECT_FALSE(b.failOnTruncation());
  EXPECT_EQ(b.resumeAfter(), "");
  EXPECT_FALSE(b.includeTextScore());
  EXPECT_EQ(b.err().Message(), "already at root level, cannot end group");

  // Present options replace all of them; a number arrives as a double; an
  // unknown operator text is taken as it is.
  QueryBuilderImpl c;
  c.Skip(9);
  ASSERT_TRUE(c.ImportJSON(R"({"group":{"operator":"weird","conditions":[)"
                           R"({"field":"n","operator":"$ne","value":25}]},"options":{"limit":7}})")
                  .has_value());
  EXPECT_EQ(c.skip(), 0);
  EXPECT_EQ(c.limit(), 7);
  EXPECT_EQ(c.rootGroup()->op(), "weird");
  auto cond = std::get<std::shared_ptr<ConditionExpressionImpl>>(c.rootGroup()->items()[0]);
  EXPECT_TRUE(cond->value().is_number_float());
  EXPECT_EQ(cond->value(), Any(25.0));
  EXPECT_EQ(cond->op(), "$ne");
}

TEST(QueryBuilderJSON, ImportFailures) {
  struct Case {
    const char* name;
    const char* json;
    const char* wantPrefix;
    size_t itemsKept;
  };
  const Case cases[] = {
      {"malformed", "{", "failed to deserialize query: ", 0},
      {"group not an object", R"({"group":5})", "failed to deserialize query: ", 0},
      {"skip not an integer", R"({"options":{"skip":1.5}})", "failed to deserialize query: ", 0},
      {"missing operator", R"({"group":{"operator":"$and","conditions":[{"field":"a"}]}})",
       "invalid condition format: missing operator", 0},
      {"item not an object", R"({"group":{"operator":"$and","conditions":["x"]}})",
       "failed to decode condition: ", 0},
      {"bad nested group",
       R"({"group":{"operator":"$and","conditions":[{"operator":1,"conditions":[]}]}})",
       "failed to parse query group: ", 0},
      {"bad condition field",
       R"({"group":{"operator":"$and","conditions":[{"field":1,"operator":"$eq"}]}})",
       "failed to parse query condition: ", 0},
      {"earlier items stay",
       R"({"group":{"operator":"$and","conditions":[{"field":"a","operator":"$eq"},{}]}})",
       "invalid condition format: missing operator", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryBuilderImpl b;
    auto st = b.ImportJSON(c.json);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with(c.wantPrefix)) << st.error().Message();
    EXPECT_EQ(b.rootGroup()->items().size(), c.itemsKept);
  }
  std::string deep(600, '[');
  deep = R"({"group":{"operator":"$and","conditions":[{"operator":"$eq","value":)" + deep;
  QueryBuilderImpl d;
  auto st = d.ImportJSON(deep);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to deserialize query: "));
}

TEST(QueryBuilderJSON, EmptyOperatorIsLeftOutAndThenRefused) {
  QueryBuilderImpl b;
  b.Where("a", "", {1});
  std::string text = exported(b);
  EXPECT_EQ(text, Q(G("$and", {R"({"field":"a","value":1})"})));
  QueryBuilderImpl c;
  auto st = c.ImportJSON(text);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "invalid condition format: missing operator");
}

TEST(QueryBuilderJSON, ValueJSONCannotHoldFailsExport) {
  QueryBuilderImpl b;
  b.Where("a", "$eq", {std::nan("")});
  auto r = b.ExportJSON();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("failed to serialize query: "))
      << r.error().Message();
}

TEST(QueryBuilderRun, OnlyAFinderRunsOrPlans) {
  QueryBuilderImpl b;
  auto run = b.Run(nullptr);
  EXPECT_FALSE(run.cursor);
  EXPECT_EQ(run.err.Message(),
            "queryBuilderEx cannot execute queries directly; use a finderEx instead");
  EXPECT_EQ(b.Eval().error().Message(),
            "queryBuilderEx cannot evaluate query plans; use a finderEx instead");
  // The condition tree is the live root.
  EXPECT_EQ(b.GetConditionTree().get(), b.rootGroup().get());
}

TEST(TextSearchValue, AcceptedFormsAndMessages) {
  struct Case {
    const char* name;
    Any value;
    const char* wantErr;
    const char* wantSearch;
    const char* wantOp;
  };
  const Case cases[] = {
      {"text", "  quick fox ", nullptr, "  quick fox ", ""},
      {"blank text", " \t\u3000", "the $text search expression is empty", nullptr, nullptr},
      {"object", Any{{"search", "fox"}}, nullptr, "fox", ""},
      {"object with operator", Any{{"search", "fox"}, {"operator", " OR "}}, nullptr, "fox",
       " OR "},
      {"object blank search", Any{{"search", " "}},
       "the $text object needs a non empty search string", nullptr, nullptr},
      {"object search not text", Any{{"search", 5}},
       "the $text object needs a non empty search string", nullptr, nullptr},
      {"extra key", Any{{"search", "fox"}, {"limit", 3}},
       "the $text object accepts only search and operator, not limit", nullptr, nullptr},
      {"operator number", Any{{"search", "fox"}, {"operator", 1}},
       "the $text operator must be \"and\" or \"or\"", nullptr, nullptr},
      {"operator xor", Any{{"search", "fox"}, {"operator", "xor"}},
       "unknown full text operator: xor (expected and or or)", nullptr, nullptr},
      {"list", Any::array({"fox"}),
       "the $text value must be a search expression string or an object with search and "
       "operator, got []interface {}",
       nullptr, nullptr},
      {"number", 5.0,
       "the $text value must be a search expression string or an object with search and "
       "operator, got float64",
       nullptr, nullptr},
      {"none", Any(),
       "the $text value must be a search expression string or an object with search and "
       "operator, got <nil>",
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = textSearchValue(c.value);
    if (c.wantErr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.wantErr);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->first, c.wantSearch);
      EXPECT_EQ(r->second, c.wantOp);
    }
  }
}

}  // namespace
}  // namespace quilla
