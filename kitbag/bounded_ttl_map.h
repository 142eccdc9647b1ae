// BoundedTTLMap<T>: the container that bounds every in-memory table outside
// input can grow (per client address, per token, per ban target): string
// keys, a maximum entry count and one time to live for all entries.
//
// - Put of a new key into a full map first drops every expired entry and,
//   only when none had expired, evicts the entry written longest ago
//   (counted by Evicted()). Put of a key already present replaces it and
//   renews its life and age, never evicting anything.
// - Reads never renew an entry. An entry is live while the current instant
//   is not after its expiry (an entry read exactly at its expiry is live).
// - Nothing runs in the background: expiry is tested on reads and when
//   room is needed, or on an explicit Sweep().
// - With a maximum of 1 or more the map never holds more entries than that,
//   expired ones included. A maximum of zero or less acts as 1.
//
// Cost: entries are also kept in a side index ordered by write time, so
// making room at a full map (the sweep of expired entries and the
// oldest-first eviction) costs O(log n) per entry removed instead of a scan
// of the whole map: a stream of new keys at a full map stays cheap.
// Among entries written at the same instant the one written first is
// evicted first.
//
// Time comes from a monotonic clock; a test may pass its own now function.
//
// Thread-safety: safe for concurrent use; one mutex per map, held for the
// whole of each operation. Get followed by Put is two critical sections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kitbag {

template <class T>
class BoundedTTLMap {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using NowFunc = std::function<TimePoint()>;

  // A time to live of zero or less becomes one minute.
  BoundedTTLMap(int64_t max, Clock::duration ttl, NowFunc now = {})
      : max_(max < 1 ? 1 : max),
        ttl_(ttl <= Clock::duration::zero() ? Clock::duration(std::chrono::minutes(1)) : ttl),
        now_(std::move(now)) {}
  BoundedTTLMap(const BoundedTTLMap&) = delete;
  BoundedTTLMap& operator=(const BoundedTTLMap&) = delete;

  // Stores or replaces the entry of key.
  void Put(std::string_view key, T value) {
    TimePoint now = Now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      Entry& e = it->second;
      e.value = std::move(value);
      e.stored = now;
      e.expires = now + ttl_;
      // Move the index node to its new place without reallocating it.
      auto node = byStored_.extract(e.pos);
      node.key() = now;
      e.pos = byStored_.insert(byStored_.end(), std::move(node));
      return;
    }
    if (static_cast<int64_t>(entries_.size()) >= max_) {
      if (SweepLocked(now) == 0) EvictOldestLocked();
    }
    auto [ins, ok] = entries_.try_emplace(std::string(key));
    Entry& e = ins->second;
    e.value = std::move(value);
    e.stored = now;
    e.expires = now + ttl_;
    e.pos = byStored_.emplace_hint(byStored_.end(), now, &ins->first);
  }

  // The value while its entry is live; nullopt when absent or expired.
  std::optional<T> Get(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (Now() > it->second.expires) return std::nullopt;
    return it->second.value;
  }

  // Like Get, but removes the entry, live or expired. The empty key is
  // never found by Take.
  std::optional<T> Take(std::string_view key) {
    if (key.empty()) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<T> out;
    if (!(Now() > it->second.expires)) out = std::move(it->second.value);
    EraseLocked(it);
    return out;
  }

  void Delete(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) EraseLocked(it);
  }

  // Drops every entry; returns how many were held (expired ones included).
  int64_t Clear() {
    std::lock_guard lock(mu_);
    int64_t n = static_cast<int64_t>(entries_.size());
    byStored_.clear();
    entries_.clear();
    return n;
  }

  // Entries held, expired ones not yet removed included.
  int64_t Len() const {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(entries_.size());
  }

  // Entries removed by the oldest-first eviction.
  uint64_t Evicted() const {
    std::lock_guard lock(mu_);
    return evicted_;
  }

  // Removes the expired entries; returns how many.
  int64_t Sweep() {
    std::lock_guard lock(mu_);
    return SweepLocked(Now());
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  // Write time -> key; keys point into entries_ (node-based, so stable).
  using Index = std::multimap<TimePoint, const std::string*>;
  struct Entry {
    T value{};
    TimePoint expires{};
    TimePoint stored{};
    typename Index::iterator pos{};
  };
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;

  TimePoint Now() const { return now_ ? now_() : Clock::now(); }

  void EraseLocked(typename Map::iterator it) {
    byStored_.erase(it->second.pos);
    entries_.erase(it);
  }

  // All entries share one time to live, so write-time order is expiry
  // order: the expired entries are exactly a prefix of the index.
  int64_t SweepLocked(TimePoint now) {
    int64_t n = 0;
    while (!byStored_.empty()) {
      auto it = entries_.find(*byStored_.begin()->second);
      if (!(it->second.expires < now)) break;
      EraseLocked(it);
      ++n;
    }
    return n;
  }

  void EvictOldestLocked() {
    if (byStored_.empty()) return;
    EraseLocked(entries_.find(*byStored_.begin()->second));
    ++evicted_;
  }

  mutable std::mutex mu_;
  Map entries_;
  Index byStored_;
  const int64_t max_;
  const Clock::duration ttl_;
  const NowFunc now_;
  uint64_t evicted_ = 0;
};

// A new empty map (see the constructor).
template <class T>
std::unique_ptr<BoundedTTLMap<T>> NewBoundedTTLMap(int64_t max, std::chrono::nanoseconds ttl) {
  return std::make_unique<BoundedTTLMap<T>>(
      max, std::chrono::duration_cast<typename BoundedTTLMap<T>::Clock::duration>(ttl));
}

}  // namespace kitbag
