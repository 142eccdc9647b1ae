#include "quilla/db/condition_eval.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quilla/query_builder_impl.h"

namespace quilla::db {
namespace {

using Build = std::function<void(QueryBuilderImpl&)>;

// A query from its JSON form, for shapes the building calls never make.
Build fromJSON(std::string group) {
  return [group](QueryBuilderImpl& b) {
    ASSERT_TRUE(b.ImportJSON(R"({"group":)" + group + "}").has_value());
  };
}
Build where(const char* f, const char* op, std::vector<Any> vals) {
  return [=](QueryBuilderImpl& b) { b.Where(f, op, vals); };
}
Build whereNot(const char* f, const char* op, std::vector<Any> vals) {
  return [=](QueryBuilderImpl& b) { b.WhereNot(f, op, vals); };
}

struct Case {
  const char* name;
  const char* doc;
  Build query;
  bool want;
};

void runCases(const std::vector<Case>& cases, ConditionEvaluator& ev) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + c.doc);
    QueryBuilderImpl b;
    c.query(b);
    auto tree = b.GetConditionTree();
    EXPECT_EQ(ev.Matches(Any::parse(c.doc), tree), c.want);
    // Reading the fields straight from the JSON text agrees.
    auto raw = ev.MatchesJSON(c.doc, tree.get());
    ASSERT_TRUE(raw.has_value()) << raw.error().Message();
    EXPECT_EQ(*raw, c.want);
  }
}

TEST(ConditionEval, ExistsAndNoValue) {
  ConditionEvaluator ev;
  runCases(
      {
          {"exists true on null", R"({"f":null})", where("f", "$exists", {true}), false},
          {"exists true on value", R"({"f":0})", where("f", "$exists", {true}), true},
          {"exists false on null", R"({"f":null})", where("f", "$exists", {false}), true},
          {"exists false on absent", R"({})", where("f", "$exists", {false}), true},
          {"exists default", R"({"f":""})", where("f", "$exists", {}), true},
          {"exists 1 acts as true", R"({"f":null})", where("f", "$exists", {1}), false},
          {"exists 1 on value", R"({"f":[]})", where("f", "$exists", {1}), true},
          {"eq none on absent", R"({})", where("f", "$eq", {Any()}), true},
          {"eq none on null", R"({"f":null})", where("f", "$eq", {Any()}), true},
          {"eq none on value", R"({"f":1})", where("f", "$eq", {Any()}), false},
          {"eq value on absent", R"({})", where("f", "$eq", {5}), false},
          {"eq value on null", R"({"f":null})", where("f", "$eq", {5}), false},
          {"in with none on absent", R"({})", where("f", "$in", {Any(), 1}), false},
          {"gt on absent", R"({})", where("f", "$gt", {0}), false},
      },
      ev);
}

TEST(ConditionEval, ListsFanOut) {
  ConditionEvaluator ev;
  runCases(
      {
          {"eq element", R"({"f":[1,2,3]})", where("f", "$eq", {2}), true},
          {"gt element", R"({"f":[1,2,3]})", where("f", "$gt", {2}), true},
          {"gt no element", R"({"f":[1,2,3]})", where("f", "$gt", {3}), false},
          {"eq whole list", R"({"f":[1,2,3]})", where("f", "$eq", {Any::array({1, 2, 3})}), true},
          {"eq other list", R"({"f":[1,2,3]})", where("f", "$eq", {Any::array({1, 2})}), false},
          {"contains", R"({"f":[1,2,3]})", where("f", "$contains", {2}), true},
          {"contains missing", R"({"f":[1,2,3]})", where("f", "$contains", {4}), false},
          {"contains on text", R"({"f":"abc"})", where("f", "$contains", {"b"}), false},
          {"contains on text itself", R"({"f":"abc"})", where("f", "$contains", {"abc"}), false},
          {"empty list eq empty", R"({"f":[]})", where("f", "$eq", {Any::array()}), true},
          {"empty list in", R"({"f":[]})", where("f", "$in", {1, 2}), false},
          {"empty list in empty", R"({"f":[]})", where("f", "$in", {Any::array()}), false},
          {"in element", R"({"f":["x","y"]})", where("f", "$in", {"y", "z"}), true},
          {"in non-list value", R"({"f":5})",
           fromJSON(
               R"({"operator":"$and","conditions":[{"field":"f","operator":"$in","value":5}]})"),
           true},
          {"starts with element", R"({"f":["abc","x"]})", where("f", "$starts_with", {"ab"}), true},
      },
      ev);
}

TEST(ConditionEval, RangesAndBetween) {
  ConditionEvaluator ev;
  runCases(
      {
          {"between low bound", R"({"f":1})", where("f", "$between", {1, 10}), true},
          {"between high bound", R"({"f":10})", where("f", "$between", {1, 10}), true},
          {"between outside", R"({"f":11})", where("f", "$between", {1, 10}), false},
          {"between one element", R"({"f":1})",
           fromJSON(
               R"({"operator":"$and","conditions":[{"field":"f","operator":"$between","value":[1]}]})"),
           false},
          {"between not a list", R"({"f":1})",
           fromJSON(
               R"({"operator":"$and","conditions":[{"field":"f","operator":"$between","value":1}]})"),
           false},
          {"between across classes", R"({"f":"5"})", where("f", "$between", {1, 10}), false},
          {"gt across classes", R"({"f":5})", where("f", "$gt", {"a"}), false},
          {"text never in a number range", R"({"f":"9"})", where("f", "$lt", {100}), false},
          {"lte texts", R"({"f":"abc"})", where("f", "$lte", {"abd"}), true},
          {"gte numbers mixed kinds", R"({"f":2.5})", where("f", "$gte", {2}), true},
          {"negated gt on absent", R"({})", whereNot("f", "$gt", {5}), true},
          {"negated gt on text", R"({"f":"x"})", whereNot("f", "$gt", {5}), true},
          {"negated gt on equal", R"({"f":5})", whereNot("f", "$gt", {5}), true},
          {"negated gt on larger", R"({"f":6})", whereNot("f", "$gt", {5}), false},
          {"negated unknown operator", R"({"f":1})", whereNot("f", "$ne", {1}), true},
          {"unknown operator", R"({"f":1})", where("f", "$ne", {2}), false},
      },
      ev);
}

TEST(ConditionEval, PathsAndStrings) {
  ConditionEvaluator ev;
  runCases(
      {
          {"nested path", R"({"a":{"b":3}})", where("a.b", "$eq", {3}), true},
          {"path into list of objects", R"({"a":[{"b":3}]})", where("a.b", "$eq", {3}), false},
          {"path into list exists", R"({"a":[{"b":3}]})", where("a.b", "$exists", {}), false},
          {"path through a number", R"({"a":5})", where("a.b", "$exists", {}), false},
          {"dotted key unreachable", R"({"a.b":1})", where("a.b", "$exists", {}), false},
          {"starts with", R"({"s":"hello"})", where("s", "$starts_with", {"he"}), true},
          {"ends with", R"({"s":"hello"})", where("s", "$ends_with", {"llo"}), true},
          {"substring", R"({"s":"hello"})", where("s", "$has_substring", {"ell"}), true},
          {"empty needle", R"({"s":"x"})", where("s", "$has_substring", {""}), true},
          {"number needle rendered", R"({"s":"123"})", where("s", "$starts_with", {12}), true},
          {"string op on number field", R"({"s":123})", where("s", "$starts_with", {"1"}), false},
          {"case matters without index", R"({"s":"abc"})", where("s", "$eq", {"ABC"}), false},
          {"prefix case without index", R"({"s":"abc"})", where("s", "$starts_with", {"AB"}),
           false},
      },
      ev);
}

TEST(ConditionEval, TextIndexFieldsIgnoreCase) {
  ConditionEvaluator ev({"s", "l"}, {});
  runCases(
      {
          {"eq", R"({"s":"abc"})", where("s", "$eq", {"ABC"}), true},
          {"starts with", R"({"s":"abc"})", where("s", "$starts_with", {"AB"}), true},
          {"in list", R"({"s":"\u00e9t\u00e9"})", where("s", "$in", {"\u00c9T\u00c9", "x"}), true},
          {"list field", R"({"l":["X","Y"]})", where("l", "$contains", {"y"}), true},
          {"range", R"({"s":"b"})", where("s", "$gt", {"A"}), true},
          {"other field keeps case", R"({"t":"abc"})", where("t", "$eq", {"ABC"}), false},
      },
      ev);
}

TEST(ConditionEval, Groups) {
  ConditionEvaluator ev;
  runCases(
      {
          {"empty and", R"({})", fromJSON(R"({"operator":"$and","conditions":[]})"), true},
          {"empty or", R"({})", fromJSON(R"({"operator":"$or","conditions":[]})"), false},
          {"empty not", R"({})", fromJSON(R"({"operator":"$not","conditions":[]})"), false},
          {"unknown operator acts as and", R"({"a":1})",
           fromJSON(R"({"operator":"??","conditions":[{"field":"a","operator":"$eq","value":1}]})"),
           true},
          {"or one holds", R"({"a":1,"b":2})",
           [](QueryBuilderImpl& b) { b.Where("a", "$eq", {9}).Or("b", "$eq", {2}); }, true},
          {"or none holds", R"({"a":1,"b":2})",
           [](QueryBuilderImpl& b) { b.Where("a", "$eq", {9}).Or("b", "$eq", {9}); }, false},
          {"not: one item fails", R"({"a":1,"b":2})",
           [](QueryBuilderImpl& b) { b.NotGroup().Where("a", "$eq", {1}).And("b", "$eq", {9}); },
           true},
          {"not: every item holds", R"({"a":1,"b":2})",
           fromJSON(R"({"operator":"$not","conditions":[{"field":"a","operator":"$eq","value":1},)"
                    R"({"field":"b","operator":"$eq","value":2}]})"),
           false},
          {"and-not group", R"({"a":1,"b":2})",
           [](QueryBuilderImpl& b) {
             b.Where("a", "$eq", {1}).AndNotGroup().Where("b", "$eq", {2});
           },
           false},
          {"or on empty root is not everything", R"({"a":1})",
           [](QueryBuilderImpl& b) { b.Or("a", "$eq", {2}); }, false},
      },
      ev);
}

TEST(ConditionEval, FullTextConditions) {
  ConditionEvaluator ev;
  auto text = [](Any v) { return where("t", "$text", {std::move(v)}); };
  runCases(
      {
          {"and with exclusion", R"({"t":"alpha gamma"})", text("alpha -beta"), true},
          {"excluded term present", R"({"t":"alpha beta"})", text("alpha -beta"), false},
          {"and needs all", R"({"t":"alpha"})", text("alpha gamma"), false},
          {"or needs one", R"({"t":"gamma"})",
           text(Any{{"search", "alpha gamma"}, {"operator", "or"}}), true},
          {"only exclusion matches nothing", R"({"t":"gamma"})", text("-beta"), false},
          {"phrase", R"({"t":"the quick brown fox"})", text("\"quick brown\""), true},
          {"phrase out of order", R"({"t":"brown quick"})", text("\"quick brown\""), false},
          {"prefix", R"({"t":"quickly"})", text("qui*"), true},
          {"fuzzy", R"({"t":"quack"})", text("quick~"), true},
          {"fuzzy too far", R"({"t":"saturday"})", text("sunday~2"), false},
          {"folding and case", R"({"t":"Caf\u00e9 OLE"})", text("cafe ole"), true},
          {"list elements", R"({"t":["alpha beta",7,"gamma"]})", text("beta gamma"), true},
          {"no phrase across elements", R"({"t":["alpha beta",7,"gamma"]})", text("\"beta gamma\""),
           false},
          {"number is not analyzed", R"({"t":7})", text("7"), false},
          {"absent field", R"({})", text("x"), false},
          {"malformed value matches nothing", R"({"t":"x"})",
           fromJSON(
               R"({"operator":"$and","conditions":[{"field":"t","operator":"$text","value":5}]})"),
           false},
          {"unknown operator matches nothing", R"({"t":"x"})",
           fromJSON(R"({"operator":"$and","conditions":[{"field":"t","operator":"$text",)"
                    R"("value":{"search":"x","operator":"xor"}}]})"),
           false},
      },
      ev);
}

TEST(ConditionEval, NoGroupMatchesAndBadJSONFails) {
  ConditionEvaluator ev;
  EXPECT_TRUE(ev.Matches(Any::object(), nullptr));
  QueryBuilderImpl b;
  b.Where("a", "$eq", {1});
  auto tree = b.GetConditionTree();
  EXPECT_FALSE(ev.MatchesJSON(R"({"a":)", tree.get()).has_value());
  EXPECT_TRUE(*ev.MatchesJSON("not json", nullptr));
}

// A tree given through the interfaces only: null items never match and carry
// no negation.
class PlainGroup : public ConditionGroup {
 public:
  PlainGroup(LogicalOperator op, std::vector<ConditionMember> items)
      : op_(std::move(op)), items_(std::move(items)) {}
  std::vector<ConditionMember> GetConditions() const override { return items_; }
  LogicalOperator GetOperator() const override { return op_; }

 private:
  LogicalOperator op_;
  std::vector<ConditionMember> items_;
};

TEST(ConditionEval, InterfaceTreesAndNullItems) {
  ConditionEvaluator ev;
  auto cond = std::make_shared<ConditionExpressionImpl>("a", "$eq", Any(1), false);
  auto negated = std::make_shared<ConditionExpressionImpl>("a", "$eq", Any(1), true);
  Any doc = Any::parse(R"({"a":1})");
  EXPECT_TRUE(ev.Matches(doc, std::make_shared<PlainGroup>(
                                  "$and", std::vector<ConditionMember>{
                                              std::shared_ptr<const ConditionExpression>(cond)})));
  EXPECT_FALSE(ev.Matches(
      doc, std::make_shared<PlainGroup>(
               "$and",
               std::vector<ConditionMember>{std::shared_ptr<const ConditionExpression>(negated)})));
  EXPECT_FALSE(ev.Matches(
      doc, std::make_shared<PlainGroup>(
               "$or", std::vector<ConditionMember>{std::shared_ptr<const ConditionExpression>()})));
  EXPECT_TRUE(ev.Matches(
      doc, std::make_shared<PlainGroup>(
               "$not", std::vector<ConditionMember>{std::shared_ptr<const ConditionGroup>()})));
}

TEST(TextOperator, ParsesAndRefuses) {
  EXPECT_EQ(*parseTextOperator(""), "and");
  EXPECT_EQ(*parseTextOperator(" OR "), "or");
  EXPECT_EQ(parseTextOperator("xor").error().Message(),
            "unknown full text operator: xor (expected and or or)");
  EXPECT_EQ(trimSpace("\u3000 a b\t\u00a0"), "a b");
  EXPECT_EQ(trimSpace("  "), "");
}

}  // namespace
}  // namespace quilla::db
