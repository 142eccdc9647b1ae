// One-shot timers on one process-wide timer thread.
//
// A timer runs its function once, on the timer thread, when it fires. The
// function must not block: hand long work to a thread of its own. Stop and
// Reset may be called from any thread, also from inside the function. What a
// function throws is reported through ReportBackgroundFailure
// (platform/background.h).
//
// The timer thread starts with the first timer and lives as long as the
// process: it is never joined, so timers work during static destruction, and
// it owns the timer queue it works on. A function that outlives its caller
// must own (capture by value) what it touches.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

using Clock = std::chrono::steady_clock;

class Timer {
 public:
  // Starts a timer that runs fn after d (at once, on the timer thread, when
  // d is zero or negative).
  static std::shared_ptr<Timer> AfterFunc(Clock::duration d, std::function<void()> fn);
  static std::shared_ptr<Timer> At(Clock::time_point when, std::function<void()> fn);

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Prevents the function from running; true when the call stopped it, false
  // when it had already fired or been stopped.
  bool Stop();
  // Re-arms the timer to fire after d; true when it was still pending.
  bool Reset(Clock::duration d);

  struct State;

 private:
  explicit Timer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace platform
