#include "kitbag/strike_shield.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>

namespace kitbag {
namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

// 10:00:00 on some day, as a wall-clock instant.
const WallClock::time_point kTen = WallClock::time_point(std::chrono::seconds(1767261600));

struct FakeWall {
  WallClock::time_point t = kTen;
  StrikeShield::NowFunc Func() {
    return [this] { return t; };
  }
};

TEST(StrikeShieldTest, CapEvictsKeyWithEarliestNewestStrike) {
  FakeWall c;
  StrikeShield s(c.Func());
  s.SetMaxKeys(2);
  s.StrikeAt("A", kTen - 1h);
  s.StrikeAt("A", kTen);
  s.StrikeAt("B", kTen + 5s);
  s.StrikeAt("B", kTen + 5s);  // a held key never evicts, even at the cap
  EXPECT_EQ(s.EvictedKeys(), 0u);
  c.t = kTen + 10s;
  s.Strike("C");
  EXPECT_EQ(s.EvictedKeys(), 1u);
  EXPECT_EQ(s.KeyCount(), 2);
  EXPECT_EQ(s.CountFor("A"), 0);
  EXPECT_EQ(s.CountFor("B"), 2);
  EXPECT_EQ(s.CountFor("C"), 1);
}

TEST(StrikeShieldTest, LoweredCapRemovesOneKeyPerNewKey) {
  FakeWall c;
  StrikeShield s(c.Func());
  for (int i = 0; i < 5; ++i) s.StrikeAt("k" + std::to_string(i), kTen + std::chrono::seconds(i));
  s.SetMaxKeys(2);
  EXPECT_EQ(s.KeyCount(), 5);
  s.StrikeAt("new1", kTen + 10s);
  EXPECT_EQ(s.KeyCount(), 5);
  EXPECT_EQ(s.CountFor("k0"), 0);
  s.StrikeAt("new2", kTen + 11s);
  EXPECT_EQ(s.CountFor("k1"), 0);
  EXPECT_EQ(s.EvictedKeys(), 2u);
  s.SetMaxKeys(0);
  s.StrikeAt("new3", kTen + 12s);
  EXPECT_EQ(s.KeyCount(), 6);
}

TEST(StrikeShieldTest, WindowCutoffIsWholeSeconds) {
  FakeWall c;
  c.t = kTen + 60s + 700ms;  // 10:01:00.7
  StrikeShield s(c.Func());
  s.StrikeAt("outside", kTen);              // 10:00:00 equals the cutoff second
  s.StrikeAt("inside", kTen + 1s);          // 10:00:01
  s.StrikeAt("inside", kTen + 1s + 999ms);  // sub-second parts are dropped
  EXPECT_EQ(s.Strikes("outside", 60s), 0);
  EXPECT_EQ(s.Strikes("inside", 60s), 2);
}

TEST(StrikeShieldTest, HasAtLeastKeepsOnlyTheStrikesCounted) {
  FakeWall c;
  c.t = kTen + 30s;
  StrikeShield s(c.Func());
  for (int i = 0; i < 5; ++i) s.StrikeAt("k", kTen + std::chrono::seconds(i));
  EXPECT_TRUE(s.HasAtLeast("k", 3, 1min));
  EXPECT_EQ(s.CountFor("k"), 3);
  EXPECT_EQ(s.Snapshot(1min)["k"], 3);
  EXPECT_EQ(s.Strikes("k", 28s), 2);  // kept seconds 2, 3, 4; the cutoff second is 2
  EXPECT_EQ(s.CountFor("k"), 2);

  StrikeShield t(c.Func());
  t.StrikeAt("k", kTen - 10min);
  t.StrikeAt("k", kTen);
  t.StrikeAt("k", kTen + 1s);
  EXPECT_FALSE(t.HasAtLeast("k", 3, 1min));
  EXPECT_EQ(t.CountFor("k"), 2);
  EXPECT_EQ(t.Strikes("k", 1min), 2);

  // Not enough strikes and none old: unchanged.
  EXPECT_FALSE(t.HasAtLeast("k", 5, 1min));
  EXPECT_EQ(t.CountFor("k"), 2);

  // n of zero or less: the newest alone is kept when it is inside.
  EXPECT_TRUE(t.HasAtLeast("k", 0, 1min));
  EXPECT_EQ(t.CountFor("k"), 1);
  EXPECT_FALSE(t.HasAtLeast("never", 0, 1min));
  EXPECT_FALSE(t.HasAtLeast("never", -1, 1min));
}

TEST(StrikeShieldTest, AllStrikesOldRemovesTheKeyWithoutCountingEviction) {
  FakeWall c;
  c.t = kTen + 1h;
  using Op = std::function<void(StrikeShield&)>;
  std::pair<const char*, Op> ops[] = {
      {"HasAtLeast", [](StrikeShield& s) { EXPECT_FALSE(s.HasAtLeast("k", 1, 1min)); }},
      {"Strikes", [](StrikeShield& s) { EXPECT_EQ(s.Strikes("k", 1min), 0); }},
      {"Sweep", [](StrikeShield& s) { EXPECT_EQ(s.Sweep(1min), 2); }},
  };
  for (auto& [name, op] : ops) {
    StrikeShield s(c.Func());
    s.SetMaxKeys(10);
    s.StrikeAt("k", kTen);
    s.StrikeAt("k", kTen + 1s);
    s.StrikeAt("other", kTen + 1h);
    op(s);
    EXPECT_EQ(s.KeyCount(), 1) << name;
    EXPECT_EQ(s.CountFor("k"), 0) << name;
    EXPECT_EQ(s.EvictedKeys(), 0u) << name;
  }
}

TEST(StrikeShieldTest, SnapshotPrunesNothing) {
  FakeWall c;
  c.t = kTen + 1h;
  StrikeShield s(c.Func());
  s.StrikeAt("old", kTen);
  s.StrikeAt("new", kTen + 1h - 5s);
  s.StrikeAt("new", kTen + 1h - 4s);
  auto snap = s.Snapshot(1min);
  EXPECT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap["new"], 2);
  EXPECT_EQ(s.CountFor("old"), 1);
  EXPECT_EQ(s.KeyCount(), 2);
}

TEST(StrikeShieldTest, ClearAndSweepCounts) {
  FakeWall c;
  c.t = kTen + 1h;
  StrikeShield s(c.Func());
  s.Clear("never struck");
  EXPECT_EQ(s.KeyCount(), 0);
  s.StrikeAt("a", kTen);
  s.StrikeAt("a", kTen + 1h);
  s.StrikeAt("b", kTen + 1h);
  s.Clear("b");
  EXPECT_EQ(s.CountFor("b"), 0);
  EXPECT_EQ(s.Sweep(1min), 1);
  EXPECT_EQ(s.CountFor("a"), 1);
}

TEST(StrikeShieldTest, IsASharedLockable) {
  StrikeShield s;
  s.Strike("k");
  {
    std::shared_lock lock(s);
    auto view = s.RLocker();
    EXPECT_TRUE(view.try_lock());  // a second shared holder
    view.unlock();
    EXPECT_FALSE(s.try_lock());
  }
  std::unique_lock lock(s);
  EXPECT_FALSE(s.try_lock_shared());
  lock.unlock();
  EXPECT_EQ(s.CountFor("k"), 1);
}

// The indexed shield against a literal model of its lists and cap scan
// (ties: the key that reached its newest strike first).
TEST(StrikeShieldTest, MatchesLiteralScanModel) {
  struct Ref {
    std::vector<int64_t> newestFirst;
    uint64_t seq;  // when the newest strike was set
  };
  FakeWall c;
  StrikeShield s(c.Func());
  const int64_t cap = 12;
  s.SetMaxKeys(cap);
  std::map<std::string, Ref> ref;
  uint64_t seq = 0, evicted = 0;
  std::mt19937 rng(11);
  auto cutoffOf = [&](std::chrono::seconds w) {
    return std::chrono::floor<std::chrono::seconds>((c.t - w).time_since_epoch()).count();
  };
  for (int step = 0; step < 20000; ++step) {
    if (rng() % 3 == 0) c.t += std::chrono::milliseconds(rng() % 3000);
    std::string key = "k" + std::to_string(rng() % 30);
    std::chrono::seconds w(5 + rng() % 20);
    int op = int(rng() % 10);
    if (op < 5) {
      s.Strike(key);
      if (!ref.count(key) && int64_t(ref.size()) >= cap) {
        auto victim = ref.begin();
        for (auto it = ref.begin(); it != ref.end(); ++it) {
          int64_t a = it->second.newestFirst.front(), b = victim->second.newestFirst.front();
          if (a < b || (a == b && it->second.seq < victim->second.seq)) victim = it;
        }
        ref.erase(victim);
        ++evicted;
      }
      Ref& r = ref[key];
      r.newestFirst.insert(
          r.newestFirst.begin(),
          std::chrono::floor<std::chrono::seconds>(c.t.time_since_epoch()).count());
      r.seq = seq++;
    } else if (op < 8) {
      int64_t n = int64_t(rng() % 5);
      bool got = s.HasAtLeast(key, n, w);
      bool want = false;
      auto it = ref.find(key);
      if (it != ref.end()) {
        auto& v = it->second.newestFirst;
        int64_t cutoff = cutoffOf(w), count = 0;
        for (size_t i = 0; i < v.size(); ++i) {
          if (v[i] <= cutoff) {
            v.resize(i);
            break;
          }
          if (++count >= n) {
            v.resize(i + 1);
            want = true;
            break;
          }
        }
        if (v.empty()) ref.erase(it);
      }
      ASSERT_EQ(got, want) << step;
    } else if (op == 8) {
      int64_t got = s.Strikes(key, w);
      int64_t want = 0;
      auto it = ref.find(key);
      if (it != ref.end()) {
        auto& v = it->second.newestFirst;
        int64_t cutoff = cutoffOf(w);
        while (size_t(want) < v.size() && v[size_t(want)] > cutoff) ++want;
        v.resize(size_t(want));
        if (v.empty()) ref.erase(it);
      }
      ASSERT_EQ(got, want) << step;
    } else {
      s.Clear(key);
      ref.erase(key);
    }
    ASSERT_EQ(s.KeyCount(), int64_t(ref.size())) << step;
    ASSERT_EQ(s.EvictedKeys(), evicted) << step;
    ASSERT_EQ(s.CountFor(key), ref.count(key) ? int64_t(ref[key].newestFirst.size()) : 0);
  }
}

}  // namespace
}  // namespace kitbag
