#include "kitbag/strike_shield.h"

#include <limits>
#include <mutex>

namespace kitbag {

namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

StrikeShield::StrikeShield(NowFunc now) : now_(std::move(now)) {}

std::unique_ptr<StrikeShield> NewStrikeShield() { return std::make_unique<StrikeShield>(); }

int64_t StrikeShield::Newest(const Entry& e) {
  return e.times.empty() ? std::numeric_limits<int64_t>::min() : e.times.back();
}

int64_t StrikeShield::Cutoff(WallClock::duration window) const {
  WallClock::time_point now = now_ ? now_() : WallClock::now();
  return UnixSeconds(now - window);
}

void StrikeShield::EraseLocked(Map::iterator it) {
  byNewest_.erase(it->second.pos);
  strikes_.erase(it);
}

void StrikeShield::SetMaxKeys(int64_t maxKeys) {
  std::unique_lock lock(mu_);
  maxKeys_ = maxKeys;
}

void StrikeShield::EnforceCapLocked(std::string_view key) {
  if (maxKeys_ <= 0 || static_cast<int64_t>(strikes_.size()) < maxKeys_) return;
  if (strikes_.find(key) != strikes_.end()) return;
  if (byNewest_.empty()) return;
  // The index puts keys without strikes first, then the earliest newest
  // strike; among equals the key that reached that time first.
  EraseLocked(strikes_.find(*byNewest_.begin()->second));
  ++evicted_;
}

void StrikeShield::AddStrikeLocked(std::string_view key, int64_t t) {
  EnforceCapLocked(key);
  auto [it, inserted] = strikes_.try_emplace(std::string(key));
  Entry& e = it->second;
  e.times.push_back(t);
  // Strikes normally arrive in time order, so the end is the right hint.
  if (inserted) {
    e.pos = byNewest_.emplace_hint(byNewest_.end(), t, &it->first);
  } else {
    auto node = byNewest_.extract(e.pos);
    node.key() = t;
    e.pos = byNewest_.insert(byNewest_.end(), std::move(node));
  }
}

void StrikeShield::Strike(std::string_view key) {
  std::unique_lock lock(mu_);
  AddStrikeLocked(key, UnixSeconds(now_ ? now_() : WallClock::now()));
}

void StrikeShield::StrikeAt(std::string_view key, WallClock::time_point when) {
  std::unique_lock lock(mu_);
  AddStrikeLocked(key, UnixSeconds(when));
}

int64_t StrikeShield::Strikes(std::string_view key, WallClock::duration window) {
  std::unique_lock lock(mu_);
  int64_t cutoff = Cutoff(window);
  auto it = strikes_.find(key);
  if (it == strikes_.end()) return 0;
  std::vector<int64_t>& v = it->second.times;
  int64_t count = 0;
  for (size_t i = v.size(); i-- > 0;) {
    if (v[i] <= cutoff) {
      // Keep only the strikes counted (those after i in newest-first order).
      v.erase(v.begin(), v.begin() + static_cast<ptrdiff_t>(i) + 1);
      if (v.empty()) EraseLocked(it);
      return count;
    }
    ++count;
  }
  return count;
}

bool StrikeShield::HasAtLeast(std::string_view key, int64_t n, WallClock::duration window) {
  std::unique_lock lock(mu_);
  int64_t cutoff = Cutoff(window);
  auto it = strikes_.find(key);
  if (it == strikes_.end()) return false;
  std::vector<int64_t>& v = it->second.times;
  int64_t count = 0;
  for (size_t i = v.size(); i-- > 0;) {
    if (v[i] <= cutoff) {
      v.erase(v.begin(), v.begin() + static_cast<ptrdiff_t>(i) + 1);
      if (v.empty()) EraseLocked(it);
      return false;
    }
    ++count;
    if (count >= n) {
      // Keep the strikes counted: this one and the newer ones.
      v.erase(v.begin(), v.begin() + static_cast<ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

void StrikeShield::Clear(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = strikes_.find(key);
  if (it != strikes_.end()) EraseLocked(it);
}

int64_t StrikeShield::CountFor(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = strikes_.find(key);
  return it == strikes_.end() ? 0 : static_cast<int64_t>(it->second.times.size());
}

int64_t StrikeShield::Sweep(WallClock::duration window) {
  std::unique_lock lock(mu_);
  int64_t cutoff = Cutoff(window);
  int64_t removed = 0;
  for (auto it = strikes_.begin(); it != strikes_.end();) {
    std::vector<int64_t>& v = it->second.times;
    size_t keep = 0;
    while (keep < v.size() && v[v.size() - 1 - keep] > cutoff) ++keep;
    removed += static_cast<int64_t>(v.size() - keep);
    if (keep == 0) {
      auto next = std::next(it);
      EraseLocked(it);
      it = next;
      continue;
    }
    v.erase(v.begin(), v.end() - static_cast<ptrdiff_t>(keep));
    ++it;
  }
  return removed;
}

std::unordered_map<std::string, int64_t> StrikeShield::Snapshot(WallClock::duration window) const {
  std::shared_lock lock(mu_);
  int64_t cutoff = Cutoff(window);
  std::unordered_map<std::string, int64_t> out;
  for (const auto& [key, e] : strikes_) {
    int64_t n = 0;
    for (size_t i = e.times.size(); i-- > 0 && e.times[i] > cutoff;) ++n;
    if (n > 0) out.emplace(key, n);
  }
  return out;
}

int64_t StrikeShield::KeyCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(strikes_.size());
}

uint64_t StrikeShield::EvictedKeys() const {
  std::shared_lock lock(mu_);
  return evicted_;
}

}  // namespace kitbag
