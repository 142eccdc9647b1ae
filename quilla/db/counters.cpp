#include "quilla/db/counters.h"

#include <charconv>
#include <mutex>

namespace quilla::db {

std::shared_ptr<CollectionCounters::Counter> CollectionCounters::find(std::string_view coll) const {
  std::shared_lock r(mu_);
  auto it = m_.find(coll);
  return it == m_.end() ? nullptr : it->second;
}

std::shared_ptr<CollectionCounters::Counter> CollectionCounters::getCounter(std::string_view coll) {
  if (auto c = find(coll)) return c;
  std::unique_lock w(mu_);
  auto [it, inserted] = m_.try_emplace(std::string(coll), nullptr);
  if (inserted) it->second = std::make_shared<Counter>(0);
  return it->second;
}

void CollectionCounters::inc(std::string_view coll, int64_t n) { getCounter(coll)->fetch_add(n); }

void CollectionCounters::dec(std::string_view coll, int64_t n) {
  auto c = getCounter(coll);
  int64_t cur = c->load();
  for (;;) {
    int64_t next = cur - n;
    if (next < 0) next = 0;
    if (c->compare_exchange_weak(cur, next)) return;
  }
}

void CollectionCounters::set(std::string_view coll, int64_t value) {
  getCounter(coll)->store(value);
}

int64_t CollectionCounters::value(std::string_view coll) const {
  auto c = find(coll);
  return c ? c->load() : 0;
}

bool CollectionCounters::exists(std::string_view coll) const { return find(coll) != nullptr; }

void CollectionCounters::erase(std::string_view coll) {
  std::unique_lock w(mu_);
  if (auto it = m_.find(coll); it != m_.end()) m_.erase(it);
}

std::map<std::string, int64_t> CollectionCounters::getMap() const {
  std::map<std::string, int64_t> out;
  std::shared_lock r(mu_);
  for (const auto& [k, c] : m_) out.emplace(k, c->load());
  return out;
}

void CollectionCounters::clear() {
  std::unique_lock w(mu_);
  m_.clear();
}

std::string encodeCounterValue(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return out;
}

int64_t decodeCounterValue(std::string_view raw) {
  if (raw.size() == 8) {
    uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(raw[i]);
    return static_cast<int64_t>(u);
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size()) return 0;
  return v;
}

}  // namespace quilla::db
