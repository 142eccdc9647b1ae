// Name look-ups through the system resolver, which cannot be interrupted,
// on a bounded pool of threads: a caller waits for the answer or for its
// context to end, whichever comes first, and the look-up it gave up on
// finishes on the pool (or, when it has not started yet, is skipped). The
// pool starts threads as look-ups arrive, up to its size; look-ups beyond
// that wait in a bounded queue, and one beyond the queue fails at once with
// ErrTooManyLookups.
//
// Thread-safety: Run may be called from any thread. The process's pool
// (Shared) lives as long as the process; a pool of one's own stops and
// joins its threads when destroyed, after the look-ups already queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/chan.h"
#include "platform/context.h"
#include "platform/errors.h"

namespace kitbag {

// "too many name look-ups waiting"
inline const platform::Error ErrTooManyLookups =
    platform::Error::Sentinel("too many name look-ups waiting");

class ResolverPool {
 public:
  static constexpr size_t kSharedThreads = 8;
  static constexpr size_t kSharedMaxPending = 256;

  ResolverPool(size_t threads, size_t maxPending);
  ~ResolverPool();
  ResolverPool(const ResolverPool&) = delete;
  ResolverPool& operator=(const ResolverPool&) = delete;

  // Runs lookup on the pool and gives its answer, or ctx's error when ctx
  // ends first (a null ctx never ends), or ErrTooManyLookups.
  template <class T>
  platform::Result<T> Run(const platform::Ctx& ctx, std::function<platform::Result<T>()> lookup) {
    struct Answer {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<platform::Result<T>> result;
    };
    auto answer = std::make_shared<Answer>();
    std::weak_ptr<Answer> waiter = answer;
    if (!Post([waiter, lookup = std::move(lookup)] {
          if (waiter.expired()) return;  // nobody waits any more
          platform::Result<T> r = lookup();
          if (auto a = waiter.lock()) {
            std::lock_guard lk(a->mu);
            a->result.emplace(std::move(r));
            a->cv.notify_all();
          }
        }))
      return platform::Fail(ErrTooManyLookups);
    std::unique_lock lk(answer->mu);
    if (!platform::WaitWithContext(lk, answer->cv, answer, ctx,
                                   [&] { return answer->result.has_value(); }))
      return platform::Fail(ctx->Err());
    return std::move(*answer->result);
  }

  // The process's pool: kSharedThreads threads, kSharedMaxPending waiting.
  static ResolverPool& Shared();

 private:
  // Queues job; false when maxPending look-ups wait already.
  bool Post(std::function<void()> job);
  void Work();

  const size_t maxThreads_;
  const size_t maxPending_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace kitbag
