#include "kitbag/resolver.h"

#include "platform/background.h"

namespace kitbag {

ResolverPool::ResolverPool(size_t threads, size_t maxPending)
    : maxThreads_(threads > 0 ? threads : 1), maxPending_(maxPending) {}

ResolverPool::~ResolverPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  threads_.clear();  // joins each thread once the queue is empty
}

bool ResolverPool::Post(std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (stopping_ || queue_.size() >= maxPending_) return false;
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
  } else if (threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { Work(); });
  }
  return true;
}

void ResolverPool::Work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    platform::RunGuarded("name look-up", job);
    job = nullptr;
    lk.lock();
  }
}

ResolverPool& ResolverPool::Shared() {
  // Never destroyed: a look-up that nobody waits for may still be running
  // in the system resolver when the process ends.
  static ResolverPool* shared = new ResolverPool(kSharedThreads, kSharedMaxPending);
  return *shared;
}

}  // namespace kitbag
