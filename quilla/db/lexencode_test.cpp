#include "quilla/db/lexencode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "quilla/compare.h"

namespace quilla::db {
namespace {

std::string enc(const Any& v) {
  auto r = lexEncodeNumber(v);
  EXPECT_TRUE(r) << v.dump();
  return r ? *r : std::string();
}

TEST(LexEncodeNumber, WorkedExamplesByteForByte) {
  struct Case {
    Any in;
    const char* decimal;
    const char* want;
  };
  const Case cases[] = {
      {0, "0", "5"},
      {1, "1", "711"},
      {2, "2", "712"},
      {10, "10", "721"},
      {100, "100", "731"},
      {12345, "12345", "7512345"},
      {1.5, "1.5", "7115"},
      {10.05, "10.05", "721005"},
      {0.5, "0.5", "6z5"},
      {0.05, "0.05", "6y5"},
      {1e20, "100000000000000000000.0", "7l1"},
      {-1, "-1", "3yy~"},
      {-2, "-2", "3yx~"},
      {-10, "-10", "3xy~"},
      {-1.5, "-1.5", "3yyu~"},
      {-0.5, "-0.5", "40u~"},
      {-0.05, "-0.05", "41u~"},
      {-1e-15, "-0.000000000000001", "4ey~"},
      {3, "3", "713"},
      {3.0, "3.0", "713"},
      {0.0, "0.0", "5"},
      {-0.0, "-0.0", "5"},
      {1e-7, "0.0", "5"},
      {1e-11, "0.00000000001", "6p1"},
  };
  for (const auto& c : cases) {
    auto dec = numberDecimalText(c.in);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, c.decimal) << c.in.dump();
    EXPECT_EQ(enc(c.in), c.want) << c.in.dump();
  }
}

TEST(LexEncodeNumber, CodecDetails) {
  // Texts of one number give one result.
  EXPECT_EQ(lexEncodeDecimal("1"), "711");
  EXPECT_EQ(lexEncodeDecimal("1.0"), "711");
  EXPECT_EQ(lexEncodeDecimal("01"), "711");
  EXPECT_EQ(lexEncodeDecimal(""), "");
  EXPECT_EQ(lexEncodeDecimal("-0"), "5");
  // Magnitudes of 35 and more continue with "z" (direct) or "0" (inverted).
  EXPECT_EQ(lexEncodeDecimal("1" + std::string(34, '0')), "7z11");   // m = 35
  EXPECT_EQ(lexEncodeDecimal("1" + std::string(67, '0')), "7zy1");   // m = 68
  EXPECT_EQ(lexEncodeDecimal("1" + std::string(68, '0')), "7zz11");  // m = 69
  EXPECT_EQ(lexEncodeDecimal("-1" + std::string(34, '0')), "30yy~");
  // Number texts: as they stand without a point, parsed with one.
  EXPECT_EQ(enc(numberText("42")), "7242");
  EXPECT_EQ(enc(numberText("2.50")), "7125");
  EXPECT_EQ(enc(numberText("1e5")), enc(100000));
  EXPECT_FALSE(lexEncodeNumber(numberText("1.2.3")));
  EXPECT_FALSE(lexEncodeNumber(Any("7")));
  EXPECT_EQ(enc(uint64_t{18446744073709551615u}), lexEncodeDecimal("18446744073709551615"));
  EXPECT_EQ(lexEncodeInt64(-10), "3xy~");
}

// Byte order of the codec equals numeric order: strictly over integers, and
// over doubles away from the tiny band that prints as zero, up to the
// six-decimal rounding (equal encodings only for equal decimal texts).
TEST(LexEncodeNumber, ByteOrderFollowsNumericOrder) {
  std::mt19937_64 rng(20240611);
  auto check = [](const Any& a, const Any& b, int numeric) {
    std::string ea = enc(a), eb = enc(b);
    int bytes = ea < eb ? -1 : (ea > eb ? 1 : 0);
    if (numeric == 0 || bytes == 0) {
      // Equal encodings must come from decimal texts of one number.
      if (bytes == 0) {
        EXPECT_EQ(std::stod(*numberDecimalText(a)), std::stod(*numberDecimalText(b)))
            << a.dump() << " " << b.dump();
      }
      return;
    }
    EXPECT_EQ(bytes, numeric) << a.dump() << " vs " << b.dump() << ": " << ea << " " << eb;
  };
  std::uniform_int_distribution<int> shift(0, 63);
  for (int n = 0; n < 20000; ++n) {
    int64_t a = static_cast<int64_t>(rng()) >> shift(rng);
    int64_t b = static_cast<int64_t>(rng()) >> shift(rng);
    check(a, b, a < b ? -1 : (a > b ? 1 : 0));
    EXPECT_EQ(a == b, enc(a) == enc(b)) << a << " " << b;
  }
  std::uniform_real_distribution<double> mant(-10, 10);
  std::uniform_int_distribution<int> exp10(-6, 40);
  auto randDouble = [&] {
    double d = mant(rng) * std::pow(10.0, exp10(rng));
    if (std::fabs(d) < 1e-6) d = 0;  // outside the band that prints as zero
    return d;
  };
  for (int n = 0; n < 20000; ++n) {
    double a = randDouble(), b = randDouble();
    check(a, b, a < b ? -1 : (a > b ? 1 : 0));
    int64_t i = static_cast<int64_t>(rng()) >> shift(rng);
    check(i, a, static_cast<double>(i) < a ? -1 : (static_cast<double>(i) > a ? 1 : 0));
  }
  // Sorting random decimal texts by their encodings sorts them numerically.
  std::vector<std::pair<double, std::string>> items;
  for (int n = 0; n < 2000; ++n) {
    double d = randDouble();
    items.emplace_back(d, enc(d));
  }
  std::sort(items.begin(), items.end(), [](auto& x, auto& y) { return x.second < y.second; });
  for (size_t k = 1; k < items.size(); ++k) {
    EXPECT_LE(std::stod(*numberDecimalText(items[k - 1].first)),
              std::stod(*numberDecimalText(items[k].first)));
  }
}

TEST(EncodeIndexValue, KindsShareOneUntaggedSpace) {
  struct Case {
    Any in;
    bool lower;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, false, std::string("\0NULL", 5)},
      {Any::array(), false, std::string("\0[]", 3)},
      {true, false, "t"},
      {false, false, "f"},
      {"ABC", false, "ABC"},
      {"ABC", true, "abc"},
      {"ÄÖ", true, "äö"},
      {1, false, "711"},
      {"711", false, "711"},  // the text "711" and the number 1 meet
      {Any::binary({'X', 'y'}), true, "xy"},
      {Any::parse(R"([1,"a"])"), false, R"([1,"a"])"},
      {Any::parse(R"({"b":1,"a":"<"})"), false, R"({"a":"\u003c","b":1})"},
      {numberText("1.2.3"), false, "1.2.3"},
  };
  for (const auto& c : cases) {
    auto r = encodeIndexValue(c.in, c.lower);
    ASSERT_TRUE(r) << c.in.dump();
    EXPECT_EQ(*r, c.want) << c.in.dump();
  }
  // Null and empty-list entries sort before everything else.
  EXPECT_LT(*encodeIndexValue(nullptr), *encodeIndexValue(Any::array()));
  EXPECT_LT(*encodeIndexValue(Any::array()), *encodeIndexValue(-1e300));
}

TEST(PrintValue, DefaultPrintedForm) {
  EXPECT_EQ(printValue(5), "5");
  EXPECT_EQ(printValue(1000000.0), "1e+06");
  EXPECT_EQ(printValue(123456.0), "123456");
  EXPECT_EQ(printValue(0.00001), "1e-05");
  EXPECT_EQ(printValue(0.0001), "0.0001");
  EXPECT_EQ(printValue(2.5), "2.5");
  EXPECT_EQ(printValue("a b"), "a b");
  EXPECT_EQ(printValue(Any::parse(R"([1,"x",1.5e7])")), "[1 x 1.5e+07]");
  EXPECT_EQ(printValue(nullptr), "<nil>");
}

TEST(ExtractSliceValues, ListsOnly) {
  auto [vals, isList] = extractSliceValues(Any::parse("[1,[2],null]"));
  EXPECT_TRUE(isList);
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_EQ(vals[1], Any::parse("[2]"));
  EXPECT_TRUE(extractSliceValues(Any::array()).second);
  EXPECT_FALSE(extractSliceValues(Any("x")).second);
  EXPECT_FALSE(extractSliceValues(Any::binary({1, 2})).second);
}

}  // namespace
}  // namespace quilla::db
