#include "platform/jsonpath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// The one corpus of the validating scanner: every text with its acceptance
// under the standard grammar and under the grammar of stored text.
struct CorpusCase {
  const char* name;
  std::string text;
  bool standard;
  bool stored;
};

std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::vector<CorpusCase> Corpus() {
  return {
      // Values of every kind.
      {"zero", "0", true, true},
      {"negative zero", "-0", true, true},
      {"fraction and exponent", "-12.5E-3", true, true},
      {"exponent with plus", "1.5e+10", true, true},
      {"big integer", "100000000000000000000000", true, true},
      {"string", R"("x")", true, true},
      {"literals", "[true,false,null]", true, true},
      {"empty containers", "[{},[]]", true, true},
      {"white space around", " \t\r\n{ \"a\" : [1 , {\"b\":null}] } \n", true, true},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", true, true},
      {"unicode escape", R"("\u00e9")", true, true},
      {"surrogate pair", R"("\ud83d\ude00")", true, true},
      {"raw UTF-8", "\"\xc3\xa9\xf0\x9f\x98\x80\"", true, true},
      {"duplicate keys", R"({"a":1,"a":2})", true, true},
      {"nesting at the limit", Nested(kMaxDepth), true, true},
      // Malformed under both.
      {"empty", "", false, false},
      {"blank", "  ", false, false},
      {"unclosed object", "{", false, false},
      {"trailing comma in array", "[1,]", false, false},
      {"trailing comma in object", R"({"a":1,})", false, false},
      {"missing colon", R"({"a" 1})", false, false},
      {"bare key", "{a:1}", false, false},
      {"leading zero", "01", false, false},
      {"fraction without digits", "1.", false, false},
      {"leading dot", ".5", false, false},
      {"lone minus", "-", false, false},
      {"exponent without digits", "1e", false, false},
      {"leading plus", "+1", false, false},
      {"hex number", "0x10", false, false},
      {"NaN", "NaN", false, false},
      {"truncated literal", "tru", false, false},
      {"unterminated string", R"("abc)", false, false},
      {"unknown escape", R"("a\x")", false, false},
      {"short unicode escape", R"("\u12")", false, false},
      {"control character in string", "\"a\tb\"", false, false},
      {"single quotes", "'a'", false, false},
      {"trailing data", R"({"a":1} x)", false, false},
      {"two values", "1 2", false, false},
      {"extra closing bracket", "[1]]", false, false},
      {"byte outside a string", "[1,\xff]", false, false},
      {"nesting beyond every limit", Nested(kStoredMaxDepth + 1), false, false},
      // Refused by the standard grammar, read back from storage.
      {"invalid UTF-8 in a string", "\"\xff\"", false, true},
      {"truncated UTF-8 in a string", "[\"\xc3\"]", false, true},
      {"lone high surrogate", R"("\ud800")", false, true},
      {"lone low surrogate", R"("\udc00")", false, true},
      {"high surrogate before another escape", R"("\ud800\u0041")", false, true},
      {"nesting beyond the standard limit", Nested(kMaxDepth + 1), false, true},
      {"nesting at the stored limit", Nested(kStoredMaxDepth), false, true},
  };
}

TEST(JsonPathValidate, CorpusUnderBothGrammars) {
  for (const auto& c : Corpus()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Valid(c.text), c.standard);
    EXPECT_EQ(Valid(c.text, Grammar::kStored), c.stored);
    auto st = Validate(c.text);
    EXPECT_EQ(st.has_value(), c.standard);
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrInvalidJSON)) << st.error().Message();
    }
    EXPECT_EQ(Validate(c.text, Grammar::kStored).has_value(), c.stored);
    // Writes hold the values they set to the standard grammar.
    EXPECT_EQ(Set("{}", "a", c.text).has_value(), c.standard);
    // An object member holds the same text; one more level of nesting.
    if (c.text.size() < 2 * kMaxDepth) {
      std::string wrapped = R"({"m":)" + c.text + "}";
      std::vector<std::string> values;
      auto scanned = ScanObject(wrapped, Grammar::kStored,
                                [&](const RawMember& m) { values.emplace_back(m.value); });
      EXPECT_EQ(scanned.has_value(), c.stored);
      if (scanned) {
        // The member's text is the value without the white space around it.
        std::string_view v = c.text;
        v.remove_prefix(std::min(v.find_first_not_of(" \t\r\n"), v.size()));
        v.remove_suffix(v.size() - v.find_last_not_of(" \t\r\n") - 1);
        EXPECT_EQ(values, std::vector<std::string>{std::string(v)});
      }
    }
  }
}

TEST(JsonPathValidate, ReportsWhereAndWhy) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":1,})", "invalid JSON at offset 7: expected a member name"},
      {"[1] x", "invalid JSON at offset 4: content after the top-level value"},
      {Nested(kMaxDepth + 1), "invalid JSON at offset 1024: nesting too deep"},
      {R"("\ud800")", "invalid JSON at offset 7: unpaired surrogate escape"},
      {"\"\xff\"", "invalid JSON: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto st = Validate(c.text);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(JsonPathScanObject, HandsOutTheRootMembersAsWritten) {
  std::vector<std::pair<std::string, std::string>> got;
  std::vector<std::string> keys;
  auto st = ScanObject(R"( {"a" : [1, {"x":2}], "\u0062\n":"s\"", "c":{"d":null}} )",
                       Grammar::kStandard, [&](const RawMember& m) {
                         got.emplace_back(m.quotedKey, m.value);
                         keys.push_back(m.Key());
                       });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const std::vector<std::pair<std::string, std::string>> want = {
      {R"("a")", R"([1, {"x":2}])"}, {R"("\u0062\n")", R"("s\"")"}, {R"("c")", R"({"d":null})"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b\n", "c"}));
  for (std::string_view text : {"[1]", R"("o")", "5"}) {
    auto r = ScanObject(text, Grammar::kStored, [](const RawMember&) {});
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().Is(ErrInvalidJSON));
  }
}

TEST(JsonPathUnquote, ReadsStringLiterals) {
  struct Case {
    std::string_view quoted;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", true, "plain"},
      {R"("a\u00e9\n")", true, "a\xc3\xa9\n"},
      {R"("\ud83d\ude00")", true, "\xf0\x9f\x98\x80"},
      {R"("\ud800x")", true, "\xef\xbf\xbdx"},  // stored text: a lone surrogate reads as U+FFFD
      {R"("open)", false, ""},
      {R"("a" )", false, ""},
      {"plain", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Unquote(c.quoted, out), c.ok) << c.quoted;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.quoted;
    }
  }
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
