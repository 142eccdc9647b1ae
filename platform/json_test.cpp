#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace platform {
namespace {

TEST(JsonString, EscapesByMode) {
  struct Case {
    const char* name;
    std::string in;
    JsonEscape esc;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc xyz", JsonEscape::kHtmlSafe, R"("abc xyz")"},
      {"quote and backslash", "a\"b\\c", JsonEscape::kHtmlSafe, R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", JsonEscape::kHtmlSafe, R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x01\x1f\x00", 3), JsonEscape::kHtmlSafe,
       R"("\u0001\u001f\u0000")"},
      {"delete passes", "\x7f", JsonEscape::kHtmlSafe, "\"\x7f\""},
      {"html", "<b>&'", JsonEscape::kHtmlSafe, R"("\u003cb\u003e\u0026'")"},
      {"no html", "<b>&'", JsonEscape::kNoHtml, R"("<b>&'")"},
      {"line separators", "a\u2028b\u2029c", JsonEscape::kHtmlSafe, R"("a\u2028b\u2029c")"},
      {"line separators without html", "\u2028", JsonEscape::kNoHtml, R"("\u2028")"},
      {"utf8 passes", "h\u00e9\u20ac\U0001F600", JsonEscape::kHtmlSafe,
       "\"h\u00e9\u20ac\U0001F600\""},
      {"invalid byte", "a\xffz", JsonEscape::kHtmlSafe, R"("a\ufffdz")"},
      {"truncated sequence", "\xe2\x82", JsonEscape::kHtmlSafe, R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", JsonEscape::kHtmlSafe, R"("\ufffd\ufffd\ufffd")"},
      {"log apostrophe and less-than", "it's <x> & y", JsonEscape::kLog,
       R"("it\u0027s \u003cx> & y")"},
      {"log controls", "\n\r\t\b\f\x01", JsonEscape::kLog, R"("\n\r\t\u0008\u000c\u0001")"},
      {"log keeps line separator", "\u2028", JsonEscape::kLog, "\"\u2028\""},
      {"log invalid byte", "\xc3", JsonEscape::kLog, R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonQuote(c.in, c.esc), c.want) << c.name;
  }
}

TEST(JsonNumber, ShortestRoundTripForms) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {2.0, "2"},
      {-3.0, "-3"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-8, "1.5e-8"},
      {1.234e-6, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, c.in));
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.in) << out;
  }
}

TEST(JsonNumber, FloatAndIntegersAndNonFinite) {
  std::string out;
  ASSERT_TRUE(AppendJsonFloat(out, 0.1f));
  EXPECT_EQ(out, "0.1");
  out.clear();
  AppendJsonInt(out, std::numeric_limits<int64_t>::min());
  out += ' ';
  AppendJsonUint(out, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615");

  out = "x";
  EXPECT_FALSE(AppendJsonDouble(out, std::nan("")));
  EXPECT_FALSE(AppendJsonDouble(out, HUGE_VAL));
  EXPECT_EQ(out, "x");
  EXPECT_EQ(FormatJsonNumber(std::nan("")), "NaN");
  EXPECT_EQ(FormatJsonNumber(HUGE_VAL), "+Inf");
  EXPECT_EQ(FormatJsonNumber(-HUGE_VAL), "-Inf");
}

TEST(JsonValue, MemberOrderAndValueForms) {
  nlohmann::ordered_json o;
  o["zeta"] = 1;
  o["alpha"] = "<a&b>";
  o["list"] = {1.0, 2.5, nullptr, true, -7};
  o["u"] = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(MarshalJson(o).value(),
            R"({"zeta":1,"alpha":"\u003ca\u0026b\u003e","list":[1,2.5,null,true,-7],)"
            R"("u":18446744073709551615})");

  nlohmann::json sorted = {{"zeta", 1}, {"alpha", 2}, {"Mid", 3}};
  EXPECT_EQ(MarshalJson(sorted).value(), R"({"Mid":3,"alpha":2,"zeta":1})");
  EXPECT_EQ(MarshalJson(nlohmann::json("<")).value(), R"("\u003c")");
  EXPECT_EQ(MarshalJson(nlohmann::json("<"), JsonEscape::kNoHtml).value(), R"("<")");
  EXPECT_EQ(MarshalJson(nlohmann::json::binary({'h', 'i', '!'})).value(), R"("aGkh")");
  EXPECT_EQ(MarshalJson(nlohmann::json::object()).value(), "{}");
  EXPECT_EQ(MarshalJson(nlohmann::json::array()).value(), "[]");
}

TEST(JsonValue, NonFiniteNumberFailsWithoutOutput) {
  nlohmann::json v = {{"a", 1}, {"b", std::nan("")}};
  std::string out = "prefix";
  auto st = AppendJson(out, v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(out, "prefix");
  EXPECT_EQ(MarshalJson(nlohmann::json(-HUGE_VAL)).error().Message(),
            "json: unsupported value: -Inf");
}

TEST(JsonWriter, BuildsNestedTextWithCommas) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject()
      .Key("a")
      .Int(-1)
      .Key("b")
      .BeginArray()
      .String("x<")
      .Uint(2)
      .Double(0.5)
      .Bool(false)
      .Null()
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("c\"")
      .Raw("{\"r\":1}")
      .Key("d")
      .Value(nlohmann::json{{"k", 1e-7}})
      .EndObject();
  EXPECT_FALSE(w.Err());
  EXPECT_EQ(out, R"({"a":-1,"b":["x\u003c",2,0.5,false,null,{}],"c\"":{"r":1},"d":{"k":1e-7}})");
}

TEST(JsonWriter, NonFinitePolicies) {
  std::string out;
  JsonWriter strict(out);
  strict.BeginArray().Double(1).Double(std::nan("")).EndArray();
  EXPECT_EQ(strict.Err().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(out, "[1]");

  std::string logOut;
  JsonWriter lenient(logOut, JsonEscape::kLog, JsonNonFinite::kString);
  lenient.BeginArray().Double(HUGE_VAL).Double(-HUGE_VAL).Double(std::nan("")).EndArray();
  EXPECT_FALSE(lenient.Err());
  EXPECT_EQ(logOut, R"(["+Inf","-Inf","NaN"])");
}


TEST(JsonNumberGrammar, Table) {
  for (const char* ok : {"0", "-0", "1", "-12.5", "0.5e3", "1E+10", "1e-7", "123456789012345678901234"}) {
    EXPECT_TRUE(IsJSONNumber(ok)) << ok;
  }
  for (const char* bad : {"", "-", "+1", ".5", "01", "1.", "1e", "1e+", " 1", "1 ", "0x10", "NaN", "1.5.2"}) {
    EXPECT_FALSE(IsJSONNumber(bad)) << bad;
  }
}

}  // namespace
}  // namespace platform
