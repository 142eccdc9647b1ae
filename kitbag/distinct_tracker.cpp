#include "kitbag/distinct_tracker.h"

#include <iterator>
#include <mutex>

#include "kitbag/hashes.h"

namespace kitbag {

namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

DistinctTracker::DistinctTracker(NowFunc now) : now_(std::move(now)) {}

std::unique_ptr<DistinctTracker> NewDistinctTracker() {
  return std::make_unique<DistinctTracker>();
}

void DistinctTracker::SetLimits(int64_t maxKeys, int64_t maxMembers) {
  std::unique_lock lock(mu_);
  maxKeys_ = maxKeys;
  maxMembers_ = maxMembers;
}

void DistinctTracker::SetMaxMemberBytes(int64_t n) {
  std::unique_lock lock(mu_);
  maxMemberBytes_ = n;
}

std::string DistinctTracker::BoundMember(std::string_view member) const {
  if (maxMemberBytes_ > 0 && static_cast<int64_t>(member.size()) > maxMemberBytes_) {
    std::string out(1, '\0');
    out += "sha256:";
    out += SHA256Hex(member);
    return out;
  }
  return std::string(member);
}

int64_t DistinctTracker::Cutoff(WallClock::duration window) const {
  return UnixSeconds((now_ ? now_() : WallClock::now()) - window);
}

int64_t DistinctTracker::Newest(const KeyEntry& k) {
  return k.bySeen.empty() ? 0 : std::prev(k.bySeen.end())->first;
}

void DistinctTracker::Reindex(KeyEntry& k) {
  int64_t newest = Newest(k);
  if (k.pos->first == newest) return;
  auto node = byNewest_.extract(k.pos);
  node.key() = newest;
  k.pos = byNewest_.insert(byNewest_.end(), std::move(node));
}

void DistinctTracker::EraseKeyLocked(Map::iterator it) {
  byNewest_.erase(it->second.pos);
  seen_.erase(it);
}

int64_t DistinctTracker::PruneMembers(KeyEntry& k, int64_t cutoff) {
  int64_t n = 0;
  while (!k.bySeen.empty() && k.bySeen.begin()->first <= cutoff) {
    const std::string* name = k.bySeen.begin()->second;
    k.bySeen.erase(k.bySeen.begin());
    k.members.erase(k.members.find(*name));
    ++n;
  }
  return n;
}

void DistinctTracker::Record(std::string_view key, std::string_view member) {
  RecordAt(key, member, now_ ? now_() : WallClock::now());
}

void DistinctTracker::RecordAt(std::string_view key, std::string_view member,
                               WallClock::time_point t) {
  int64_t sec = UnixSeconds(t);
  std::unique_lock lock(mu_);
  std::string stored = BoundMember(member);
  auto it = seen_.find(key);
  if (it == seen_.end()) {
    if (maxKeys_ > 0 && static_cast<int64_t>(seen_.size()) >= maxKeys_ && !byNewest_.empty()) {
      EraseKeyLocked(seen_.find(*byNewest_.begin()->second));
      ++evicted_;
    }
    it = seen_.try_emplace(std::string(key)).first;
    it->second.pos = byNewest_.emplace(0, &it->first);
  }
  KeyEntry& k = it->second;
  auto m = k.members.find(stored);
  if (m == k.members.end()) {
    if (maxMembers_ > 0 && static_cast<int64_t>(k.members.size()) >= maxMembers_ &&
        !k.bySeen.empty()) {
      const std::string* oldest = k.bySeen.begin()->second;
      k.bySeen.erase(k.bySeen.begin());
      k.members.erase(k.members.find(*oldest));
      ++evicted_;
    }
    m = k.members.try_emplace(std::move(stored)).first;
    m->second.seen = sec;
    m->second.pos = k.bySeen.emplace_hint(k.bySeen.end(), sec, &m->first);
  } else if (m->second.seen != sec) {
    m->second.seen = sec;
    auto node = k.bySeen.extract(m->second.pos);
    node.key() = sec;
    m->second.pos = k.bySeen.insert(k.bySeen.end(), std::move(node));
  }
  Reindex(k);
}

bool DistinctTracker::HasMember(std::string_view key, std::string_view member,
                                WallClock::duration window) const {
  std::shared_lock lock(mu_);
  auto it = seen_.find(key);
  if (it == seen_.end()) return false;
  int64_t cutoff = Cutoff(window);
  auto m = it->second.members.find(BoundMember(member));
  return m != it->second.members.end() && m->second.seen > cutoff;
}

int64_t DistinctTracker::DistinctCount(std::string_view key, WallClock::duration window) {
  std::unique_lock lock(mu_);
  int64_t cutoff = Cutoff(window);
  auto it = seen_.find(key);
  if (it == seen_.end()) return 0;
  PruneMembers(it->second, cutoff);
  int64_t n = static_cast<int64_t>(it->second.members.size());
  if (n == 0) EraseKeyLocked(it);
  return n;
}

void DistinctTracker::Clear(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = seen_.find(key);
  if (it != seen_.end()) EraseKeyLocked(it);
}

int64_t DistinctTracker::Sweep(WallClock::duration window) {
  std::unique_lock lock(mu_);
  int64_t cutoff = Cutoff(window);
  int64_t removed = 0;
  for (auto it = seen_.begin(); it != seen_.end();) {
    removed += PruneMembers(it->second, cutoff);
    if (it->second.members.empty()) {
      auto next = std::next(it);
      EraseKeyLocked(it);
      it = next;
    } else {
      ++it;
    }
  }
  return removed;
}

std::vector<std::string> DistinctTracker::Members(std::string_view key,
                                                  WallClock::duration window) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  auto it = seen_.find(key);
  if (it == seen_.end()) return out;
  int64_t cutoff = Cutoff(window);
  const TimeIndex& idx = it->second.bySeen;
  for (auto m = idx.upper_bound(cutoff); m != idx.end(); ++m) out.push_back(*m->second);
  return out;
}

std::unordered_map<std::string, int64_t> DistinctTracker::Snapshot(
    WallClock::duration window) const {
  std::shared_lock lock(mu_);
  int64_t cutoff = Cutoff(window);
  std::unordered_map<std::string, int64_t> out;
  for (const auto& [key, k] : seen_) {
    auto n = std::distance(k.bySeen.upper_bound(cutoff), k.bySeen.end());
    if (n > 0) out.emplace(key, static_cast<int64_t>(n));
  }
  return out;
}

int64_t DistinctTracker::KeyCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(seen_.size());
}

uint64_t DistinctTracker::EvictedEntries() const {
  std::shared_lock lock(mu_);
  return evicted_;
}

}  // namespace kitbag
