// A circuit breaker for an endpoint that keeps failing. After Threshold
// consecutive failures it opens: calls are refused at once for Cooldown.
// Then one probe call is let through; its success closes the breaker, its
// failure starts a new cool-down. A probe that does not report within
// MaxProbe is given up and the next call becomes the probe.
//
//   Breaker b({.Threshold = 3});
//   auto done = b.Allow();
//   if (!done) return done.error();          // refused: ErrCircuitOpen
//   Status st = CallEndpoint();
//   (*done)(st ? Error() : st.error());     // only failures held against it
//
// Consequences worth knowing: any success closes the breaker (also the late
// success of a call admitted before it opened); any failure while open
// restarts the cool-down without ending an outstanding probe.
//
// Thread-safety: every member and every done function may be called from
// any thread. Done functions stay valid after the breaker is destroyed. The
// observer runs on the process's notifier thread (Notifier::Shared), one
// notification at a time in the order of the changes and outside the
// breaker's lock, so it may call back into the breaker; it must return
// promptly, since it holds up every later notification of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/errors.h"

namespace kitbag {

// "circuit breaker is open"
inline const platform::Error ErrCircuitOpen = platform::Error::Sentinel("circuit breaker is open");

struct BreakerOptions {
  // Consecutive failures that open the breaker; 0 or less: 1.
  int64_t Threshold = 0;
  // Time the breaker stays open before a probe; 0 or less: 30 seconds.
  std::chrono::steady_clock::duration Cooldown{0};
  // Time after which an unreported probe is given up; 0 or less: 2 minutes.
  std::chrono::steady_clock::duration MaxProbe{0};
  // Told of each opening (true, the failure) and closing (false, none).
  std::function<void(bool open, platform::Error err)> Observer;
};

struct BreakerState {
  bool Open = false;
  bool Probing = false;
  int64_t Failures = 0;
  platform::Error LastErr;
  std::chrono::steady_clock::time_point OpenUntil{};  // zero while closed
};

// Reports a call's outcome: none for success, the failure otherwise. Only
// the first call counts.
using BreakerDone = std::function<void(platform::Error outcome)>;

class Breaker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A closed breaker with defaults applied. `now` replaces the monotonic
  // clock (tests).
  explicit Breaker(BreakerOptions opts, Clock now = nullptr);
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // Admits a call (returns its done function) or refuses it with an error
  // that matches ErrCircuitOpen and the last failure: "circuit breaker is
  // open: <last failure>".
  platform::Result<BreakerDone> Allow();
  // Whether Allow would admit a call now; admits none.
  bool Admits() const;
  BreakerState State() const;
  // Records a success as if from an ordinary call, closing the breaker.
  void Reset();
  // Records a failure as if from an ordinary call: it counts towards the
  // threshold, or restarts the cool-down of an open breaker. (None counts
  // as a success, as Reset.)
  void ReportFailure(platform::Error err);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<Breaker> NewBreaker(BreakerOptions opts);

}  // namespace kitbag
