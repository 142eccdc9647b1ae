#include "quilla/engine/engine_lock.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace quilla::engine {
namespace {

std::atomic<uint32_t> gNextThread{0};
thread_local const uint32_t tThreadIndex = gNextThread.fetch_add(1, std::memory_order_relaxed);
// The engine locks this thread holds shared, with their depths.
thread_local std::vector<std::pair<const void*, int>> tHeld;

}  // namespace

EngineLock::Slot& EngineLock::mySlot() { return slots_[tThreadIndex % kSlots]; }

bool EngineLock::heldSharedByThisThread() const {
  for (const auto& [l, d] : tHeld) {
    if (l == this) return d > 0;
  }
  return false;
}

void EngineLock::noteShared(int delta) {
  for (auto it = tHeld.begin(); it != tHeld.end(); ++it) {
    if (it->first == this) {
      it->second += delta;
      if (it->second == 0) tHeld.erase(it);
      return;
    }
  }
  tHeld.emplace_back(this, delta);
}

void EngineLock::lock_shared() {
  Slot& s = mySlot();
  for (;;) {
    s.n.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst) || heldSharedByThisThread()) {
      noteShared(1);
      return;
    }
    s.n.fetch_sub(1, std::memory_order_seq_cst);
    std::unique_lock lk(waitMu_);
    waitCv_.wait(lk, [&] { return !writer_.load(std::memory_order_seq_cst); });
  }
}

void EngineLock::unlock_shared() {
  noteShared(-1);
  mySlot().n.fetch_sub(1, std::memory_order_seq_cst);
}

void EngineLock::lock() {
  writers_.lock();
  writer_.store(true, std::memory_order_seq_cst);
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    int64_t total = 0;
    for (auto& s : slots_) total += s.n.load(std::memory_order_seq_cst);
    if (total == 0) return;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(1)) pause *= 2;
  }
}

void EngineLock::unlock() {
  {
    std::lock_guard lk(waitMu_);
    writer_.store(false, std::memory_order_seq_cst);
  }
  waitCv_.notify_all();
  writers_.unlock();
}

}  // namespace quilla::engine
