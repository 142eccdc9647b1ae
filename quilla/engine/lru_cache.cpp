#include "quilla/engine/lru_cache.h"

#include <algorithm>
#include <bit>

namespace quilla::engine {

LRUCache::LRUCache(size_t capacity) : gens_(new std::atomic<uint64_t>[kGenSlots]) {
  for (size_t i = 0; i < kGenSlots; ++i) gens_[i].store(0, std::memory_order_relaxed);
  if (capacity == 0) capacity = 1;
  // Small caches keep one exact LRU order; larger ones spread the lock.
  size_t n = capacity >= 4096 ? 64 : (capacity >= 1024 ? 16 : 1);
  for (size_t i = 0; i < n; ++i) {
    auto s = std::make_unique<Shard>();
    s->capacity = (capacity + n - 1) / n;
    const size_t slots = std::bit_ceil(std::max<size_t>(8, s->capacity * 2));
    s->slots.resize(slots);
    s->mask = slots - 1;
    s->shift = 64 - std::countr_zero(slots);
    shards_.push_back(std::move(s));
  }
}

// ---------------------------------------------------------------------------
// The index of a shard.

size_t LRUCache::Shard::home(size_t hash) const {
  // The low bits chose the shard; a multiplicative mix spreads the rest.
  return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> shift) & mask;
}

size_t LRUCache::Shard::find(std::string_view key, size_t hash) const {
  for (size_t i = home(hash);; i = (i + 1) & mask) {
    const Slot& sl = slots[i];
    if (!sl.used) return npos;
    if (sl.hash == hash && sl.it->key == key) return i;
  }
}

void LRUCache::Shard::insert(Order::iterator it) {
  size_t i = home(it->hash);
  while (slots[i].used) i = (i + 1) & mask;
  slots[i] = Slot{it->hash, it, true};
}

void LRUCache::Shard::erase(size_t i) {
  // Backward-shift deletion: every later slot of the run whose home does not
  // lie cyclically in (i, j] moves into the hole.
  size_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (!slots[j].used) break;
    const size_t k = home(slots[j].hash);
    const bool stays = i < j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots[i] = slots[j];
    i = j;
  }
  slots[i] = Slot{};
}

void LRUCache::Shard::clear() {
  for (auto& sl : slots) sl = Slot{};
  order.clear();
}

// ---------------------------------------------------------------------------

LRUCache::Loc LRUCache::Locate(std::string_view key) const {
  size_t h = std::hash<std::string_view>{}(key);
  return {shards_[h % shards_.size()].get(), &gens_[(h >> 8) % kGenSlots], h};
}

std::optional<std::string> LRUCache::GetOrGeneration(std::string_view key, uint64_t* gen) {
  Loc l = Locate(key);
  Shard& s = *l.shard;
  std::lock_guard lock(s.mu);
  size_t i = s.find(key, l.hash);
  if (i == npos) {
    *gen = l.gen->load(std::memory_order_acquire);
    return std::nullopt;
  }
  s.order.splice(s.order.begin(), s.order, s.slots[i].it);
  return s.slots[i].it->value;
}

std::optional<std::string> LRUCache::Get(std::string_view key) {
  Loc l = Locate(key);
  Shard& s = *l.shard;
  std::lock_guard lock(s.mu);
  size_t i = s.find(key, l.hash);
  if (i == npos) return std::nullopt;
  s.order.splice(s.order.begin(), s.order, s.slots[i].it);
  return s.slots[i].it->value;
}

bool LRUCache::Contains(std::string_view key) {
  Loc l = Locate(key);
  std::lock_guard lock(l.shard->mu);
  return l.shard->find(key, l.hash) != npos;
}

uint64_t LRUCache::Generation(std::string_view key) const {
  Loc l = Locate(key);
  std::lock_guard lock(l.shard->mu);
  return l.gen->load(std::memory_order_acquire);
}

void LRUCache::PutLocked(Shard& s, std::string_view key, size_t hash, std::string_view value) {
  if (size_t i = s.find(key, hash); i != npos) {
    s.slots[i].it->value.assign(value);
    s.order.splice(s.order.begin(), s.order, s.slots[i].it);
    return;
  }
  if (s.order.size() >= s.capacity && !s.order.empty()) {
    // Recycle the least recently used entry for the new key.
    auto last = std::prev(s.order.end());
    if (size_t i = s.find(last->key, last->hash); i != npos) s.erase(i);
    last->key.assign(key);
    last->value.assign(value);
    last->hash = hash;
    s.order.splice(s.order.begin(), s.order, last);
    s.insert(last);
    return;
  }
  s.order.push_front(Entry{std::string(key), std::string(value), hash});
  s.insert(s.order.begin());
}

bool LRUCache::AddIfGeneration(std::string_view key, std::string_view value, uint64_t gen) {
  Loc l = Locate(key);
  std::lock_guard lock(l.shard->mu);
  if (l.gen->load(std::memory_order_acquire) != gen) return false;
  PutLocked(*l.shard, key, l.hash, value);
  return true;
}

uint64_t LRUCache::Invalidate(std::string_view key) {
  Loc l = Locate(key);
  Shard& s = *l.shard;
  std::lock_guard lock(s.mu);
  uint64_t g = l.gen->fetch_add(1, std::memory_order_acq_rel) + 1;
  if (size_t i = s.find(key, l.hash); i != npos) {
    auto entry = s.slots[i].it;
    s.erase(i);
    s.order.erase(entry);
  }
  return g;
}

void LRUCache::Replace(std::string_view key, std::string_view value) {
  Loc l = Locate(key);
  std::lock_guard lock(l.shard->mu);
  l.gen->fetch_add(1, std::memory_order_acq_rel);
  PutLocked(*l.shard, key, l.hash, value);
}

void LRUCache::Purge() {
  // Every slot moves on while all shard locks are held, so no fill that
  // started before the purge can land after it.
  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto& s : shards_) locks.emplace_back(s->mu);
  for (size_t i = 0; i < kGenSlots; ++i) gens_[i].fetch_add(1, std::memory_order_acq_rel);
  for (auto& s : shards_) s->clear();
}

size_t LRUCache::Len() const {
  size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    n += s->order.size();
  }
  return n;
}

}  // namespace quilla::engine
