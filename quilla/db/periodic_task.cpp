#include "quilla/db/periodic_task.h"

#include <utility>

#include "platform/background.h"

namespace quilla::db {

PeriodicTask::PeriodicTask(std::string name, std::chrono::nanoseconds interval,
                           std::function<void()> cycle)
    : name_(std::move(name)),
      interval_(interval),
      cycle_(std::move(cycle)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Stop() {
  if (!thread_.joinable()) return;
  // The wait below registers on the stop token: the request wakes it.
  thread_.request_stop();
  thread_.join();
}

void PeriodicTask::Run(const std::stop_token& stop) {
  auto next = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    {
      std::unique_lock l(mu_);
      wake_.wait_until(l, stop, next, [] { return false; });
      if (stop.stop_requested()) return;
    }
    platform::RunGuarded(name_, cycle_);
    next += interval_;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + interval_;
  }
}

}  // namespace quilla::db
