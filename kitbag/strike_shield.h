// StrikeShield: counts strikes (failed sign-ins, slow or abandoned
// connections, malware uploads) per key and answers whether a key collected
// at least n strikes within a sliding window.
//
// Strike times are whole seconds since the Unix epoch from the wall clock
// (sub-second parts dropped). Each key keeps its strikes newest first.
// A windowed operation computes one cutoff, floor((now - window) in
// seconds); a strike is inside the window when its second is strictly
// greater than the cutoff. Questions about a key prune that key's list;
// strikes themselves prune nothing.
//
// Key cap: when a new key arrives while maxKeys keys or more are held, one
// key is removed first (and counted by EvictedKeys()): a key with no strike
// if there is one, else the key whose newest strike is earliest (among
// equal newest strikes, the one that got it first). Keys are kept in a side
// index ordered by their newest strike, so that this costs O(log n) rather
// than a scan of every key. Lowering the cap removes nothing at once: each
// strike of a new key then removes one key.
//
// Thread-safety: safe for concurrent use. The shield is also a
// SharedLockable (lock/unlock, lock_shared/unlock_shared, try_ variants) on
// the lock that guards it; the lock is not re-entrant, so a caller holding
// it must not call the shield's operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kitbag {

class StrikeShield {
 public:
  using WallClock = std::chrono::system_clock;
  using NowFunc = std::function<WallClock::time_point()>;

  // An empty shield without a cap. Tests may pass their own wall clock.
  explicit StrikeShield(NowFunc now = {});
  StrikeShield(const StrikeShield&) = delete;
  StrikeShield& operator=(const StrikeShield&) = delete;

  // Zero or less: no cap.
  void SetMaxKeys(int64_t maxKeys);
  // Records one strike now.
  void Strike(std::string_view key);
  // Records one strike at t, placed first in the key's list without
  // reordering (so the list stays newest first only when t is not older
  // than the key's newest strike).
  void StrikeAt(std::string_view key, WallClock::time_point t);
  // The strikes inside the window; drops the key's older strikes (and the
  // key when none is left).
  int64_t Strikes(std::string_view key, WallClock::duration window);
  // True when the key has at least n strikes inside the window. A true
  // answer keeps only the strikes counted (the n newest; the newest alone
  // for n <= 0); a false answer drops the strikes older than the window.
  // A key without strikes answers false whatever n is.
  bool HasAtLeast(std::string_view key, int64_t n, WallClock::duration window);
  // Forgets the key and all its strikes.
  void Clear(std::string_view key);
  // The strikes stored for the key, without any window or pruning.
  int64_t CountFor(std::string_view key) const;
  // Prunes every key; returns the number of strikes removed.
  int64_t Sweep(WallClock::duration window);
  // Key -> strikes inside the window, for keys with at least one; prunes
  // nothing.
  std::unordered_map<std::string, int64_t> Snapshot(WallClock::duration window) const;
  int64_t KeyCount() const;
  uint64_t EvictedKeys() const;

  // The guarding lock.
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }
  void lock_shared() { mu_.lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  // The shared side of the lock as a plain Lockable.
  class SharedView {
   public:
    explicit SharedView(StrikeShield& s) : s_(&s) {}
    void lock() { s_->lock_shared(); }
    void unlock() { s_->unlock_shared(); }
    bool try_lock() { return s_->try_lock_shared(); }

   private:
    StrikeShield* s_;
  };
  SharedView RLocker() { return SharedView(*this); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  // Newest strike -> key (INT64_MIN for a key without strikes).
  using Index = std::multimap<int64_t, const std::string*>;
  struct Entry {
    // Oldest first: the back is the front of the newest-first list.
    std::vector<int64_t> times;
    Index::iterator pos;
  };
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;

  int64_t Cutoff(WallClock::duration window) const;
  void EnforceCapLocked(std::string_view key);
  void AddStrikeLocked(std::string_view key, int64_t t);
  void EraseLocked(Map::iterator it);
  static int64_t Newest(const Entry& e);

  mutable std::shared_mutex mu_;
  Map strikes_;
  Index byNewest_;
  int64_t maxKeys_ = 0;
  uint64_t evicted_ = 0;
  const NowFunc now_;
};

std::unique_ptr<StrikeShield> NewStrikeShield();

}  // namespace kitbag
