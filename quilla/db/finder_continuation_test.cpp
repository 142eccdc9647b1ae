#include "quilla/db/finder_continuation.h"

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "quilla/errors.h"
#include "quilla/query_builder_impl.h"

namespace quilla::db {
namespace {

TEST(FinderContinuationTest, RoundTripsAnyKeyBytes) {
  ContinuationToken t;
  t.Strategy = "index_scan";
  t.Index = "by_age";
  t.Key = std::string(
      "ix\x1f"
      "c\x1f"
      "age\x1f\x00\xff\xc3\x28"
      "7"
      "\x1f"
      "id",
      17);
  t.Reverse = true;
  t.QueryHash = "0123456789abcdef";
  auto enc = encodeContinuation(t);
  EXPECT_EQ(
      enc.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  auto back = decodeContinuation(enc);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Strategy, t.Strategy);
  EXPECT_EQ(back->Index, t.Index);
  EXPECT_EQ(back->Key, t.Key);
  EXPECT_TRUE(back->Reverse);
  EXPECT_EQ(back->QueryHash, t.QueryHash);
}

TEST(FinderContinuationTest, LeavesOutEmptyIndexAndFalseReverse) {
  ContinuationToken t{"full_scan", "",
                      "d\x1f"
                      "c\x1f"
                      "x",
                      false, "q"};
  auto json = platform::Base64Decode(encodeContinuation(t), platform::Base64Form::RawURL);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"s":"full_scan","k":"d\u001fc\u001fx","q":"q"})");
}

std::string base64URLEncode(std::string_view data) {
  return platform::Base64Encode(data, platform::Base64Form::RawURL);
}

TEST(FinderContinuationTest, RefusesBadTokens) {
  struct Case {
    std::string name;
    std::string token;
  };
  std::vector<Case> cases = {
      {"padding", base64URLEncode(R"({"s":"a","k":"b","q":"c"})") + "="},
      {"character outside the alphabet", "eyJzIjoi+YSJ9"},
      {"not json", base64URLEncode("not json")},
      {"missing q", base64URLEncode(R"({"s":"a","k":"b"})")},
      {"empty s", base64URLEncode(R"({"s":"","k":"b","q":"c"})")},
      {"wrong type", base64URLEncode(R"({"s":"a","k":"b","q":"c","r":"yes"})")},
      {"array", base64URLEncode(R"(["s"])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = decodeContinuation(c.token);
    ASSERT_FALSE(t);
    EXPECT_TRUE(platform::errors::Is(t.error(), ErrContinuationMismatch));
  }
  EXPECT_TRUE(decodeContinuation(base64URLEncode(R"({"s":"a","k":"b","q":"c"})")));
}

TEST(FinderContinuationTest, FingerprintCoversConditionsSortAndHintOnly) {
  auto fp = [](auto build) {
    QueryBuilderImpl b;
    build(b);
    b.closeOpenGroups();
    return queryFingerprint(b.rootGroup().get(), b.sortFields(), b.usingIndex());
  };
  auto base = fp([](auto& b) { b.Where("a", "$eq", {1}); });
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base, fp([](auto& b) { b.Where("a", "$eq", {1}).Limit(5).Skip(0); }));
  EXPECT_NE(base, fp([](auto& b) { b.Where("a", "$eq", {2}); }));
  EXPECT_NE(base, fp([](auto& b) { b.Where("a", "$eq", {1}).SortBy("a", SortOrder::Asc); }));
  EXPECT_NE(base, fp([](auto& b) { b.Where("a", "$eq", {1}).UsingIndex("ia"); }));
}

}  // namespace
}  // namespace quilla::db
