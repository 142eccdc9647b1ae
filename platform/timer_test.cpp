#include "platform/timer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The timer thread sleeps until its earliest entry; stopping that entry
// while it sleeps must not leave the thread looking at the erased entry
// (caught by the address sanitizer build), and later timers still fire.
TEST(Timer, StopWhileTheThreadWaitsForIt) {
  auto far = Timer::AfterFunc(1h, [] {});
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(far->Stop());
  std::promise<void> fired;
  auto near = Timer::AfterFunc(10ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(near->Stop());
}

// The thread sleeps until its earliest entry: a timer armed earlier than
// that wakes it, timers armed later do not delay anything, and all fire in
// time order.
TEST(Timer, FireInTimeOrderWhateverTheOrderTheyWereArmedIn) {
  auto far = Timer::AfterFunc(1h, [] {});
  std::this_thread::sleep_for(20ms);  // the thread now sleeps for an hour
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
      if (order.size() == 3) done.set_value();
    };
  };
  auto c = Timer::AfterFunc(90ms, note(3));
  auto a = Timer::AfterFunc(30ms, note(1));
  auto b = Timer::AfterFunc(60ms, note(2));
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(far->Stop());
}

}  // namespace
}  // namespace platform
