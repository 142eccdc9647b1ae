#include "quillasrv/client/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/background.h"
#include "quillasrv/client/testing/test_support.h"

namespace quillasrv::client {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

TEST(PeriodicTask, RunsEveryPeriodUntilStoppedAndStopsWithoutWaitingAPeriod) {
  std::atomic<int> runs{0};
  PeriodicTask task("test task", [&] { ++runs; });
  EXPECT_FALSE(task.Running());
  task.Start(5ms);
  EXPECT_TRUE(task.Running());
  ASSERT_TRUE(WaitFor([&] { return runs.load() >= 3; }));
  // A long period: Stop ends the wait at once.
  task.Start(1h);
  auto before = std::chrono::steady_clock::now();
  task.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(task.Running());
  const int stopped = runs.load();
  task.Start(1ms);  // nothing starts after Stop
  EXPECT_FALSE(task.Running());
  EXPECT_EQ(runs.load(), stopped);
}

TEST(PeriodicTask, AFailingRunIsReportedAndTheTaskGoesOn) {
  std::mutex mu;
  std::string reported;
  platform::SetBackgroundFailureHook([&](std::string_view where, std::string_view what) {
    std::lock_guard lk(mu);
    reported = std::string(where) + ": " + std::string(what);
  });
  std::atomic<int> runs{0};
  {
    PeriodicTask task("failing task", [&] {
      if (++runs == 1) throw std::runtime_error("first run fails");
    });
    task.Start(5ms);
    ASSERT_TRUE(WaitFor([&] { return runs.load() >= 2; }));
  }
  platform::SetBackgroundFailureHook({});
  std::lock_guard lk(mu);
  EXPECT_NE(reported.find("failing task"), std::string::npos) << reported;
  EXPECT_NE(reported.find("first run fails"), std::string::npos) << reported;
}

}  // namespace
}  // namespace quillasrv::client
