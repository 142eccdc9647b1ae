#include "platform/timer.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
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
  // The promise is shared: the timer thread may still be inside set_value
  // when the wait returns.
  auto fired = std::make_shared<std::promise<void>>();
  auto firedDone = fired->get_future();
  auto near = Timer::AfterFunc(10ms, [fired] { fired->set_value(); });
  EXPECT_EQ(firedDone.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(near->Stop());
}

// The thread sleeps until its earliest entry: a timer armed earlier than
// that wakes it, timers armed later do not delay anything, and all fire in
// time order.
TEST(Timer, FireInTimeOrderWhateverTheOrderTheyWereArmedIn) {
  auto far = Timer::AfterFunc(1h, [] {});
  std::this_thread::sleep_for(20ms);  // the thread now sleeps for an hour
  // Shared with the timer thread, which may still be inside the last
  // function when the test goes on.
  struct Seen {
    std::mutex mu;
    std::vector<int> order;
    std::promise<void> done;
  };
  auto seen = std::make_shared<Seen>();
  auto done = seen->done.get_future();
  auto note = [seen](int n) {
    return [seen, n] {
      std::lock_guard lock(seen->mu);
      seen->order.push_back(n);
      if (seen->order.size() == 3) seen->done.set_value();
    };
  };
  auto c = Timer::AfterFunc(90ms, note(3));
  auto a = Timer::AfterFunc(30ms, note(1));
  auto b = Timer::AfterFunc(60ms, note(2));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->order, (std::vector<int>{1, 2, 3}));
  }
  EXPECT_TRUE(far->Stop());
}

}  // namespace
}  // namespace platform
