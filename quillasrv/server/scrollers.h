// Server-held scrollers: the open engine scrollers by scroller id, with the
// time of their last use, so that a client can walk a collection across many
// calls and idle scrollers are closed by the eviction task.
//
// A scroller keeps its position between calls, so two calls on the same id
// must not drive it at the same moment: every use (and the eviction's
// close) takes the entry's own mutex. The cache's lock is held only inside
// each cache operation, never while a scroller is used.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quilla/interfaces.h"

namespace quillasrv::server {

struct ScrollerEntry {
  std::unique_ptr<quilla::Scroller> scroller;
  std::mutex use;       // held while the scroller is driven or closed
  bool closed = false;  // guarded by use
};

class ScrollerCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ScrollerCache(std::function<Clock::time_point()> now = {});
  // Closes every scroller still held.
  ~ScrollerCache();
  ScrollerCache(const ScrollerCache&) = delete;
  ScrollerCache& operator=(const ScrollerCache&) = delete;

  void Add(const std::string& id, std::unique_ptr<quilla::Scroller> s);
  // The entry without touching its idle clock; null when unknown.
  std::shared_ptr<ScrollerEntry> Get(std::string_view id) const;
  // The entry with a fresh idle clock; null when unknown.
  std::shared_ptr<ScrollerEntry> TouchAndGet(std::string_view id);
  // Forgets the id; never closes the scroller.
  void Remove(std::string_view id);
  // The ids idle strictly longer than maxIdle.
  std::vector<std::string> Stale(std::chrono::nanoseconds maxIdle) const;
  size_t Size() const;

  // Closes the entry's scroller under its use lock (once).
  static void CloseEntry(ScrollerEntry& e);
  // One eviction pass: closes and forgets every scroller idle longer than
  // maxIdle; how many.
  size_t EvictStale(std::chrono::nanoseconds maxIdle);
  // Closes and forgets every scroller.
  void CloseAll();

 private:
  struct Slot {
    std::shared_ptr<ScrollerEntry> entry;
    Clock::time_point lastOp;
  };
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Slot, std::less<>> cache_;
};

// A scroller over nothing: the answer for a collection of a database that
// does not exist (reads never create one).
std::unique_ptr<quilla::Scroller> NewEmptyScroller();

// The eviction period for an idle limit: min(limit/2, 30 s), at least 1 ms.
std::chrono::nanoseconds ScrollerEvictionPeriod(std::chrono::nanoseconds idleLimit);

}  // namespace quillasrv::server
