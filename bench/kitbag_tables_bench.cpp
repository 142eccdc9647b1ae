// Worst-case insert latency of the abuse tables under a stream of new keys
// (an attacker rotating source addresses): Put of a new key into a full
// 100,000-entry BoundedTTLMap, and a strike on a new key at a 200,000-key
// StrikeShield cap. Each is measured beside a literal version that finds
// what to drop by scanning the whole table, in the same run on the same keys.
//
// Usage: kitbag_tables_bench [ops-for-ours] [ops-for-the-scans]
// Prints p50/p99/max per operation and ends with RATIO lines (p99 latency,
// ours/scan; lower is better).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kitbag/bounded_ttl_map.h"
#include "kitbag/strike_shield.h"

namespace {

using Clock = std::chrono::steady_clock;

// The literal map: sweep every entry, then scan every entry for the
// earliest write.
template <class T>
class ScanTTLMap {
 public:
  ScanTTLMap(int64_t max, Clock::duration ttl) : max_(max), ttl_(ttl) {}
  void Put(const std::string& key, T value) {
    Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    if (!entries_.count(key) && int64_t(entries_.size()) >= max_) {
      size_t removed = std::erase_if(entries_, [&](auto& kv) { return kv.second.expires < now; });
      if (removed == 0) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->second.stored < oldest->second.stored) oldest = it;
        }
        if (oldest != entries_.end()) {
          entries_.erase(oldest);
          ++evicted_;
        }
      }
    }
    entries_[key] = Entry{std::move(value), now + ttl_, now};
  }
  size_t Len() const { return entries_.size(); }

 private:
  struct Entry {
    T value;
    Clock::time_point expires, stored;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  int64_t max_;
  Clock::duration ttl_;
  uint64_t evicted_ = 0;
};

// The literal shield: a cap scan over every key for the earliest newest
// strike.
class ScanStrikeShield {
 public:
  explicit ScanStrikeShield(int64_t maxKeys) : maxKeys_(maxKeys) {}
  void Strike(const std::string& key) {
    std::unique_lock lock(mu_);
    if (int64_t(strikes_.size()) >= maxKeys_ && !strikes_.count(key)) {
      auto victim = strikes_.end();
      for (auto it = strikes_.begin(); it != strikes_.end(); ++it) {
        if (it->second.empty()) {
          victim = it;
          break;
        }
        if (victim == strikes_.end() || it->second.front() < victim->second.front()) victim = it;
      }
      if (victim != strikes_.end()) {
        strikes_.erase(victim);
        ++evicted_;
      }
    }
    int64_t t = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    auto& v = strikes_[key];
    v.insert(v.begin(), t);
  }
  size_t KeyCount() const { return strikes_.size(); }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<int64_t>> strikes_;
  int64_t maxKeys_;
  uint64_t evicted_ = 0;
};

struct Stats {
  double p50, p99, max;
};

template <class F>
Stats Measure(size_t ops, F&& op) {
  std::vector<double> ns(ops);
  for (size_t i = 0; i < ops; ++i) {
    auto start = Clock::now();
    op(i);
    ns[i] = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return ns[std::min(ns.size() - 1, size_t(q * double(ns.size())))]; };
  return {at(0.50), at(0.99), ns.back()};
}

void Print(const char* what, const Stats& s, size_t ops) {
  std::printf("%-46s ops=%-7zu p50=%10.0f ns  p99=%10.0f ns  max=%10.0f ns\n", what, ops, s.p50,
              s.p99, s.max);
}

std::vector<std::string> Keys(const char* prefix, size_t n, size_t from) {
  std::vector<std::string> k;
  k.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    size_t v = from + i;
    k.push_back(std::string(prefix) + std::to_string(v >> 16 & 255) + "." +
                std::to_string(v >> 8 & 255) + "." + std::to_string(v & 255) + "#" +
                std::to_string(v));
  }
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  size_t oursOps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  size_t scanOps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 300;

  // BoundedTTLMap: full at 100,000 entries, none expired (1 h to live), so
  // every new key evicts the oldest write.
  constexpr int64_t kMapMax = 100000;
  auto fill = Keys("10.", kMapMax, 0);
  auto fresh = Keys("172.", std::max(oursOps, scanOps), 0);

  kitbag::BoundedTTLMap<int> ours(kMapMax, std::chrono::hours(1));
  for (auto& k : fill) ours.Put(k, 1);
  Stats oursPut = Measure(oursOps, [&](size_t i) { ours.Put(fresh[i], 2); });
  if (ours.Len() != kMapMax) std::fprintf(stderr, "ours: wrong size %lld\n", (long long)ours.Len());

  ScanTTLMap<int> scan(kMapMax, std::chrono::hours(1));
  for (auto& k : fill) scan.Put(k, 1);
  Stats scanPut = Measure(scanOps, [&](size_t i) { scan.Put(fresh[i], 2); });

  // StrikeShield: 200,000 keys at the cap; every strike is on a new key.
  constexpr int64_t kShieldCap = 200000;
  auto struck = Keys("192.", kShieldCap, 0);
  kitbag::StrikeShield shield;
  shield.SetMaxKeys(kShieldCap);
  for (auto& k : struck) shield.Strike(k);
  Stats oursStrike = Measure(oursOps, [&](size_t i) { shield.Strike(fresh[i]); });
  if (shield.KeyCount() != kShieldCap) std::fprintf(stderr, "ours: wrong key count\n");

  ScanStrikeShield scanShield(kShieldCap);
  for (auto& k : struck) scanShield.Strike(k);
  Stats scanStrike = Measure(scanOps, [&](size_t i) { scanShield.Strike(fresh[i]); });

  Print("BoundedTTLMap.Put new key, full 100k (ours)", oursPut, oursOps);
  Print("BoundedTTLMap.Put new key, full 100k (scan)", scanPut, scanOps);
  Print("StrikeShield.Strike new key, cap 200k (ours)", oursStrike, oursOps);
  Print("StrikeShield.Strike new key, cap 200k (scan)", scanStrike, scanOps);
  std::printf("target: p99 <= 5000 ns and >= 100x faster than the scan (ratio <= 0.01)\n");
  std::printf(
      "RATIO BoundedTTLMap.Put new key at full 100k, p99 latency (lower is better) "
      "ours/linear-scan = %.5f\n",
      oursPut.p99 / scanPut.p99);
  std::printf(
      "RATIO StrikeShield.Strike new key at 200k cap, p99 latency (lower is better) "
      "ours/linear-scan = %.5f\n",
      oursStrike.p99 / scanStrike.p99);
  return 0;
}
