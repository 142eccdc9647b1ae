#include "platform/timer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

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

}  // namespace
}  // namespace platform
