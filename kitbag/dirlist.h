// Directory listing that can be abandoned: a folder is listed entry by entry
// on a thread of its own, every entry counts one step of progress on the
// context, the listing is checked for plausibility (no empty or repeated
// names), and when the context ends while the system call blocks (a share
// whose server stopped answering) the call is interrupted and, failing
// that, abandoned after a grace period.
//
// On Linux the listing reads the folder with readdir and describes each
// entry without following links: links never carry the directory flag, so
// nothing built on this listing descends into them. Cancellation interrupts
// the listing thread with a signal (EINTR for interruptible waits).
//
// Thread-safety: all functions are safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kitbag/fileinfo.h"
#include "kitbag/pathlex.h"
#include "kitbag/progress.h"
#include "platform/errors.h"

namespace kitbag {

using platform::Result;

// "the storage returned a directory listing that cannot be right"
inline const Error ErrImplausibleListing =
    Error::Sentinel("the storage returned a directory listing that cannot be right");

inline constexpr Clock::duration kListingGrace = std::chrono::seconds(2);

// A source of directory entries; Next gives nullopt at the end.
class DirEntrySource {
 public:
  virtual ~DirEntrySource() = default;
  virtual Result<std::optional<FileInfo>> Next() = 0;
};

// Collects a listing: checks the context before each entry, fails on an
// empty or repeated name, counts every entry on the context's counters and
// drops "." and "..".
Result<std::vector<FileInfo>> collectDirEntries(const Ctx& ctx, DirEntrySource& src);

// Control over the thread that runs a call: who it is, and how to interrupt
// the system call it is blocked in.
class ThreadIO {
 public:
  virtual ~ThreadIO() = default;
  virtual uint64_t current() = 0;
  virtual void cancel(uint64_t thread) = 0;
};
// Interrupts a blocked call by a signal whose handler does nothing and does
// not restart the call.
ThreadIO& SignalThreadIO();

namespace detail {
Error CancelledCallError(const Error& cause, const Error& callErr);
Error AbandonedCallError(const Error& cause);
}  // namespace detail

// Runs call on a thread of its own so that the caller can give up on it when
// ctx ends: the thread is interrupted at once and every 100 ms; when the call
// then returns, its error is reported after the context's cause ("%w: %v");
// when it has not returned within grace, the caller gets "%w: the storage did
// not answer and did not honor the cancellation" and the thread is left to
// finish alone. A context that never ends runs the call directly; one that
// has ended already returns its cause without running it.
template <class T>
Result<T> runCancellable(const Ctx& ctx, std::function<Result<T>()> call, ThreadIO& tio,
                         Clock::duration grace) {
  if (!ctx || &ctx->Done() == &platform::DoneSignal::Never()) return call();
  if (Error e = ctxDone(ctx)) return platform::Fail(e);
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<uint64_t> tid;
    bool finished = false;
    bool ended = false;
    std::optional<Result<T>> result;
  };
  auto st = std::make_shared<State>();
  // The thread may outlive this call (an abandoned call finishes alone), so
  // it holds only what it owns: the shared state and the call. tio is the
  // caller's and is asked only for the thread's identity, which this call
  // waits for before it can return.
  std::thread([st, call = std::move(call), &tio]() mutable {
    {
      std::lock_guard lk(st->mu);
      st->tid = tio.current();
    }
    st->cv.notify_all();
    Result<T> r = platform::Fail(platform::errors::New("the call did not run"));
    try {
      r = call();
    } catch (const std::exception& e) {
      r = platform::Fail(platform::errors::New(std::string("the call failed: ") + e.what()));
    } catch (...) {
      r = platform::Fail(platform::errors::New("the call failed"));
    }
    std::lock_guard lk(st->mu);
    st->finished = true;
    st->result = std::move(r);
    st->cv.notify_all();
  }).detach();

  // Registered without holding the mutex: an already ended context runs
  // the callback at once on this thread.
  uint64_t reg = ctx->Done().Register([st] {
    std::lock_guard g(st->mu);
    st->ended = true;
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->tid.has_value(); });
  st->cv.wait(lk, [&] { return st->result.has_value() || st->ended; });
  lk.unlock();
  ctx->Done().Unregister(reg);
  lk.lock();
  if (st->result) return std::move(*st->result);

  Error cause = ctxDone(ctx);
  auto cancelOnce = [&] {
    if (!st->finished) tio.cancel(*st->tid);
  };
  cancelOnce();
  auto giveUp = Clock::now() + grace;
  while (!st->result) {
    auto tick = std::min(giveUp, Clock::now() + std::chrono::milliseconds(100));
    st->cv.wait_until(lk, tick, [&] { return st->result.has_value(); });
    if (st->result) break;
    if (Clock::now() >= giveUp) return platform::Fail(detail::AbandonedCallError(cause));
    cancelOnce();
  }
  Result<T> r = std::move(*st->result);
  if (!r) return platform::Fail(detail::CancelledCallError(cause, r.error()));
  return r;
}

// The entries of a folder ("." and ".." left out), listed cancellably with a
// grace period of 2 s. Errors carry the operation and the folder.
Result<std::vector<FileInfo>> readDirectory(const Ctx& ctx, const std::string& dir);

// The entries of a folder, or, for a path whose last element holds "*" or
// "?", the status (links followed) of every match in byte-wise name order.
// A file path fails with "not a directory: <path>".
Result<std::vector<FileInfo>> BufferedReadDirContext(const Ctx& ctx, std::string_view path);
Result<std::vector<FileInfo>> BufferedReadDir(std::string_view path);

// The paths matching a pattern whose last element may hold wildcards, in
// byte-wise order. Missing folders and no match give an empty answer.
Result<std::vector<std::string>> GlobContext(const Ctx& ctx, std::string_view pattern);
Result<std::vector<std::string>> globPaths(const Ctx& ctx, std::string_view pattern);
// The folder a pattern's matches are read from.
std::string globDirOf(PathStyle style, std::string_view dirPart);

}  // namespace kitbag
