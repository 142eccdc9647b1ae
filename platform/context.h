// Cancellation contexts: a tree of contexts where ending a parent ends every
// child at once, each ending with an error (canceled or deadline exceeded)
// and an optional recorded cause, plus deadlines and request-scoped values.
//
// Every call that can block takes a `const Ctx&` first. Contexts are
// immutable from the outside and safe for concurrent use; the cancel
// functions may be called any number of times from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/errors.h"
#include "platform/timer.h"

namespace platform {

class Context;
using Ctx = std::shared_ptr<const Context>;
using TimePoint = Clock::time_point;

// "context canceled"
extern const Error ErrCanceled;
// "context deadline exceeded"; reports Timeout() == true.
extern const Error ErrDeadlineExceeded;

// The end signal of a context. Raised once; never lowered.
class DoneSignal {
 public:
  DoneSignal();
  ~DoneSignal();
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  bool IsDone() const;
  // Blocks until raised.
  void Wait() const;
  // Blocks until raised or the time passes; true when raised.
  bool WaitUntil(TimePoint t) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

  // Registers fn to run once when the signal is raised, on the raising
  // thread (fn must not block; what it throws there is reported through
  // ReportBackgroundFailure and the other callbacks still run). If it is
  // already raised, fn runs now on the calling thread and 0 is returned.
  // Otherwise returns an id for Unregister.
  uint64_t Register(std::function<void()> fn) const;
  // Removes a registration; true when it was removed before running.
  bool Unregister(uint64_t id) const;

  // Raises the signal; true for the call that raised it. Callbacks run
  // before it returns.
  bool Raise() const;

  // A signal that is never raised (shared by all contexts that cannot end).
  static const DoneSignal& Never();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Context {
 public:
  virtual ~Context() = default;
  virtual std::optional<TimePoint> Deadline() const = 0;
  virtual const DoneSignal& Done() const = 0;
  // None while running; ErrCanceled or ErrDeadlineExceeded once ended.
  virtual Error Err() const = 0;
  // The recorded cancellation cause, or Err() when none was recorded.
  virtual Error Cause() const = 0;
  // The value stored under key by WithValue in this context or an
  // ancestor; nullptr when none.
  virtual const std::any* Value(const void* key) const = 0;
};

// A context that forwards everything to an inner one; derive from it to
// override some members.
class ContextWrapper : public Context {
 public:
  explicit ContextWrapper(Ctx inner) : inner_(std::move(inner)) {}
  std::optional<TimePoint> Deadline() const override { return inner_->Deadline(); }
  const DoneSignal& Done() const override { return inner_->Done(); }
  Error Err() const override { return inner_->Err(); }
  Error Cause() const override { return inner_->Cause(); }
  const std::any* Value(const void* key) const override { return inner_->Value(key); }
  const Ctx& Inner() const { return inner_; }

 protected:
  Ctx inner_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

// The root context: never ends, no deadline, no values.
Ctx Background();

std::pair<Ctx, CancelFunc> WithCancel(Ctx parent);
// Cancelling records the cause (none records ErrCanceled); only the first
// cancellation counts.
std::pair<Ctx, CancelCauseFunc> WithCancelCause(Ctx parent);
// Ends with ErrDeadlineExceeded at `deadline` (or when the parent ends,
// whichever is first). A parent deadline that is earlier wins.
std::pair<Ctx, CancelFunc> WithDeadline(Ctx parent, TimePoint deadline);
std::pair<Ctx, CancelFunc> WithTimeout(Ctx parent, Clock::duration timeout);
// Like WithDeadline, with the cause recorded when the deadline passes.
std::pair<Ctx, CancelFunc> WithDeadlineCause(Ctx parent, TimePoint deadline, Error cause);
std::pair<Ctx, CancelFunc> WithTimeoutCause(Ctx parent, Clock::duration timeout, Error cause);

Ctx WithValue(Ctx parent, const void* key, std::any value);
// Keeps the parent's values but never ends and has no deadline.
Ctx WithoutCancel(Ctx parent);

// Runs fn once on a thread of its own after ctx ends. The returned stop
// function unregisters fn and returns true when that prevented it from
// running. Nobody joins that thread: it keeps fn alive until fn returns, and
// fn must own (capture by value) whatever it touches. What fn throws is
// reported through ReportBackgroundFailure.
std::function<bool()> AfterFunc(const Ctx& ctx, std::function<void()> fn);

// The cancellation cause of ctx (its recorded cause, or Err()).
inline Error CauseOf(const Ctx& ctx) { return ctx ? ctx->Cause() : Error(); }

// Sleeps for d or until ctx ends; returns ctx->Err() in the latter case.
Status Sleep(const Ctx& ctx, Clock::duration d);

// A typed convenience over Value: the stored T, or nullptr.
template <class T>
const T* ValueAs(const Ctx& ctx, const void* key) {
  if (!ctx) return nullptr;
  const std::any* v = ctx->Value(key);
  return v ? std::any_cast<T>(v) : nullptr;
}

}  // namespace platform
