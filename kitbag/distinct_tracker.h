// DistinctTracker: per key, which distinct members were seen and when each
// was last seen (user names tried from one address, addresses of one
// subnet), and how many distinct members a key had within a sliding window.
//
// Times are whole seconds since the Unix epoch from the wall clock. A
// windowed operation computes one cutoff, floor((now - window) in seconds);
// a member is inside the window when its last-seen second is strictly
// greater than the cutoff.
//
// Both dimensions are capped, each removal counted by EvictedEntries():
// - a new key while maxKeys keys or more are held removes the key whose
//   most recent member is oldest (0 for a key without members);
// - a new member of a key holding maxMembers members or more removes that
//   key's member seen longest ago.
// Among equal times the entry that reached that time first goes first. Keys
// are indexed by their newest member time and members by their last-seen
// time, so each cap costs O(log n) instead of a scan (the key-cap scan would
// otherwise visit every member of every key).
//
// Members longer than maxMemberBytes (when above zero) are stored as 72
// bytes: a zero byte, "sha256:" and the 64 lower-case hex digits of their
// SHA-256, so hostile input cannot make the table large. Lookups put the
// member into the same form first.
//
// Thread-safety: safe for concurrent use (one read/write lock).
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

class DistinctTracker {
 public:
  using WallClock = std::chrono::system_clock;
  using NowFunc = std::function<WallClock::time_point()>;

  // No caps and no digesting. Tests may pass their own wall clock.
  explicit DistinctTracker(NowFunc now = {});
  DistinctTracker(const DistinctTracker&) = delete;
  DistinctTracker& operator=(const DistinctTracker&) = delete;

  // Zero or less: no cap. Lowering a cap removes nothing at once.
  void SetLimits(int64_t maxKeys, int64_t maxMembers);
  // Zero or less: members are always stored unchanged. Members recorded
  // earlier keep their stored form.
  void SetMaxMemberBytes(int64_t n);
  // Records member as seen under key now (the clock is read before the
  // lock is taken).
  void Record(std::string_view key, std::string_view member);
  // Records member as seen at t, replacing its last-seen time (also with
  // an older one).
  void RecordAt(std::string_view key, std::string_view member, WallClock::time_point t);
  // Whether the member was last seen under key inside the window; prunes
  // nothing.
  bool HasMember(std::string_view key, std::string_view member, WallClock::duration window) const;
  // The key's members inside the window; drops the others (and the key
  // when none is left).
  int64_t DistinctCount(std::string_view key, WallClock::duration window);
  // Forgets the key and all its members.
  void Clear(std::string_view key);
  // Prunes every key; returns the number of members removed.
  int64_t Sweep(WallClock::duration window);
  // The key's members inside the window in their stored forms, in no
  // defined order; empty for a key not held.
  std::vector<std::string> Members(std::string_view key, WallClock::duration window) const;
  // Key -> members inside the window, for keys with at least one.
  std::unordered_map<std::string, int64_t> Snapshot(WallClock::duration window) const;
  int64_t KeyCount() const;
  uint64_t EvictedEntries() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using TimeIndex = std::multimap<int64_t, const std::string*>;
  struct Member {
    int64_t seen = 0;
    TimeIndex::iterator pos;
  };
  struct KeyEntry {
    std::unordered_map<std::string, Member, Hash, std::equal_to<>> members;
    TimeIndex bySeen;         // last-seen second -> member
    TimeIndex::iterator pos;  // this key's place in byNewest_
  };
  using Map = std::unordered_map<std::string, KeyEntry, Hash, std::equal_to<>>;

  std::string BoundMember(std::string_view member) const;
  int64_t Cutoff(WallClock::duration window) const;
  static int64_t Newest(const KeyEntry& k);
  void Reindex(KeyEntry& k);
  void EraseKeyLocked(Map::iterator it);
  // Drops the members of k at or before cutoff; returns how many.
  static int64_t PruneMembers(KeyEntry& k, int64_t cutoff);

  mutable std::shared_mutex mu_;
  Map seen_;
  TimeIndex byNewest_;  // newest member time of each key -> key
  int64_t maxKeys_ = 0;
  int64_t maxMembers_ = 0;
  int64_t maxMemberBytes_ = 0;
  uint64_t evicted_ = 0;
  const NowFunc now_;
};

std::unique_ptr<DistinctTracker> NewDistinctTracker();

}  // namespace kitbag
