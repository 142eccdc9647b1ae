#include "quilla/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "quilla/enums.h"
#include "quilla/errors.h"

namespace quilla {
namespace {

TEST(QuillaIds, UIDIsKSUIDText) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = UID();
    ASSERT_EQ(id.size(), 27u);
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9A-Za-z]{27}"))) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(QuillaIds, UIDsSortByCreationSecond) {
  auto a = UID();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto b = UID();
  // The leading timestamp dominates the base62 order.
  EXPECT_LT(a, b);
  // A KSUID made now starts with a digit or letter well inside the range;
  // the current epoch offset (>3e8 seconds) gives a leading character >= '0'.
  EXPECT_NE(a.substr(0, 2), "00");
}

TEST(QuillaIds, UUIDIsVersion4Canonical) {
  std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 100; ++i) {
    auto id = UUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, re)) << id;
  }
}

TEST(QuillaIds, GeneratorByName) {
  struct Case {
    const char* name;
    size_t len;  // 0: fails
  };
  const Case cases[] = {{"", 27},         {" KSUID ", 27}, {"ksuid", 27}, {"Uuid", 36},
                        {"\tuuid\n", 36}, {"x", 0},        {"uuid4", 0}};
  for (const auto& c : cases) {
    auto g = UIDGeneratorByName(c.name);
    if (c.len == 0) {
      ASSERT_FALSE(g.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(g.has_value()) << c.name;
    EXPECT_EQ((*g)().size(), c.len) << c.name;
  }
  auto bad = UIDGeneratorByName(" x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown UID generator name: \" x\"");
}

TEST(QuillaIds, DataLayoutCompatibility) {
  struct Case {
    const char* v;
    bool ok;
  };
  const Case cases[] = {
      {"6.0.0", true},         {"6.1.0", true}, {"6.0.5", true},   {"v6.1.0", true},
      {"6.1", true},           {"6", true},     {"6.1.1", false},  {"5.9.9", false},
      {"6.0.0-rc1", false},    {"", false},     {"abc", false},    {"6.1.0-rc1", true},
      {"6.0.1+build.5", true}, {"6..0", false}, {"6.0.0.0", false}};
  for (const auto& c : cases) EXPECT_EQ(IsDataLayoutVersionCompatible(c.v), c.ok) << c.v;
}

TEST(QuillaEnums, PrintedNames) {
  EXPECT_EQ(String(CountMode::Estimated), "estimated");
  EXPECT_EQ(String(CountMode::Fast), "fast");
  EXPECT_EQ(String(CountMode::Exact), "exact");
  EXPECT_EQ(String(static_cast<CountMode>(-1)), "unknown");
  EXPECT_EQ(String(IndexType::General), "general");
  EXPECT_EQ(String(IndexType::Unique), "unique");
  EXPECT_EQ(String(IndexType::Text), "text");
  EXPECT_EQ(String(IndexType::FullText), "fulltext");
  EXPECT_EQ(String(static_cast<IndexType>(7)), "unknown");
  EXPECT_EQ(String(static_cast<IndexType>(-2)), "unknown");
  EXPECT_EQ(static_cast<int64_t>(GetByRange), 3);
  EXPECT_EQ(static_cast<int64_t>(GetByRangeReverse), 4);
}

}  // namespace
}  // namespace quilla
