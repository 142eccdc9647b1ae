#include "quillasrv/server/scrollers.h"

#include <gtest/gtest.h>

namespace quillasrv::server {
namespace {

using namespace std::chrono_literals;

// Counts its closes.
class CountingScroller final : public quilla::Scroller {
 public:
  explicit CountingScroller(int* closes) : closes_(closes) {}
  void Close() override { ++*closes_; }
  void First() override {}
  bool Goto(std::string_view) override { return false; }
  bool HasNext() override { return false; }
  bool HasPrev() override { return false; }
  void Last() override {}
  platform::Result<quilla::DocumentPtr> Next() override { return quilla::DocumentPtr(); }
  platform::Result<std::vector<quilla::DocumentPtr>> NextN(int) override {
    return std::vector<quilla::DocumentPtr>{};
  }
  platform::Result<quilla::DocumentPtr> Prev() override { return quilla::DocumentPtr(); }
  platform::Result<std::vector<quilla::DocumentPtr>> PrevN(int) override {
    return std::vector<quilla::DocumentPtr>{};
  }

 private:
  int* closes_;
};

TEST(ScrollerCache, UsedScrollersStayIdleOnesAreClosedOnce) {
  ScrollerCache::Clock::time_point now{};
  ScrollerCache cache([&] { return now; });
  int busyCloses = 0, idleCloses = 0;
  cache.Add("busy", std::make_unique<CountingScroller>(&busyCloses));
  cache.Add("idle", std::make_unique<CountingScroller>(&idleCloses));
  for (int i = 0; i < 5; ++i) {
    now += 4s;
    ASSERT_TRUE(cache.TouchAndGet("busy"));
    if (i < 2) {
      EXPECT_TRUE(cache.Get("idle"));  // a look that does not touch
    }
    cache.EvictStale(10s);
  }
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(idleCloses, 1);
  EXPECT_EQ(busyCloses, 0);
  EXPECT_FALSE(cache.Get("idle"));
  cache.CloseAll();
  EXPECT_EQ(busyCloses, 1);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(ScrollerCache, StaleMeansStrictlyLongerThanTheLimit) {
  ScrollerCache::Clock::time_point now{};
  ScrollerCache cache([&] { return now; });
  int closes = 0;
  cache.Add("s", std::make_unique<CountingScroller>(&closes));
  now += 10s;
  EXPECT_TRUE(cache.Stale(10s).empty());
  now += 1ns;
  EXPECT_EQ(cache.Stale(10s), (std::vector<std::string>{"s"}));
}

TEST(ScrollerCache, EvictionPeriod) {
  EXPECT_EQ(ScrollerEvictionPeriod(300s), std::chrono::nanoseconds(30s));
  EXPECT_EQ(ScrollerEvictionPeriod(20s), std::chrono::nanoseconds(10s));
  EXPECT_EQ(ScrollerEvictionPeriod(0s), std::chrono::nanoseconds(1ms));
}

}  // namespace
}  // namespace quillasrv::server
