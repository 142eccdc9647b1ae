#include "kitbag/notifier.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/background.h"

namespace kitbag {
namespace {

// Collects background failure reports while it lives.
class Reports {
 public:
  Reports() {
    platform::SetBackgroundFailureHook([this](std::string_view where, std::string_view what) {
      std::lock_guard lk(mu_);
      got_.push_back(std::string(where) + ": " + std::string(what));
    });
  }
  ~Reports() { platform::SetBackgroundFailureHook(nullptr); }
  std::vector<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

// A notification that holds the notifier's thread until released.
struct Blocker {
  std::promise<void> started, release;
  std::function<void()> Fn() {
    return [this, r = release.get_future().share()] {
      started.set_value();
      r.wait();
    };
  }
};

TEST(Notifier, RunsNotificationsInOrderOnOneThread) {
  Notifier n;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(n.Post([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    }));
  }
  n.Flush();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(Notifier, ReportsAThrowingNotificationAndRunsTheNext) {
  Reports reports;
  Notifier n;
  bool ran = false;
  ASSERT_TRUE(n.Post([] { throw std::runtime_error("observer broke"); }));
  ASSERT_TRUE(n.Post([&] { ran = true; }));
  n.Flush();
  EXPECT_TRUE(ran);
  ASSERT_EQ(reports.Got().size(), 1u);
  EXPECT_NE(reports.Got()[0].find("notifier"), std::string::npos);
  EXPECT_NE(reports.Got()[0].find("observer broke"), std::string::npos);
}

TEST(Notifier, DropsAndReportsBeyondMaxPending) {
  Reports reports;
  Notifier n(2);
  Blocker b;
  ASSERT_TRUE(n.Post(b.Fn()));
  b.started.get_future().wait();  // the queue is empty again
  int ran = 0;
  EXPECT_TRUE(n.Post([&] { ++ran; }));
  EXPECT_TRUE(n.Post([&] { ++ran; }));
  EXPECT_FALSE(n.Post([&] { ++ran; }));
  b.release.set_value();
  n.Flush();
  EXPECT_EQ(ran, 2);
  ASSERT_EQ(reports.Got().size(), 1u);
  EXPECT_EQ(reports.Got()[0], "notifier: too many notifications waiting: one was dropped");
}

TEST(Notifier, DestructionRunsWhatIsQueuedAndJoins) {
  bool ran = false;
  Blocker b;
  {
    Notifier n;
    ASSERT_TRUE(n.Post(b.Fn()));
    ASSERT_TRUE(n.Post([&] { ran = true; }));
    b.started.get_future().wait();
    b.release.set_value();
  }
  EXPECT_TRUE(ran);
}

TEST(Notifier, FlushFromANotificationDoesNotWaitForItself) {
  Notifier n;
  bool after = false;
  ASSERT_TRUE(n.Post([&] {
    n.Flush();
    after = true;
  }));
  n.Flush();
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace kitbag
