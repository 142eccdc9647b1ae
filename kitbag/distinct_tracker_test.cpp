#include "kitbag/distinct_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "kitbag/hashes.h"

namespace kitbag {
namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

const WallClock::time_point kTen = WallClock::time_point(std::chrono::seconds(1767261600));

struct FakeWall {
  WallClock::time_point t = kTen;
  DistinctTracker::NowFunc Func() {
    return [this] { return t; };
  }
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DistinctTrackerTest, LongMembersAreStoredAsDigests) {
  FakeWall c;
  DistinctTracker d(c.Func());
  d.SetMaxMemberBytes(256);
  std::string exact(256, 'a'), longer(257, 'b');
  d.RecordAt("ip", exact, kTen);
  d.RecordAt("ip", longer, kTen);
  std::string digest = std::string(1, '\0') + "sha256:" + SHA256Hex(longer);
  ASSERT_EQ(digest.size(), 72u);
  EXPECT_EQ(Sorted(d.Members("ip", 1min)), Sorted({exact, digest}));
  EXPECT_TRUE(d.HasMember("ip", longer, 1min));
  EXPECT_TRUE(d.HasMember("ip", exact, 1min));

  // Threshold 0: never digested; earlier members keep their stored form.
  d.SetMaxMemberBytes(0);
  std::string huge(5000, 'c');
  d.RecordAt("ip", huge, kTen);
  EXPECT_TRUE(d.HasMember("ip", huge, 1min));
  EXPECT_FALSE(d.HasMember("ip", longer, 1min));  // stored digested, asked in the clear
  EXPECT_EQ(d.DistinctCount("ip", 1min), 3);
}

TEST(DistinctTrackerTest, MemberCapEvictsLongestUnseen) {
  FakeWall c;
  DistinctTracker d(c.Func());
  d.SetLimits(0, 3);
  d.RecordAt("k", "a", kTen);
  d.RecordAt("k", "b", kTen + 1s);
  d.RecordAt("k", "c", kTen + 2s);
  d.RecordAt("k", "a", kTen + 3s);  // present: renews only
  EXPECT_EQ(d.EvictedEntries(), 0u);
  d.RecordAt("k", "d", kTen + 4s);  // removes b, now the longest unseen
  EXPECT_EQ(d.EvictedEntries(), 1u);
  EXPECT_EQ(Sorted(d.Members("k", 1h)), (std::vector<std::string>{"a", "c", "d"}));
}

TEST(DistinctTrackerTest, KeyCapEvictsKeyWithOldestActivity) {
  FakeWall c;
  DistinctTracker d(c.Func());
  d.SetLimits(2, 0);
  d.RecordAt("A", "x", kTen);
  d.RecordAt("A", "y", kTen + 10s);  // A's newest: +10
  d.RecordAt("B", "x", kTen + 5s);   // B's newest: +5, though A has the oldest member
  d.RecordAt("A", "z", kTen + 11s);  // a held key never triggers key eviction
  EXPECT_EQ(d.EvictedEntries(), 0u);
  d.RecordAt("C", "x", kTen + 12s);
  EXPECT_EQ(d.EvictedEntries(), 1u);
  EXPECT_EQ(d.KeyCount(), 2);
  EXPECT_TRUE(d.Members("B", 1h).empty());
  EXPECT_EQ(d.Members("A", 1h).size(), 3u);
}

TEST(DistinctTrackerTest, CountPrunesAndHasMemberDoesNot) {
  FakeWall c;
  c.t = kTen + 60s + 700ms;  // 10:01:00.7
  DistinctTracker d(c.Func());
  d.RecordAt("k", "outside", kTen);  // the cutoff second itself
  d.RecordAt("k", "inside", kTen + 1s);
  d.RecordAt("old", "x", kTen - 1h);
  EXPECT_FALSE(d.HasMember("k", "outside", 60s));
  EXPECT_TRUE(d.HasMember("k", "inside", 60s));
  EXPECT_FALSE(d.HasMember("old", "x", 60s));
  EXPECT_EQ(d.KeyCount(), 2);  // HasMember removed nothing
  auto snap = d.Snapshot(60s);
  EXPECT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap["k"], 1);
  EXPECT_EQ(d.DistinctCount("k", 60s), 1);
  EXPECT_EQ(d.Members("k", 1h), std::vector<std::string>{"inside"});  // outside was pruned
  EXPECT_EQ(d.DistinctCount("old", 60s), 0);
  EXPECT_EQ(d.KeyCount(), 1);
  EXPECT_EQ(d.EvictedEntries(), 0u);
}

TEST(DistinctTrackerTest, OlderRecordMovesLastSeenBack) {
  FakeWall c;
  c.t = kTen + 30s;
  DistinctTracker d(c.Func());
  d.RecordAt("k", "m", kTen + 20s);
  d.RecordAt("k", "m", kTen - 1h);
  EXPECT_FALSE(d.HasMember("k", "m", 1min));
  // The key's activity moved back too: it is now the key-cap victim.
  d.SetLimits(2, 0);
  d.RecordAt("j", "m", kTen);
  d.RecordAt("new", "m", kTen + 30s);
  EXPECT_TRUE(d.Members("k", 10h).empty());
  EXPECT_EQ(d.Members("j", 10h).size(), 1u);
}

TEST(DistinctTrackerTest, SweepClearAndUnknownKeys) {
  FakeWall c;
  c.t = kTen + 1h;
  DistinctTracker d(c.Func());
  EXPECT_TRUE(d.Members("nobody", 1h).empty());
  EXPECT_EQ(d.DistinctCount("nobody", 1h), 0);
  d.RecordAt("a", "1", kTen);
  d.RecordAt("a", "2", kTen + 1h);
  d.RecordAt("b", "1", kTen);
  d.RecordAt("c", "1", kTen + 1h);
  EXPECT_EQ(d.Sweep(1min), 2);
  EXPECT_EQ(d.KeyCount(), 2);
  d.Clear("c");
  EXPECT_EQ(d.KeyCount(), 1);
  d.Record("z", "now");
  EXPECT_TRUE(d.HasMember("z", "now", 1s));
}

// The indexed tracker against a literal model with both cap scans (ties:
// the entry that reached its time first).
TEST(DistinctTrackerTest, MatchesLiteralScanModel) {
  struct RefMember {
    int64_t seen;
    uint64_t seq;
  };
  struct RefKey {
    std::map<std::string, RefMember> members;
    int64_t newest = 0;
    uint64_t seq = 0;
  };
  FakeWall c;
  DistinctTracker d(c.Func());
  d.SetLimits(8, 5);
  std::map<std::string, RefKey> ref;
  uint64_t seq = 0, evicted = 0;
  std::mt19937 rng(5);
  auto secs = [](WallClock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  auto refreshNewest = [&](RefKey& k) {
    int64_t n = 0;
    bool first = true;
    for (auto& [m, rm] : k.members) {
      if (first || rm.seen > n) n = rm.seen;
      first = false;
    }
    if (n != k.newest) {
      k.newest = n;
      k.seq = seq++;
    }
  };
  for (int step = 0; step < 20000; ++step) {
    if (rng() % 3 == 0) c.t += std::chrono::milliseconds(rng() % 3000);
    std::string key = "k" + std::to_string(rng() % 20);
    std::string member = "m" + std::to_string(rng() % 9);
    std::chrono::seconds w(5 + rng() % 30);
    int op = int(rng() % 10);
    if (op < 6) {
      // Mostly now, sometimes a little in the past.
      WallClock::time_point at = c.t - (rng() % 5 == 0 ? std::chrono::seconds(rng() % 20) : 0s);
      d.RecordAt(key, member, at);
      int64_t sec = secs(at);
      if (!ref.count(key)) {
        if (ref.size() >= 8) {
          auto victim = ref.begin();
          for (auto it = ref.begin(); it != ref.end(); ++it) {
            if (it->second.newest < victim->second.newest ||
                (it->second.newest == victim->second.newest &&
                 it->second.seq < victim->second.seq)) {
              victim = it;
            }
          }
          ref.erase(victim);
          ++evicted;
        }
        ref[key].seq = seq++;
      }
      RefKey& k = ref[key];
      auto mit = k.members.find(member);
      if (mit == k.members.end()) {
        if (k.members.size() >= 5) {
          auto victim = k.members.begin();
          for (auto it = k.members.begin(); it != k.members.end(); ++it) {
            if (it->second.seen < victim->second.seen ||
                (it->second.seen == victim->second.seen && it->second.seq < victim->second.seq)) {
              victim = it;
            }
          }
          k.members.erase(victim);
          ++evicted;
        }
        k.members[member] = RefMember{sec, seq++};
      } else if (mit->second.seen != sec) {
        mit->second = RefMember{sec, seq++};
      }
      refreshNewest(k);
    } else if (op < 9) {
      int64_t got = d.DistinctCount(key, w);
      int64_t want = 0;
      auto it = ref.find(key);
      if (it != ref.end()) {
        int64_t cutoff = secs(c.t - w);
        std::erase_if(it->second.members, [&](auto& kv) { return kv.second.seen <= cutoff; });
        want = int64_t(it->second.members.size());
        if (want == 0) ref.erase(it);
      }
      ASSERT_EQ(got, want) << step;
    } else {
      bool got = d.HasMember(key, member, w);
      auto it = ref.find(key);
      bool want = it != ref.end() && it->second.members.count(member) &&
                  it->second.members[member].seen > secs(c.t - w);
      ASSERT_EQ(got, want) << step;
    }
    ASSERT_EQ(d.KeyCount(), int64_t(ref.size())) << step;
    ASSERT_EQ(d.EvictedEntries(), evicted) << step;
  }
}

}  // namespace
}  // namespace kitbag
