#include "platform/background.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const BackgroundFailureHook>& Hook() {
  static std::shared_ptr<const BackgroundFailureHook> hook;
  return hook;
}

}  // namespace

void SetBackgroundFailureHook(BackgroundFailureHook hook) {
  auto next = hook ? std::make_shared<const BackgroundFailureHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(HookMutex());
  Hook() = std::move(next);
}

void ReportBackgroundFailure(std::string_view where, std::string_view what) {
  std::shared_ptr<const BackgroundFailureHook> hook;
  {
    std::lock_guard lock(HookMutex());
    hook = Hook();
  }
  if (hook) {
    try {
      (*hook)(where, what);
      return;
    } catch (...) {
      // A failing hook falls back to standard error below.
    }
  }
  std::fprintf(stderr, "background task %.*s failed: %.*s\n", int(where.size()), where.data(),
               int(what.size()), what.data());
}

void ReportCurrentException(std::string_view where) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    ReportBackgroundFailure(where, what);
  } catch (...) {
    // Reporting itself failed (out of memory): nothing more can be done.
  }
}

}  // namespace platform
