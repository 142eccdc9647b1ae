// Hand-over queues between tasks, bounded or without buffer, and a wait
// group.
//
// Chan<T>(0) has no buffer: Send waits until a receiver has taken the value.
// Chan<T>(n) holds up to n values: Send waits only while it is full.
// After Close, Send fails with ErrChanClosed; Recv drains what is buffered
// and then fails with ErrChanClosed.
//
// Thread-safety: safe for concurrent use by any number of senders and
// receivers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/context.h"

namespace platform {

// Waits on cv until pred() holds or ctx ends, with lk held on entry and on
// return; false when ctx ended first. Never busy-waits: a callback on ctx's
// end wakes the waiter. `core` keeps mu and cv alive for that callback.
template <class Pred>
bool WaitWithContext(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                     const std::shared_ptr<void>& core, const Ctx& ctx, Pred pred) {
  if (pred()) return true;
  if (!ctx || &ctx->Done() == &DoneSignal::Never()) {
    cv.wait(lk, pred);
    return true;
  }
  auto ended = std::make_shared<bool>(false);
  std::mutex* mu = lk.mutex();
  lk.unlock();
  uint64_t reg = ctx->Done().Register([core, mu, &cv, ended] {
    std::lock_guard g(*mu);
    *ended = true;
    cv.notify_all();
  });
  lk.lock();
  while (!pred() && !*ended) cv.wait(lk);
  lk.unlock();
  ctx->Done().Unregister(reg);
  lk.lock();
  return pred();
}

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : core_(std::make_shared<Core>()), cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Sends v, waiting for room (or for a receiver when unbuffered). Fails
  // with ctx's error when it ends first (the value is then not delivered),
  // or with ErrChanClosed.
  Status Send(const Ctx& ctx, T v) {
    Core& c = *core_;
    std::unique_lock lk(c.mu);
    if (c.closed) return Fail(ErrChanClosed);
    if (cap_ > 0) {
      bool ok =
          WaitWithContext(lk, c.cv, core_, ctx, [&] { return c.closed || c.buf.size() < cap_; });
      if (c.closed) return Fail(ErrChanClosed);
      if (!ok) return Fail(ctx->Err());
      c.buf.push_back(std::move(v));
      c.cv.notify_all();
      return Ok();
    }
    auto offer = std::make_shared<Offer>(std::move(v));
    c.offers.push_back(offer);
    c.cv.notify_all();
    bool ok = WaitWithContext(lk, c.cv, core_, ctx, [&] { return offer->taken || c.closed; });
    if (offer->taken) return Ok();
    std::erase(c.offers, offer);
    if (!ok) return Fail(ctx->Err());
    return Fail(ErrChanClosed);
  }

  // Sends without waiting; false when there is no room (or, unbuffered, no
  // receiver waiting for a value) or the queue is closed.
  bool TrySend(T v) {
    Core& c = *core_;
    std::lock_guard lk(c.mu);
    if (c.closed) return false;
    if (cap_ > 0) {
      if (c.buf.size() >= cap_) return false;
      c.buf.push_back(std::move(v));
      c.cv.notify_all();
      return true;
    }
    if (c.waitingReceivers <= c.offers.size()) return false;
    c.offers.push_back(std::make_shared<Offer>(std::move(v)));
    c.cv.notify_all();
    return true;
  }

  // Receives one value, waiting until one is there. Fails with ctx's error
  // or, once closed and drained, with ErrChanClosed.
  Result<T> Recv(const Ctx& ctx) {
    Core& c = *core_;
    std::unique_lock lk(c.mu);
    ++c.waitingReceivers;
    bool ok = WaitWithContext(lk, c.cv, core_, ctx,
                              [&] { return !c.buf.empty() || !c.offers.empty() || c.closed; });
    --c.waitingReceivers;
    if (auto v = TakeLocked()) return std::move(*v);
    if (!ok) return Fail(ctx->Err());
    return Fail(ErrChanClosed);
  }

  // Receives without waiting.
  std::optional<T> TryRecv() {
    std::lock_guard lk(core_->mu);
    return TakeLocked();
  }

  // Closes the queue; idempotent. Wakes every waiting sender and receiver.
  void Close() {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    core_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(core_->mu);
    return core_->closed;
  }
  // Values buffered or offered and not yet taken.
  size_t Size() const {
    std::lock_guard lk(core_->mu);
    return core_->buf.size() + core_->offers.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  struct Offer {
    explicit Offer(T v) : value(std::move(v)) {}
    std::optional<T> value;
    bool taken = false;
  };
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> buf;
    std::deque<std::shared_ptr<Offer>> offers;
    size_t waitingReceivers = 0;
    bool closed = false;
  };

  std::optional<T> TakeLocked() {
    Core& c = *core_;
    if (!c.buf.empty()) {
      T v = std::move(c.buf.front());
      c.buf.pop_front();
      c.cv.notify_all();
      return v;
    }
    if (!c.offers.empty()) {
      auto o = c.offers.front();
      c.offers.pop_front();
      o->taken = true;
      c.cv.notify_all();
      return std::move(*o->value);
    }
    return std::nullopt;
  }

  std::shared_ptr<Core> core_;
  const size_t cap_;
};

// Counts outstanding tasks; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  // Waits for zero or for ctx's end; fails with ctx's error in the latter case.
  Status Wait(const Ctx& ctx);
  void Wait();

 private:
  struct Core {
    std::mutex mu;
    std::condition_variable cv;
    int64_t n = 0;
  };
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace platform
