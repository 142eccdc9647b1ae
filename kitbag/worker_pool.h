// Reusable threads for short per-connection tasks of the listener wrappers
// (reading a ClientHello, learning a PROXY source): a task goes to an idle
// worker when one waits and to a new thread otherwise, so the number of
// threads follows the number of tasks running at once (which the callers
// bound). Idle workers end after a while, and at once after Close; tasks
// already queued still run.
//
// Thread-safety: Submit and Close may be called from any thread. Workers
// keep the pool's state alive, so the pool object may be destroyed while
// tasks run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/background.h"

namespace kitbag::detail {

class WorkerPool {
 public:
  WorkerPool() : core_(std::make_shared<Core>()) {}
  ~WorkerPool() { Close(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::move_only_function<void()> fn) {
    std::lock_guard lk(core_->mu);
    core_->q.push_back(std::move(fn));
    if (core_->idle >= core_->q.size()) {
      core_->cv.notify_one();
    } else {
      std::thread(Work, core_).detach();
    }
  }

  // Idle workers end now; busy ones when their queue runs dry.
  void Close() {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    core_->cv.notify_all();
  }

 private:
  static constexpr auto kIdleLinger = std::chrono::seconds(10);

  struct Core {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> q;
    size_t idle = 0;
    bool closed = false;
  };

  static void Work(std::shared_ptr<Core> c) {
    std::unique_lock lk(c->mu);
    for (;;) {
      if (c->q.empty()) {
        if (c->closed) return;
        ++c->idle;
        c->cv.wait_for(lk, kIdleLinger, [&] { return !c->q.empty() || c->closed; });
        --c->idle;
        if (c->q.empty()) return;  // lingered long enough, or closed
      }
      std::move_only_function<void()> fn = std::move(c->q.front());
      c->q.pop_front();
      lk.unlock();
      // Nothing escapes a worker: a stray exception must not end the process.
      platform::RunGuarded("listener worker", fn);
      fn = nullptr;
      lk.lock();
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace kitbag::detail
