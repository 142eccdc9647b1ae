#include "quilla/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quilla {
namespace {

Any bytes(std::string_view s) { return Any::binary(std::vector<uint8_t>(s.begin(), s.end())); }
Any t(int64_t unix, int32_t offset = 0) { return timeValue(Time::FromUnix(unix, 0, offset)); }

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Values in ascending order; equal ranks share a place.
struct Ranked {
  const char* name;
  Any value;
  int rank;
};

std::vector<Ranked> orderTable() {
  Any objA = Any::object();
  objA["b"] = 2;
  objA["a"] = 1;
  Any objB = Any::object();
  objB["a"] = 1;
  objB["b"] = 2;
  return {
      {"null", Any(), 0},
      {"empty list", Any::array(), 1},
      {"false", false, 2},
      {"true", true, 3},
      {"-5", -5, 4},
      {"int 1", 1, 5},
      {"float 1.0", 1.0, 5},
      {"number text 1", numberText("1"), 5},
      {"2.5", 2.5, 6},
      {"2^63-1", std::numeric_limits<int64_t>::max(), 7},
      {"2^63 unsigned", uint64_t{1} << 63, 8},
      {"2^64-1", std::numeric_limits<uint64_t>::max(), 9},
      {"text 1", "1", 10},
      {"text Z", "Z", 11},
      {"bytes Za", bytes("Za"), 12},
      {"text a", "a", 13},
      {"text abc", "abc", 14},
      {"text abd", "abd", 15},
      {"text abdz", "abdz", 16},
      {"time 2020", t(1577836800), 17},
      {"time 2021", t(1609459200), 18},
      {"time 2021 in +02:00", t(1609459200, 7200), 18},
      {"list [1 2]", Any::array({1, 2}), 19},
      {"list [1]", Any::array({1}), 20},
      {"list [1.0]", Any::array({1.0}), 20},
      {"number text abc", numberText("abc"), 21},
      {"object", objA, 22},
      {"object other order", objB, 22},
  };
}

TEST(CompareValues, CrossClassOrderMatrixIsTotalAndAntisymmetric) {
  auto table = orderTable();
  for (const auto& a : table) {
    for (const auto& b : table) {
      SCOPED_TRACE(std::string(a.name) + " vs " + b.name);
      int want = sign(a.rank - b.rank);
      EXPECT_EQ(compareValues(a.value, b.value), want);
      EXPECT_EQ(compareValues(b.value, a.value), -want);
    }
  }
}

TEST(CompareValues, ClassesFollowTheTable) {
  EXPECT_EQ(valueClass(Any()), kClassNull);
  EXPECT_EQ(valueClass(Any(Any::value_t::discarded)), kClassNull);
  EXPECT_EQ(valueClass(Any::array()), kClassEmptyList);
  EXPECT_EQ(valueClass(true), kClassBoolean);
  EXPECT_EQ(valueClass(numberText("7")), kClassNumber);
  EXPECT_EQ(valueClass(numberText("x7")), kClassOther);
  EXPECT_EQ(valueClass("7"), kClassText);
  EXPECT_EQ(valueClass(bytes("7")), kClassText);
  EXPECT_EQ(valueClass(t(0)), kClassTime);
  EXPECT_EQ(valueClass(Any::array({Any()})), kClassOther);
  EXPECT_EQ(valueClass(Any::object()), kClassOther);
}

TEST(CompareValues, NumbersAcrossRepresentations) {
  const Any two63 = uint64_t{1} << 63;
  const Any maxU = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(compareValues(two63, std::numeric_limits<int64_t>::max()), 1);
  EXPECT_EQ(compareValues(maxU, two63), 1);
  // Against a float both sides are doubles: 2^63 and 2^63-1 meet there.
  EXPECT_EQ(compareValues(two63, 9223372036854775808.0), 0);
  EXPECT_EQ(compareValues(std::numeric_limits<int64_t>::max(), 9223372036854775808.0), 0);
  // A NaN compares equal to every number.
  const Any nan = std::nan("");
  for (const Any& n : {Any(-1), Any(0.5), two63, numberText("3")}) {
    EXPECT_EQ(compareValues(nan, n), 0);
    EXPECT_EQ(compareValues(n, nan), 0);
  }
  EXPECT_EQ(compareValues(nan, "a"), -1);
  EXPECT_EQ(compareValues(numberText("-2"), -1.5), -1);
  EXPECT_EQ(compareValues(numberText("18446744073709551615"), two63), 1);
  EXPECT_EQ(compareValues(numberText("1e3"), 1000), 0);
}

TEST(AsNumber, ReadsNumberTexts) {
  struct Case {
    const char* text;
    bool ok;
    Numeric::Kind kind;
  };
  const Case cases[] = {
      {"12", true, Numeric::kSigned},    {"-12", true, Numeric::kSigned},
      {"+12", true, Numeric::kSigned},   {"9223372036854775808", true, Numeric::kUnsigned},
      {"1.5", true, Numeric::kFloat},    {"-1e-3", true, Numeric::kFloat},
      {"1e400", false, Numeric::kFloat},  // overflows
      {"abc", false, Numeric::kFloat},   {" 1", false, Numeric::kFloat},
      {"", false, Numeric::kFloat},      {"+-1", false, Numeric::kFloat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = asNumber(numberText(c.text));
    ASSERT_EQ(n.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(n->kind, c.kind);
    }
  }
  EXPECT_FALSE(asNumber("12").has_value());  // a plain text is never a number
  EXPECT_EQ(asNumber(Any(uint64_t{5}))->kind, Numeric::kSigned);
}

TEST(CompareEqual, FollowsClassesAndEncodings) {
  struct Case {
    const char* name;
    Any a, b;
    bool equal;
  };
  Any objA = Any::object();
  objA["x"] = Any::array({1, "y"});
  objA["a"] = true;
  Any objB = Any::object();
  objB["a"] = true;
  objB["x"] = Any::array({1.0, "y"});
  const Case cases[] = {
      {"two absent", Any(), Any(), true},
      {"null and discarded", Any(), Any(Any::value_t::discarded), true},
      {"two empty lists", Any::array(), Any::array(), true},
      {"int and float", 1, 1.0, true},
      {"int and number text", 1, numberText("1"), true},
      {"number and text", 1, "1", false},
      {"text and bytes", "ab", bytes("ab"), true},
      {"case differs", "A", "a", false},
      {"times in two zones", t(100), t(100, 3600), true},
      {"int list and float list", Any::array({1, 2}), Any::array({1.0, 2.0}), true},
      {"one text vs two texts", Any::array({"a b"}), Any::array({"a", "b"}), false},
      {"objects inserted in two orders", objA, objB, true},
      {"list and object", Any::array({1}), Any::object({{"0", 1}}), false},
      {"list with NaN", Any::array({std::nan("")}), Any::array({std::nan("")}), false},
      {"null and empty list", Any(), Any::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compareEqual(c.a, c.b), c.equal);
    EXPECT_EQ(compareEqual(c.b, c.a), c.equal);
  }
  // Renderings alike, encodings not: compare 0 but not equal.
  EXPECT_EQ(compareValues(Any::array({"a b"}), Any::array({"a", "b"})), 0);
}

TEST(SortKey, PicksTheSmallestOrLargestElement) {
  const Any list = Any::array({3, 1, 2});
  EXPECT_EQ(sortKey(list, SortOrder::Asc), Any(1));
  EXPECT_EQ(sortKey(list, SortOrder::Desc), Any(3));
  const Any mixed = Any::array({1, "a"});
  EXPECT_EQ(sortKey(mixed, SortOrder::Asc), Any(1));
  EXPECT_EQ(sortKey(mixed, SortOrder::Desc), Any("a"));
  const Any empty = Any::array();
  EXPECT_EQ(&sortKey(empty, SortOrder::Asc), &empty);
  const Any num = 7;
  EXPECT_EQ(&sortKey(num, SortOrder::Desc), &num);
  // Among equal candidates the earliest wins.
  const Any ties = Any::array({2, 1, 1.0, 3, 3.0});
  EXPECT_EQ(&sortKey(ties, SortOrder::Asc), &ties[1]);
  EXPECT_EQ(&sortKey(ties, SortOrder::Desc), &ties[3]);
  // Any order value other than descending sorts ascending.
  EXPECT_EQ(sortKey(list, static_cast<SortOrder>(7)), Any(1));
}

TEST(RenderValue, DefaultTextForms) {
  Any obj = Any::object();
  obj["b"] = Any::array({1, "x"});
  obj["a"] = Any();
  EXPECT_EQ(renderValue(obj), "map[a:<nil> b:[1 x]]");
  EXPECT_EQ(renderValue(12), "12");
  EXPECT_EQ(renderValue(12.0), "12");
  EXPECT_EQ(renderValue(1.5), "1.5");
  EXPECT_EQ(renderValue(-0.001), "-0.001");
  EXPECT_EQ(renderValue(0.00001), "1e-05");
  EXPECT_EQ(renderValue(1e21), "1e+21");
  EXPECT_EQ(renderValue(123456789.0), "1.23456789e+08");
  EXPECT_EQ(renderValue(100000.0), "100000");
  EXPECT_EQ(renderValue(1e6), "1e+06");
  EXPECT_EQ(renderValue(-2.5e-7), "-2.5e-07");
  EXPECT_EQ(renderValue(123456789), "123456789");  // integers stay plain
  EXPECT_EQ(renderValue(numberText("1.50")), "1.50");
  EXPECT_EQ(renderValue(t(0)), "1970-01-01T00:00:00Z");
}

TEST(EncodeValueJSON, WritesSpecialKindsInCodecForm) {
  Any v = Any::array({t(0, 3600), numberText("1.50"), bytes("hi"), "<"});
  auto enc = encodeValueJSON(v);
  ASSERT_TRUE(enc.has_value()) << enc.error().Message();
  EXPECT_EQ(*enc, R"(["1970-01-01T01:00:00+01:00",1.50,"aGk=","\u003c"])");
  EXPECT_EQ(*encodeValueJSON(numberText("")), "0");
  EXPECT_FALSE(encodeValueJSON(numberText("1.")).has_value());
  EXPECT_FALSE(encodeValueJSON(Any::array({std::nan("")})).has_value());
  EXPECT_EQ(*encodeValueJSON(Any::array({1, 1.0, 2.5})), "[1,1,2.5]");
}

TEST(LowerText, SimpleUnicodeMapping) {
  EXPECT_EQ(lowerText("ABC xyz"), "abc xyz");
  EXPECT_EQ(lowerText("\u00c4\u00d6\u00dc"), "\u00e4\u00f6\u00fc");
  EXPECT_EQ(lowerText("\u03a3\u0414"), "\u03c3\u0434");
  EXPECT_EQ(lowerText("\u0130"), "i");  // the simple mapping, no combining dot
  EXPECT_EQ(lowerText("a\xff"
                      "B"),
            "a\xff"
            "b");
}

}  // namespace
}  // namespace quilla
