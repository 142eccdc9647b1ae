// A three-state flag held in one atomic 32-bit word: unknown (the zero
// value), false or true. Besides its own operations it offers the plain
// atomic operations of the word.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kitbag {

using TriBoolValue = int32_t;
inline constexpr TriBoolValue kTriBoolUnknown = 0;
inline constexpr TriBoolValue kTriBoolFalse = 1;
inline constexpr TriBoolValue kTriBoolTrue = 2;

class AtomicTriBool {
 public:
  AtomicTriBool() = default;
  AtomicTriBool(const AtomicTriBool&) = delete;
  AtomicTriBool& operator=(const AtomicTriBool&) = delete;

  // Stores 0, 1 or 2. Any other value is a programming error and stops the
  // process.
  void Set(TriBoolValue v) {
    if (v < kTriBoolUnknown || v > kTriBoolTrue) {
      std::fputs("value must be 0 (unknown), 1 (false), or 2 (true)\n", stderr);
      std::abort();
    }
    v_.store(v);
  }
  void SetBool(bool b) { v_.store(b ? kTriBoolTrue : kTriBoolFalse); }
  TriBoolValue Get() const { return v_.load(); }
  bool IsTrue() const { return Get() == kTriBoolTrue; }
  bool IsFalse() const { return Get() == kTriBoolFalse; }
  bool IsUnknown() const { return Get() == kTriBoolUnknown; }

  // The plain atomic operations of the word.
  int32_t Load() const { return v_.load(); }
  void Store(int32_t v) { v_.store(v); }
  int32_t Swap(int32_t v) { return v_.exchange(v); }
  bool CompareAndSwap(int32_t oldV, int32_t newV) { return v_.compare_exchange_strong(oldV, newV); }
  // These return the new value.
  int32_t Add(int32_t d) { return v_.fetch_add(d) + d; }
  int32_t And(int32_t m) { return v_.fetch_and(m) & m; }
  int32_t Or(int32_t m) { return v_.fetch_or(m) | m; }

 private:
  std::atomic<int32_t> v_{kTriBoolUnknown};
};

}  // namespace kitbag
