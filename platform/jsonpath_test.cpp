#include "platform/jsonpath.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::jsonpath {
namespace {

constexpr std::string_view kDoc = R"({
  "name": "alpha",
  "n": 42,
  "big": 18446744073709551615,
  "huge": 100000000000000000000000,
  "f": -1.5e3,
  "t": true,
  "nil": null,
  "list": [1, {"x": 1}],
  "a": {"b": {"c": "deep", "e": []}, "s": 5},
  "esc\u0061ped": "k",
  "dup": 1,
  "dup": {"in": 2},
  "q": "say \"hi\"\n"
})";

TEST(JsonPathFind, FindsByPathAndReportsKindAndText) {
  struct Case {
    const char* path;
    bool found;
    Kind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {"name", true, Kind::kString, R"("alpha")"},
      {"n", true, Kind::kNumber, "42"},
      {"big", true, Kind::kNumber, "18446744073709551615"},
      {"huge", true, Kind::kNumber, "100000000000000000000000"},
      {"f", true, Kind::kNumber, "-1.5e3"},
      {"t", true, Kind::kBool, "true"},
      {"nil", true, Kind::kNull, "null"},
      {"list", true, Kind::kArray, R"([1, {"x": 1}])"},
      {"a.b", true, Kind::kObject, R"({"c": "deep", "e": []})"},
      {"a.b.c", true, Kind::kString, R"("deep")"},
      {"a.b.e", true, Kind::kArray, "[]"},
      {"escaped", true, Kind::kString, R"("k")"},
      {"dup", true, Kind::kObject, R"({"in": 2})"},  // the last occurrence wins
      {"dup.in", true, Kind::kNumber, "2"},
      {"q", true, Kind::kString, R"("say \"hi\"\n")"},
      {"missing", false, Kind::kNull, ""},
      {"a.missing", false, Kind::kNull, ""},
      {"a.s.x", false, Kind::kNull, ""},   // a number is not entered
      {"list.x", false, Kind::kNull, ""},  // lists are never entered
      {"list.1.x", false, Kind::kNull, ""},
      {"", false, Kind::kNull, ""},
      {"a.", false, Kind::kNull, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Find(kDoc, c.path);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ((*r)->kind, c.kind);
    EXPECT_EQ((*r)->text, c.text);
    // The view points into the caller's text.
    EXPECT_GE((*r)->text.data(), kDoc.data());
    EXPECT_LE((*r)->text.data() + (*r)->text.size(), kDoc.data() + kDoc.size());
  }
}

TEST(JsonPathGet, DecodesTheValueAlone) {
  auto get = [](std::string_view path) {
    auto r = Get(kDoc, path);
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : std::optional<nlohmann::json>();
  };
  EXPECT_EQ(get("n"), nlohmann::json(42));
  EXPECT_TRUE(get("n")->is_number_integer());
  EXPECT_TRUE(get("big")->is_number_unsigned());
  EXPECT_TRUE(get("huge")->is_number_float());
  EXPECT_DOUBLE_EQ(get("huge")->get<double>(), 1e23);
  EXPECT_EQ(get("f"), nlohmann::json(-1500.0));
  EXPECT_EQ(get("q"), nlohmann::json("say \"hi\"\n"));
  EXPECT_EQ(get("nil"), nlohmann::json(nullptr));
  EXPECT_EQ(get("list"), nlohmann::json::parse(R"([1, {"x": 1}])"));
  EXPECT_EQ(get("dup"), nlohmann::json::parse(R"({"in": 2})"));
  EXPECT_FALSE(get("list.x").has_value());
  // The whole document decodes the same way a full parse does.
  nlohmann::json full = nlohmann::json::parse(kDoc);
  for (const char* p : {"name", "a", "a.b.e", "t", "escaped"}) {
    SCOPED_TRACE(p);
    nlohmann::json want = full;
    for (auto seg : SplitPath(p)) want = want.at(std::string(seg));
    EXPECT_EQ(get(p), want);
  }
}

TEST(JsonPathRead, NonObjectRootHoldsNoPath) {
  for (std::string_view doc : {"[1,2]", "5", R"("x")", "null"}) {
    auto r = Find(doc, "a");
    ASSERT_TRUE(r.has_value()) << doc;
    EXPECT_FALSE(r->has_value()) << doc;
  }
}

TEST(JsonPathRead, MalformedTextFails) {
  for (std::string_view doc :
       {"", "{", R"({"a":1} x)", R"({"a":tru})", R"({"a":"\x"})", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(doc);
    auto r = Find(doc, "a");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrInvalidJSON)) << r.error().Message();
  }
}

TEST(JsonPathReader, ReadsSeveralPathsOfOneDocument) {
  Reader rd;
  ASSERT_TRUE(rd.Reset(kDoc).has_value());
  auto a = rd.Find("a.b.c");
  auto b = rd.Get("n");
  auto c = rd.Find("missing");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)->text, R"("deep")");
  EXPECT_EQ(**b, nlohmann::json(42));
  EXPECT_FALSE(c->has_value());
  ASSERT_TRUE(rd.Reset(R"({"n": 7})").has_value());
  EXPECT_EQ(**rd.Get("n"), nlohmann::json(7));
}

TEST(JsonPathSet, EditsInPlace) {
  struct Case {
    const char* name;
    std::string_view doc;
    const char* path;
    std::string_view value;
    std::string_view want;
  };
  const Case cases[] = {
      {"replace keeps formatting", R"({ "a" : 1 , "b": 2 })", "a", R"("x")",
       R"({ "a" : "x" , "b": 2 })"},
      {"replace nested", R"({"a":{"b":1,"c":2}})", "a.b", "[1, 2]", R"({"a":{"b":[1, 2],"c":2}})"},
      {"append to object", R"({"a":1 })", "b", " true ", R"({"a":1,"b":true })"},
      {"append to empty object", "{}", "a", "null", R"({"a":null})"},
      {"append to empty object with space", "{ }", "a", "1", R"({"a":1 })"},
      {"create intermediates", R"({"a":{}})", "a.b.c", "1", R"({"a":{"b":{"c":1}}})"},
      {"create from root", "{\"x\":0}", "p.q", "{}", R"({"x":0,"p":{"q":{}}})"},
      {"last duplicate is replaced", R"({"d":1,"d":2})", "d", "3", R"({"d":1,"d":3})"},
      {"last duplicate is entered", R"({"d":{"v":1},"d":{"v":2}})", "d.v", "9",
       R"({"d":{"v":1},"d":{"v":9}})"},
      {"escaped key matches", R"({"\u0061":1})", "a", "2", R"({"\u0061":2})"},
      {"new key is escaped", "{}", "<k\"", "1", R"({"\u003ck\"":1})"},
      {"list member replaced whole", R"({"l":[1,2]})", "l", "[3]", R"({"l":[3]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Set(c.doc, c.path, c.value);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->json, c.want);
    EXPECT_TRUE(r->changed);
    // What was written reads back.
    auto back = Get(r->json, c.path);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, nlohmann::json::parse(c.value));
  }
}

TEST(JsonPathSet, SameValueLeavesTextUnchanged) {
  std::string_view doc = R"({"a": {"b": [1,2]}, "c": "x"})";
  auto r = Set(doc, "a.b", "[1,2]");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(r->json, doc);
  auto v = SetValue(doc, "c", nlohmann::json("x"));
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->changed);
}

TEST(JsonPathSet, RefusesPathsThroughNonObjectsAndBadInput) {
  struct Case {
    const char* name;
    std::string_view doc;
    const char* path;
    std::string_view value;
    const Error* want;
  };
  const Case cases[] = {
      {"through a number", R"({"a":5})", "a.b", "1", &ErrNotObject},
      {"through a list", R"({"a":[{}]})", "a.b", "1", &ErrNotObject},
      {"through a later scalar duplicate", R"({"a":{},"a":1})", "a.b", "1", &ErrNotObject},
      {"root is a list", "[1]", "a", "1", &ErrNotObject},
      {"malformed document", R"({"a":1,})", "a", "1", &ErrInvalidJSON},
      {"trailing content", R"({"a":1} {})", "a", "1", &ErrInvalidJSON},
      {"bad elsewhere", R"({"a":1,"b":[1,]})", "a", "2", &ErrInvalidJSON},
      {"invalid utf8", "{\"a\":\"\xc3\"}", "a", "1", &ErrInvalidJSON},
      {"lone surrogate", R"({"a":"\ud800"})", "a", "1", &ErrInvalidJSON},
      {"malformed value", "{}", "a", "{", &ErrInvalidJSON},
      {"two values", "{}", "a", "1 2", &ErrInvalidJSON},
      {"empty value", "{}", "a", "", &ErrInvalidJSON},
      {"number grammar", "{}", "a", "01", &ErrInvalidJSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Set(c.doc, c.path, c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
  }
  auto nan = SetValue("{}", "a", nlohmann::json(std::nan("")));
  EXPECT_FALSE(nan.has_value());
}

TEST(JsonPathSet, RefusesNestingBeyondTheLimit) {
  std::string deep = "{\"a\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
  auto r = Set(deep, "b", "1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrInvalidJSON));
}

TEST(JsonPathRemove, RemovesMembersAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string_view doc;
    const char* path;
    std::string_view want;
    bool changed;
  };
  const Case cases[] = {
      {"first", R"({"a":1,"b":2,"c":3})", "a", R"({"b":2,"c":3})", true},
      {"middle", R"({"a":1,"b":2,"c":3})", "b", R"({"a":1,"c":3})", true},
      {"last", R"({"a":1,"b":2,"c":3})", "c", R"({"a":1,"b":2})", true},
      {"only", R"({ "a" : 1 })", "a", "{}", true},
      {"pretty", "{\n  \"a\": 1,\n  \"b\": 2\n}", "a", "{\n  \"b\": 2\n}", true},
      {"pretty last", "{\n  \"a\": 1,\n  \"b\": 2\n}", "b", "{\n  \"a\": 1\n}", true},
      {"nested", R"({"a":{"b":1,"c":2},"d":3})", "a.c", R"({"a":{"b":1},"d":3})", true},
      {"every duplicate", R"({"d":1,"x":0,"d":2})", "d", R"({"x":0})", true},
      {"missing", R"({"a":1})", "b", R"({"a":1})", false},
      {"missing parent", R"({"a":1})", "x.y", R"({"a":1})", false},
      {"blocked by a scalar", R"({"a":1})", "a.y", R"({"a":1})", false},
      {"blocked by a list", R"({"a":[{"y":1}]})", "a.y", R"({"a":[{"y":1}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Remove(c.doc, c.path);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->json, c.want);
    EXPECT_EQ(r->changed, c.changed);
    EXPECT_TRUE(nlohmann::json::accept(r->json));
  }
  auto bad = Remove("[]", "a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrNotObject));
}

}  // namespace
}  // namespace platform::jsonpath
