#include "kitbag/random_text.h"

#include <gtest/gtest.h>

#include <set>

#include "kitbag/hashes.h"

namespace kitbag {
namespace {

bool AllIn(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(RandomString, LengthsAndAlphabet) {
  EXPECT_EQ(RandomString(0), "");
  for (int n : {1, 2, 3, 4, 43, 64}) {
    std::string s = RandomString(n);
    EXPECT_EQ(s.size(), static_cast<size_t>(n));
    EXPECT_TRUE(AllIn(s, kStd)) << s;
  }
  EXPECT_NE(RandomString(32), RandomString(32));
}

TEST(SecureRandomString, RefusesNonPositiveAndUsesUrlAlphabet) {
  for (int n : {0, -3}) {
    auto r = SecureRandomString(n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "random string length must be positive");
  }
  // Over many draws every URL-safe character shows up and nothing else.
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto r = SecureRandomString(32);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 32u);
    ASSERT_TRUE(AllIn(*r, kUrl)) << *r;
    seen.insert(r->begin(), r->end());
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(RandIntRange, StaysInHalfOpenRange) {
  for (int i = 0; i < 100; ++i) EXPECT_EQ(RandIntRange(0, 1), 0);
  std::set<int64_t> seen;
  for (int i = 0; i < 5000; ++i) {
    int64_t v = RandIntRange(360, 420);
    ASSERT_GE(v, 360);
    ASSERT_LT(v, 420);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 60u);
  EXPECT_DEATH(RandIntRange(5, 5), "empty range");
}

TEST(SHA256Hex, KnownDigests) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kitbag
