// Shared timing helpers of the bench programs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace kxbench {

// Runs op(thread, n) — n counts that thread's calls — on `threads` threads
// for `seconds`; operations per second. A failed operation stops the
// program: a rate of failures would be no figure at all.
inline double Rate(int threads, double seconds, const std::function<bool(int, uint64_t)>& op) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op(t, n)) {
          failed = true;
          break;
        }
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "an operation failed\n");
    std::exit(1);
  }
  return static_cast<double>(total.load()) / secs;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace kxbench
