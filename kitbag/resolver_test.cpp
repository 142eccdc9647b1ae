#include "kitbag/resolver.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace kitbag {
namespace {

using platform::Result;

platform::Ctx Cancelled() {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  return ctx;
}

// A look-up that holds a pool thread until released.
struct Blocker {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::function<Result<int>()> Fn() {
    return [this] {
      started.set_value();
      released.wait();
      return Result<int>(1);
    };
  }
};

TEST(ResolverPool, AnswersOnThePool) {
  ResolverPool pool(2, 4);
  auto r = pool.Run<std::thread::id>(
      platform::Background(), [] { return Result<std::thread::id>(std::this_thread::get_id()); });
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(*r, std::this_thread::get_id());
  auto failed =
      pool.Run<int>(nullptr, [] { return Result<int>(platform::Fail(ErrTooManyLookups)); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(ErrTooManyLookups)) << "the look-up's own error comes back";
}

TEST(ResolverPool, CallerGivesUpAtItsContextAndTheLookupIsSkipped) {
  Blocker b;
  bool skippedRan = false;
  {
    ResolverPool pool(1, 1);
    auto first = std::async(std::launch::async, [&] { return pool.Run<int>(nullptr, b.Fn()); });
    b.started.get_future().wait();
    auto gaveUp = pool.Run<int>(Cancelled(), [&] {
      skippedRan = true;
      return Result<int>(2);
    });
    ASSERT_FALSE(gaveUp.has_value());
    EXPECT_TRUE(gaveUp.error().Is(platform::ErrCanceled));
    // The queue holds the abandoned look-up: one more is refused at once.
    auto refused = pool.Run<int>(nullptr, [] { return Result<int>(3); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(ErrTooManyLookups));
    b.release.set_value();
    EXPECT_EQ(first.get().value(), 1);
  }  // the pool's threads have finished the queue and joined
  EXPECT_FALSE(skippedRan) << "nobody waited for it";
}

TEST(ResolverPool, NeverRunsMoreThreadsThanItsSize) {
  ResolverPool pool(2, 64);
  std::vector<std::future<Result<std::thread::id>>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return pool.Run<std::thread::id>(platform::Background(), [] {
        return Result<std::thread::id>(std::this_thread::get_id());
      });
    }));
  }
  std::set<std::thread::id> threads;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    threads.insert(*r);
  }
  EXPECT_LE(threads.size(), 2u);
}

}  // namespace
}  // namespace kitbag
