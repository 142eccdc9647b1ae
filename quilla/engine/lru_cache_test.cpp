#include "quilla/engine/lru_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace quilla::engine {
namespace {

TEST(LRUCache, EvictsTheLeastRecentlyUsedAndKeepsRecycledEntriesIntact) {
  LRUCache c(3);  // one shard: exact order
  c.Replace("a", "va");
  c.Replace("b", "vb");
  c.Replace("c", "vc");
  ASSERT_EQ(c.Get("a"), "va");  // a is now the most recent; b the least
  c.Replace("dddddddddddddddddddddddddddddd", std::string(300, 'x'));
  EXPECT_FALSE(c.Contains("b"));
  EXPECT_EQ(c.Len(), 3u);
  // The entry recycled for the long key holds exactly the new key and value,
  // and the survivors are untouched.
  EXPECT_EQ(c.Get("dddddddddddddddddddddddddddddd"), std::string(300, 'x'));
  EXPECT_EQ(c.Get("a"), "va");
  EXPECT_EQ(c.Get("c"), "vc");
  // A short key recycling the long entry's storage.
  c.Replace("e", "ve");
  EXPECT_FALSE(c.Contains("dddddddddddddddddddddddddddddd"));
  EXPECT_EQ(c.Get("e"), "ve");
  c.Invalidate("a");
  EXPECT_FALSE(c.Contains("a"));
  EXPECT_EQ(c.Len(), 2u);
  c.Purge();
  EXPECT_EQ(c.Len(), 0u);
}

TEST(LRUCache, GetOrGenerationGivesTheGenerationAFillNeeds) {
  LRUCache c(16);
  uint64_t gen = 99;
  EXPECT_FALSE(c.GetOrGeneration("k", &gen));
  EXPECT_EQ(gen, c.Generation("k"));
  // A write between the miss and the fill makes the fill refuse.
  c.Invalidate("k");
  EXPECT_FALSE(c.AddIfGeneration("k", "old", gen));
  EXPECT_FALSE(c.Contains("k"));
  ASSERT_FALSE(c.GetOrGeneration("k", &gen));
  EXPECT_TRUE(c.AddIfGeneration("k", "new", gen));
  uint64_t untouched = 7;
  EXPECT_EQ(c.GetOrGeneration("k", &untouched), "new");
  EXPECT_EQ(untouched, 7u);
}

TEST(LRUCache, StaysWithinCapacityUnderManyKeys) {
  LRUCache c(5000);  // sharded
  for (int i = 0; i < 50000; ++i) {
    std::string k = "key" + std::to_string(i);
    uint64_t gen = 0;
    if (!c.GetOrGeneration(k, &gen)) c.AddIfGeneration(k, "v" + std::to_string(i), gen);
  }
  EXPECT_LE(c.Len(), 5000u + 64u);  // rounding up per shard
  for (int i = 49990; i < 50000; ++i) {
    auto v = c.Get("key" + std::to_string(i));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "v" + std::to_string(i));
  }
}

}  // namespace
}  // namespace quilla::engine
