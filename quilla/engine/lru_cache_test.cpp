#include "quilla/engine/lru_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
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

TEST(LRUCache, AgreesWithAPlainModelUnderRandomOperations) {
  // One shard, so the order is exact: every answer must match a plain list
  // model, across recycling, removals from the middle of probe runs, and
  // keys whose index slots collide.
  constexpr size_t kCap = 40;
  LRUCache c(kCap);
  std::list<std::pair<std::string, std::string>> model;  // front: most recent
  auto findIn = [&](const std::string& k) {
    return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == k; });
  };
  auto put = [&](const std::string& k, const std::string& v) {
    if (auto it = findIn(k); it != model.end()) model.erase(it);
    model.emplace_front(k, v);
    if (model.size() > kCap) model.pop_back();
  };
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    const std::string k = "k" + std::to_string(rng() % 120);
    const std::string v = "v" + std::to_string(step);
    switch (rng() % 4) {
      case 0: {
        c.Replace(k, v);
        put(k, v);
        break;
      }
      case 1: {
        c.Invalidate(k);
        if (auto it = findIn(k); it != model.end()) model.erase(it);
        break;
      }
      case 2: {
        uint64_t gen = 0;
        auto got = c.GetOrGeneration(k, &gen);
        auto it = findIn(k);
        ASSERT_EQ(got.has_value(), it != model.end()) << "step " << step << " key " << k;
        if (got) {
          ASSERT_EQ(*got, it->second) << "step " << step;
          model.splice(model.begin(), model, it);
        } else {
          ASSERT_TRUE(c.AddIfGeneration(k, v, gen));
          put(k, v);
        }
        break;
      }
      default: {
        ASSERT_EQ(c.Contains(k), findIn(k) != model.end()) << "step " << step << " key " << k;
        break;
      }
    }
    ASSERT_EQ(c.Len(), model.size()) << "step " << step;
  }
  for (const auto& [k, v] : model) EXPECT_EQ(c.Get(k), v);
}

}  // namespace
}  // namespace quilla::engine
