// CollectionCounters: the in-memory document count of every collection, kept up
// to date by the write paths and saved as "cc" rows (8 bytes, little-endian
// signed 64-bit) at close.
//
// A counter, once made, is one atomic shared by every holder and is never
// replaced while it is in the map: concurrent first use of a collection
// (load-or-store) can therefore never reset a count that another task has
// already raised, and dec clamps at 0 with a compare-and-swap loop on that
// same atomic, so no increment made through an older reference is lost.
//
// Thread-safety: safe for concurrent use. getMap is a snapshot taken entry
// by entry, not one atomic picture of all counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quilla::db {

class CollectionCounters {
 public:
  using Counter = std::atomic<int64_t>;

  // The collection's counter, created at 0 when missing; concurrent first
  // callers get the same counter.
  std::shared_ptr<Counter> getCounter(std::string_view coll);
  void inc(std::string_view coll, int64_t n);
  // Subtracts n, never going below 0.
  void dec(std::string_view coll, int64_t n);
  void set(std::string_view coll, int64_t value);
  // 0 when the collection has no counter (none is created).
  int64_t value(std::string_view coll) const;
  bool exists(std::string_view coll) const;
  void erase(std::string_view coll);
  std::map<std::string, int64_t> getMap() const;
  void clear();

 private:
  std::shared_ptr<Counter> find(std::string_view coll) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Counter>, std::less<>> m_;
};

// The stored form of a count: 8 bytes, little-endian.
std::string encodeCounterValue(int64_t v);
// Reads a stored count: 8 bytes little-endian, else decimal text; text that
// does not parse as a signed 64-bit number reads as 0.
int64_t decodeCounterValue(std::string_view raw);

}  // namespace quilla::db
