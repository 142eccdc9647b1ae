// Where failures of background work go. A background task (a worker thread,
// a timer function, a notifier) must never end the process and must never
// swallow a failure silently: whatever escapes it is reported here, and the
// program decides where reports go (its logger) by installing a hook.
//
// Thread-safety: safe for concurrent use; the hook may be called from any
// thread and must be safe for that.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

// Receives the task's name and the failure's text.
using BackgroundFailureHook = std::function<void(std::string_view where, std::string_view what)>;

// Installs the hook (empty restores the default, one line on standard error).
void SetBackgroundFailureHook(BackgroundFailureHook hook);

// Reports a failure of the background task named where.
void ReportBackgroundFailure(std::string_view where, std::string_view what);

// Inside a catch block: reports the exception being handled.
void ReportCurrentException(std::string_view where) noexcept;

// Runs fn; whatever it throws is reported, never rethrown.
template <class F>
void RunGuarded(std::string_view where, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    ReportCurrentException(where);
  }
}

}  // namespace platform
