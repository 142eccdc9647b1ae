// Progress deadlines: a cancellation context that ends when the work under
// it reports no progress for an idle time, however long the work takes in
// all. Work reports a step per entry handled with ReportProgress; a progress
// deadline made inside another counts its steps for both.
//
// An expired context reports ErrDeadlineExceeded from Err() and the
// NoProgressError ("the operation made no progress for 30s") as its cause;
// ctxDone gives that cause.
//
// Thread-safety: ReportProgress and Progress::Report are lock-free and safe
// from any thread; contexts are safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/context.h"

namespace kitbag {

using platform::Clock;
using platform::Ctx;
using platform::Error;

// "no progress"
inline const Error ErrNoProgress = Error::Sentinel("no progress");

// The cause of an expired progress deadline. Matches ErrNoProgress and the
// context deadline error; always a time-out.
class NoProgressError : public platform::ErrorNode {
 public:
  explicit NoProgressError(Clock::duration idle) : idle_(idle) {}
  std::string Message() const override;
  bool Is(const Error& target) const override;
  bool Timeout() const override { return true; }
  Clock::duration Idle() const { return idle_; }

 private:
  Clock::duration idle_;
};

// A step counter carried by a context; each counts for its outer ones too.
class Progress {
 public:
  explicit Progress(std::shared_ptr<Progress> outer = nullptr) : outer_(std::move(outer)) {}
  // Counts one step here and on every outer counter.
  void Report();
  uint64_t Count() const { return n_.load(std::memory_order_relaxed); }
  const std::shared_ptr<Progress>& Outer() const { return outer_; }

 private:
  std::atomic<uint64_t> n_{0};
  std::shared_ptr<Progress> outer_;
};

// The count of p; 0 when there is none.
inline uint64_t ProgressCount(const Progress* p) { return p ? p->Count() : 0; }

// The Progress a context carries (nullptr when none).
std::shared_ptr<Progress> ProgressOf(const Ctx& ctx);

// A context that ends when no step is reported for idle (between idle and
// idle plus idle/4 after the last step), or when the parent ends, or when
// the returned cancel function is called (an ordinary cancellation). With an
// idle of zero or less it never expires on its own and only nests the
// counter. Call cancel when the work ends to release the watch.
std::pair<Ctx, platform::CancelFunc> WithProgressDeadline(Ctx parent, Clock::duration idle);

// Counts one step on ctx's counters; nothing when it carries none.
void ReportProgress(const Ctx& ctx);

// None while ctx has not ended; its cancellation cause once it has.
Error ctxDone(const Ctx& ctx);

}  // namespace kitbag
