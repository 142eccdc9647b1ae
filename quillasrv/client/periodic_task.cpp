#include "quillasrv/client/periodic_task.h"

#include "platform/background.h"

namespace quillasrv::client {

PeriodicTask::PeriodicTask(std::string name, std::function<void()> fn)
    : name_(std::move(name)), fn_(std::move(fn)) {}

void PeriodicTask::Start(std::chrono::steady_clock::duration period) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  period_ = period;
  running_ = true;
  ++generation_;
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  cv_.notify_all();
}

void PeriodicTask::Pause() {
  std::lock_guard lk(mu_);
  running_ = false;
  ++generation_;
  cv_.notify_all();
}

void PeriodicTask::Stop() {
  std::jthread t;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    running_ = false;
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();  // wakes the waits, which take the stop token
    t.join();
  }
}

bool PeriodicTask::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

void PeriodicTask::Loop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    if (!running_) {
      cv_.wait(lk, stop, [&] { return running_; });
      continue;
    }
    const uint64_t gen = generation_;
    const auto now = std::chrono::steady_clock::now();
    const auto due = period_ >= std::chrono::steady_clock::time_point::max() - now
                         ? std::chrono::steady_clock::time_point::max()
                         : now + period_;
    if (cv_.wait_until(lk, stop, due, [&] { return generation_ != gen; })) continue;
    if (stop.stop_requested()) break;
    lk.unlock();
    platform::RunGuarded(name_, fn_);
    lk.lock();
  }
}

}  // namespace quillasrv::client
