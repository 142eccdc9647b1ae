#include "kitbag/notifier.h"

#include "platform/background.h"

namespace kitbag {

Notifier::Notifier(size_t maxPending)
    : maxPending_(maxPending > 0 ? maxPending : kDefaultMaxPending),
      worker_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

Notifier::~Notifier() {
  worker_.request_stop();
  {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  worker_.join();
}

bool Notifier::Post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (queue_.size() < maxPending_) {
      queue_.push_back(std::move(fn));
      ++posted_;
      cv_.notify_all();
      return true;
    }
  }
  platform::ReportBackgroundFailure("notifier", "too many notifications waiting: one was dropped");
  return false;
}

void Notifier::Flush() {
  if (std::this_thread::get_id() == worker_.get_id()) return;
  std::unique_lock lk(mu_);
  const uint64_t target = posted_;
  cv_.wait(lk, [&] { return done_ >= target; });
}

void Notifier::Run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return !queue_.empty() || stop.stop_requested(); });
    if (queue_.empty()) return;  // stopping, and nothing is left to run
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    platform::RunGuarded("notifier", fn);
    fn = nullptr;  // what the notification holds goes before it counts as done
    lk.lock();
    ++done_;
    cv_.notify_all();
  }
}

Notifier& Notifier::Shared() {
  static Notifier* shared = new Notifier();  // never destroyed: posters may run at exit
  return *shared;
}

}  // namespace kitbag
