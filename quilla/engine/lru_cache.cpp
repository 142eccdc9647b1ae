#include "quilla/engine/lru_cache.h"

namespace quilla::engine {

LRUCache::LRUCache(size_t capacity) : gens_(new std::atomic<uint64_t>[kGenSlots]) {
  for (size_t i = 0; i < kGenSlots; ++i) gens_[i].store(0, std::memory_order_relaxed);
  if (capacity == 0) capacity = 1;
  // Small caches keep one exact LRU order; larger ones spread the lock.
  size_t n = capacity >= 4096 ? 64 : (capacity >= 1024 ? 16 : 1);
  for (size_t i = 0; i < n; ++i) {
    auto s = std::make_unique<Shard>();
    s->capacity = (capacity + n - 1) / n;
    shards_.push_back(std::move(s));
  }
}

LRUCache::Loc LRUCache::Locate(std::string_view key) const {
  size_t h = std::hash<std::string_view>{}(key);
  return {shards_[h % shards_.size()].get(), &gens_[(h >> 8) % kGenSlots]};
}

std::optional<std::string> LRUCache::GetOrGeneration(std::string_view key, uint64_t* gen) {
  Loc l = Locate(key);
  std::lock_guard lock(l.shard->mu);
  auto it = l.shard->index.find(key);
  if (it == l.shard->index.end()) {
    *gen = l.gen->load(std::memory_order_acquire);
    return std::nullopt;
  }
  l.shard->order.splice(l.shard->order.begin(), l.shard->order, it->second);
  return it->second->second;
}

std::optional<std::string> LRUCache::Get(std::string_view key) {
  Shard& s = *Locate(key).shard;
  std::lock_guard lock(s.mu);
  auto it = s.index.find(key);
  if (it == s.index.end()) return std::nullopt;
  s.order.splice(s.order.begin(), s.order, it->second);
  return it->second->second;
}

bool LRUCache::Contains(std::string_view key) {
  Shard& s = *Locate(key).shard;
  std::lock_guard lock(s.mu);
  return s.index.find(key) != s.index.end();
}

uint64_t LRUCache::Generation(std::string_view key) const {
  Loc l = Locate(key);
  std::lock_guard lock(l.shard->mu);
  return l.gen->load(std::memory_order_acquire);
}

void LRUCache::PutLocked(Shard& s, std::string_view key, std::string_view value) {
  auto it = s.index.find(key);
  if (it != s.index.end()) {
    it->second->second.assign(value);
    s.order.splice(s.order.begin(), s.order, it->second);
    return;
  }
  if (s.order.size() >= s.capacity && !s.order.empty()) {
    // Recycle the least recently used entry for the new key.
    auto last = std::prev(s.order.end());
    auto node = s.index.extract(std::string_view(last->first));
    last->first.assign(key);
    last->second.assign(value);
    s.order.splice(s.order.begin(), s.order, last);
    node.key() = std::string_view(last->first);
    node.mapped() = last;
    s.index.insert(std::move(node));
    return;
  }
  s.order.emplace_front(std::string(key), std::string(value));
  s.index.emplace(std::string_view(s.order.front().first), s.order.begin());
}

bool LRUCache::AddIfGeneration(std::string_view key, std::string_view value, uint64_t gen) {
  Loc l = Locate(key);
  std::lock_guard lock(l.shard->mu);
  if (l.gen->load(std::memory_order_acquire) != gen) return false;
  PutLocked(*l.shard, key, value);
  return true;
}

uint64_t LRUCache::Invalidate(std::string_view key) {
  Loc l = Locate(key);
  std::lock_guard lock(l.shard->mu);
  uint64_t g = l.gen->fetch_add(1, std::memory_order_acq_rel) + 1;
  if (auto it = l.shard->index.find(key); it != l.shard->index.end()) {
    auto entry = it->second;
    l.shard->index.erase(it);
    l.shard->order.erase(entry);
  }
  return g;
}

void LRUCache::Replace(std::string_view key, std::string_view value) {
  Loc l = Locate(key);
  std::lock_guard lock(l.shard->mu);
  l.gen->fetch_add(1, std::memory_order_acq_rel);
  PutLocked(*l.shard, key, value);
}

void LRUCache::Purge() {
  // Every slot moves on while all shard locks are held, so no fill that
  // started before the purge can land after it.
  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto& s : shards_) locks.emplace_back(s->mu);
  for (size_t i = 0; i < kGenSlots; ++i) gens_[i].fetch_add(1, std::memory_order_acq_rel);
  for (auto& s : shards_) {
    s->index.clear();
    s->order.clear();
  }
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
