// A thread-safe least-recently-used cache of byte values, counted in
// entries, with per-shard generations that let a reader refuse to enter a
// value that a concurrent writer has already superseded.
//
// A reader that misses takes Generation(key) before it reads the store and
// enters what it read with AddIfGeneration; every writer calls Replace or
// Invalidate after its store write, which moves the generation on. So a
// value read before a write can never land in the cache after that write's
// invalidation.
//
// Values go in and come out as copies. Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quilla::engine {

class LRUCache {
 public:
  // capacity entries in total (at least 1).
  explicit LRUCache(size_t capacity);
  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  std::optional<std::string> Get(std::string_view key);
  // Get for a reader about to fill on a miss: the value on a hit, else
  // nullopt and *gen set to the key's generation (as Generation would),
  // both under one lock.
  std::optional<std::string> GetOrGeneration(std::string_view key, uint64_t* gen);
  bool Contains(std::string_view key);
  uint64_t Generation(std::string_view key) const;
  // Enters key -> value when the key's generation still equals gen; true
  // when entered.
  bool AddIfGeneration(std::string_view key, std::string_view value, uint64_t gen);
  // Drops key and moves its generation on; returns the new generation.
  uint64_t Invalidate(std::string_view key);
  // Moves the key's generation on and sets its value.
  void Replace(std::string_view key, std::string_view value);
  // Empties the cache and moves every generation on.
  void Purge();
  size_t Len() const;

 private:
  struct Entry {
    std::string key;
    std::string value;
    size_t hash = 0;
  };
  using Order = std::list<Entry>;
  // The index of a shard: open addressing with linear probing over a power
  // of two slots, at most half of them used (a shard never holds more than
  // its capacity). A slot keeps the key's hash and its entry in the order
  // list; the key itself is compared only when the hashes agree. Removal
  // shifts the following run back, so no tombstones build up. A full shard
  // recycles its least recently used entry (list node and both strings'
  // storage) for the new key, so a steady stream of misses costs no
  // allocation.
  struct Slot {
    size_t hash = 0;  // the entry's, kept here so probing stays in the table
    Order::iterator it;
    bool used = false;
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    size_t capacity = 0;
    Order order;  // front: most recent
    std::vector<Slot> slots;
    size_t mask = 0;
    int shift = 0;

    size_t home(size_t hash) const;
    // The slot holding key, or npos.
    size_t find(std::string_view key, size_t hash) const;
    // Enters it (its key must be absent).
    void insert(Order::iterator it);
    void erase(size_t slot);
    void clear();
  };
  static constexpr size_t npos = static_cast<size_t>(-1);
  // Generations live in slots indexed by the key's hash; a key's slot is only
  // moved on under the key's shard lock, so a check under that lock is exact
  // for the key (other keys sharing the slot only cause harmless refusals).
  static constexpr size_t kGenSlots = 4096;
  struct Loc {
    Shard* shard;
    std::atomic<uint64_t>* gen;
    size_t hash;
  };
  Loc Locate(std::string_view key) const;
  static void PutLocked(Shard& s, std::string_view key, size_t hash, std::string_view value);

  std::vector<std::unique_ptr<Shard>> shards_;
  std::unique_ptr<std::atomic<uint64_t>[]> gens_;
};

}  // namespace quilla::engine
