// The engine's read/write lock, built for many concurrent readers.
//
// Shared holders count themselves in one of several cache-line-sized slots
// (chosen per thread), so readers on different cores do not fight over one
// counter. An exclusive holder raises a flag and waits until every slot is
// empty; readers arriving meanwhile wait for it, except a thread that
// already holds the lock shared (a walk's callback calling the engine
// again), which proceeds, so a waiting exclusive operation can never
// deadlock against a nested shared call. Exclusive operations are rare
// (Close, DeleteRange, Restore) and wait by short sleeps.
//
// Meets the SharedMutex requirements used by std::shared_lock and
// std::unique_lock. Not recursive for exclusive holders.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quilla::engine {

class EngineLock {
 public:
  EngineLock() = default;
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // Whether an exclusive taker holds the lock or waits for it.
  bool ExclusivePending() const { return writer_.load(std::memory_order_seq_cst); }

 private:
  static constexpr size_t kSlots = 32;
  struct alignas(64) Slot {
    std::atomic<int64_t> n{0};
  };
  Slot& mySlot();
  bool heldSharedByThisThread() const;
  void noteShared(int delta);

  std::array<Slot, kSlots> slots_;
  std::atomic<bool> writer_{false};
  std::mutex writers_;  // one exclusive holder at a time
  std::mutex waitMu_;
  std::condition_variable waitCv_;
};

}  // namespace quilla::engine
