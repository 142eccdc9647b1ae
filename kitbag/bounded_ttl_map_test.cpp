#include "kitbag/bounded_ttl_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace kitbag {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point t = Clock::time_point(1000h);
  BoundedTTLMap<int>::NowFunc Func() {
    return [this] { return t; };
  }
};

TEST(BoundedTTLMapTest, FullMapDropsExpiredBeforeEvicting) {
  FakeClock c;
  BoundedTTLMap<int> m(3, 10s, c.Func());
  m.Put("a", 1);
  m.Put("b", 2);
  c.t += 5s;
  m.Put("c", 3);
  c.t += 6s;  // a and b expired, c live
  m.Put("d", 4);
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(m.Evicted(), 0u);
  EXPECT_FALSE(m.Get("a"));
  EXPECT_EQ(m.Get("c"), 3);
  EXPECT_EQ(m.Get("d"), 4);
}

TEST(BoundedTTLMapTest, FullMapWithoutExpiredEvictsOldestWrite) {
  FakeClock c;
  BoundedTTLMap<int> m(3, 1h, c.Func());
  m.Put("a", 1);
  c.t += 1s;
  m.Put("b", 2);
  c.t += 1s;
  m.Put("c", 3);
  c.t += 1s;
  EXPECT_TRUE(m.Get("a"));  // reads neither refresh nor protect
  m.Put("d", 4);
  EXPECT_EQ(m.Len(), 3);
  EXPECT_EQ(m.Evicted(), 1u);
  EXPECT_FALSE(m.Get("a"));
  EXPECT_TRUE(m.Get("b") && m.Get("c") && m.Get("d"));
}

TEST(BoundedTTLMapTest, RePutOfPresentKeyRenewsWithoutEvicting) {
  FakeClock c;
  BoundedTTLMap<int> m(2, 10s, c.Func());
  m.Put("a", 1);
  c.t += 1s;
  m.Put("b", 2);
  c.t += 8s;
  m.Put("a", 10);  // full, but present: nothing removed
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(m.Evicted(), 0u);
  c.t += 5s;  // b expired (written 13 s ago), a renewed 5 s ago
  EXPECT_EQ(m.Get("a"), 10);
  EXPECT_FALSE(m.Get("b"));
  m.Put("c", 3);  // sweeps b
  EXPECT_EQ(m.Evicted(), 0u);
  m.Put("d", 4);  // nothing expired: evicts a, now the oldest write
  EXPECT_EQ(m.Evicted(), 1u);
  EXPECT_FALSE(m.Get("a"));
  EXPECT_TRUE(m.Get("c") && m.Get("d"));
}

TEST(BoundedTTLMapTest, MaximumOfOne) {
  for (int64_t max : {1, 0, -5}) {  // zero or less acts as one
    FakeClock c;
    BoundedTTLMap<int> m(max, 1h, c.Func());
    m.Put("a", 1);
    m.Put("a", 2);
    EXPECT_EQ(m.Evicted(), 0u);
    m.Put("b", 3);
    EXPECT_EQ(m.Len(), 1);
    EXPECT_EQ(m.Evicted(), 1u);
    EXPECT_FALSE(m.Get("a"));
    EXPECT_EQ(m.Get("b"), 3);
  }
}

TEST(BoundedTTLMapTest, ExpiryInstantIsStillLive) {
  FakeClock c;
  BoundedTTLMap<int> m(10, 10s, c.Func());
  m.Put("a", 1);
  c.t += 10s;
  EXPECT_EQ(m.Get("a"), 1);
  c.t += 1ns;
  EXPECT_FALSE(m.Get("a"));
  EXPECT_EQ(m.Len(), 1);
  EXPECT_EQ(m.Sweep(), 1);
  EXPECT_EQ(m.Len(), 0);
}

TEST(BoundedTTLMapTest, TakeAndDelete) {
  FakeClock c;
  BoundedTTLMap<std::string> m(10, 10s, c.Func());
  m.Put("old", "x");
  c.t += 11s;
  m.Put("live", "y");
  EXPECT_FALSE(m.Take("old"));
  EXPECT_EQ(m.Len(), 1);  // the expired entry was removed
  EXPECT_EQ(m.Take("live"), "y");
  EXPECT_FALSE(m.Take("live"));
  EXPECT_EQ(m.Len(), 0);

  m.Put("", "empty key");
  EXPECT_EQ(m.Get(""), "empty key");
  EXPECT_FALSE(m.Take(""));
  EXPECT_EQ(m.Len(), 1);
  m.Delete("");
  EXPECT_EQ(m.Len(), 0);
  m.Delete("absent");
}

TEST(BoundedTTLMapTest, ClearCountsExpiredAndKeepsEvictions) {
  FakeClock c;
  BoundedTTLMap<int> m(2, 10s, c.Func());
  m.Put("a", 1);
  m.Put("b", 2);
  m.Put("c", 3);  // evicts a
  ASSERT_EQ(m.Evicted(), 1u);
  BoundedTTLMap<int> n(3, 10s, c.Func());
  n.Put("x", 1);
  c.t += 11s;
  n.Put("y", 2);
  n.Put("z", 3);
  EXPECT_EQ(n.Clear(), 3);
  EXPECT_EQ(n.Len(), 0);
  EXPECT_EQ(m.Clear(), 2);
  EXPECT_EQ(m.Evicted(), 1u);
}

TEST(BoundedTTLMapTest, NonPositiveTTLMeansOneMinute) {
  for (auto ttl : {Clock::duration::zero(), Clock::duration(-1s)}) {
    FakeClock c;
    BoundedTTLMap<int> m(10, ttl, c.Func());
    m.Put("a", 1);
    c.t += 60s;
    EXPECT_TRUE(m.Get("a"));
    c.t += 1ns;
    EXPECT_FALSE(m.Get("a"));
  }
  auto p = NewBoundedTTLMap<int>(10, std::chrono::nanoseconds(0));
  p->Put("a", 1);
  EXPECT_EQ(p->Get("a"), 1);
}

// The indexed map against a literal model: a sweep and an eviction scan over
// every entry, the earliest write (first written among equals) evicted.
TEST(BoundedTTLMapTest, MatchesLiteralScanModel) {
  struct Ref {
    int value;
    Clock::time_point stored;
    uint64_t seq;
  };
  FakeClock c;
  const auto ttl = 50s;
  BoundedTTLMap<int> m(16, ttl, c.Func());
  std::map<std::string, Ref> ref;
  uint64_t seq = 0, evicted = 0;
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    if (rng() % 3 == 0) c.t += std::chrono::seconds(rng() % 4);  // many equal write times
    std::string key = "k" + std::to_string(rng() % 40);
    int op = int(rng() % 10);
    if (op < 6) {
      int v = int(rng());
      m.Put(key, v);
      if (!ref.count(key) && ref.size() >= 16) {
        size_t before = ref.size();
        std::erase_if(ref, [&](auto& kv) { return kv.second.stored + ttl < c.t; });
        if (ref.size() == before) {
          auto oldest = ref.begin();
          for (auto it = ref.begin(); it != ref.end(); ++it) {
            if (it->second.stored < oldest->second.stored ||
                (it->second.stored == oldest->second.stored &&
                 it->second.seq < oldest->second.seq)) {
              oldest = it;
            }
          }
          ref.erase(oldest);
          ++evicted;
        }
      }
      ref[key] = Ref{v, c.t, seq++};
    } else if (op < 8) {
      auto got = m.Get(key);
      auto it = ref.find(key);
      bool live = it != ref.end() && !(c.t > it->second.stored + ttl);
      ASSERT_EQ(got.has_value(), live) << step;
      if (live) {
        ASSERT_EQ(*got, it->second.value);
      }
    } else if (op == 8) {
      auto got = m.Take(key);
      auto it = ref.find(key);
      bool live = it != ref.end() && !(c.t > it->second.stored + ttl);
      ASSERT_EQ(got.has_value(), live) << step;
      if (it != ref.end()) ref.erase(it);
    } else {
      m.Delete(key);
      ref.erase(key);
    }
    ASSERT_EQ(m.Len(), int64_t(ref.size())) << step;
    ASSERT_EQ(m.Evicted(), evicted) << step;
  }
}

}  // namespace
}  // namespace kitbag
