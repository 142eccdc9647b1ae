// A call run on a thread of its own, with a way to wait until that thread
// is really blocked in the kernel (asleep in a poll, a read or a condition
// wait), so that a test which then closes, cancels or moves a deadline
// tests the wake-up of a blocked call and not a call that has not started
// yet. Header-only so that any component's tests can use it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace platform::testing {

// Whether the thread tid of this process sleeps in the kernel now.
inline bool ThreadAsleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'S' || stat[close + 2] == 'D');
}

template <class R>
class BlockingCall {
 public:
  explicit BlockingCall(std::function<R()> fn) {
    std::promise<pid_t> tid;
    std::future<pid_t> tidKnown = tid.get_future();
    std::packaged_task<R()> task(std::move(fn));
    result_ = task.get_future();
    thread_ = std::jthread([tid = std::move(tid), task = std::move(task)]() mutable {
      tid.set_value(::gettid());
      task();
    });
    tid_ = tidKnown.get();
  }

  // Waits until the call's thread sleeps in the kernel while the call has
  // not returned; false when the call returned first or `bound` passed.
  bool WaitBlocked(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
      if (ThreadAsleep(tid_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The call's outcome, once it returns.
  std::future<R>& Result() { return result_; }

 private:
  std::future<R> result_;
  pid_t tid_ = 0;
  std::jthread thread_;  // declared last: joined before the rest goes
};

}  // namespace platform::testing
