#include "quillasrv/server/scrollers.h"

#include <algorithm>

#include "quilla/errors.h"

namespace quillasrv::server {

ScrollerCache::ScrollerCache(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

ScrollerCache::~ScrollerCache() { CloseAll(); }

void ScrollerCache::Add(const std::string& id, std::unique_ptr<quilla::Scroller> s) {
  auto e = std::make_shared<ScrollerEntry>();
  e->scroller = std::move(s);
  std::unique_lock l(mu_);
  cache_.insert_or_assign(id, Slot{std::move(e), Now()});
}

std::shared_ptr<ScrollerEntry> ScrollerCache::Get(std::string_view id) const {
  std::shared_lock l(mu_);
  auto it = cache_.find(id);
  return it == cache_.end() ? nullptr : it->second.entry;
}

std::shared_ptr<ScrollerEntry> ScrollerCache::TouchAndGet(std::string_view id) {
  std::unique_lock l(mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return nullptr;
  it->second.lastOp = Now();
  return it->second.entry;
}

void ScrollerCache::Remove(std::string_view id) {
  std::unique_lock l(mu_);
  if (auto it = cache_.find(id); it != cache_.end()) cache_.erase(it);
}

std::vector<std::string> ScrollerCache::Stale(std::chrono::nanoseconds maxIdle) const {
  std::shared_lock l(mu_);
  std::vector<std::string> out;
  auto now = Now();
  for (const auto& [id, slot] : cache_) {
    if (now - slot.lastOp > maxIdle) out.push_back(id);
  }
  return out;
}

size_t ScrollerCache::Size() const {
  std::shared_lock l(mu_);
  return cache_.size();
}

void ScrollerCache::CloseEntry(ScrollerEntry& e) {
  std::lock_guard use(e.use);
  if (e.closed) return;
  e.closed = true;
  if (e.scroller) e.scroller->Close();
}

size_t ScrollerCache::EvictStale(std::chrono::nanoseconds maxIdle) {
  size_t n = 0;
  for (const auto& id : Stale(maxIdle)) {
    auto e = Get(id);
    if (e) CloseEntry(*e);
    Remove(id);
    ++n;
  }
  return n;
}

void ScrollerCache::CloseAll() {
  std::map<std::string, Slot, std::less<>> all;
  {
    std::unique_lock l(mu_);
    all.swap(cache_);
  }
  for (auto& [id, slot] : all) CloseEntry(*slot.entry);
}

namespace {

class EmptyScroller final : public quilla::Scroller {
 public:
  void Close() override {}
  void First() override {}
  bool Goto(std::string_view) override { return false; }
  bool HasNext() override { return false; }
  bool HasPrev() override { return false; }
  void Last() override {}
  platform::Result<quilla::DocumentPtr> Next() override {
    return platform::Fail(quilla::ErrDocumentNotFound);
  }
  platform::Result<std::vector<quilla::DocumentPtr>> NextN(int) override {
    return std::vector<quilla::DocumentPtr>{};
  }
  platform::Result<quilla::DocumentPtr> Prev() override {
    return platform::Fail(quilla::ErrDocumentNotFound);
  }
  platform::Result<std::vector<quilla::DocumentPtr>> PrevN(int) override {
    return std::vector<quilla::DocumentPtr>{};
  }
};

}  // namespace

std::unique_ptr<quilla::Scroller> NewEmptyScroller() { return std::make_unique<EmptyScroller>(); }

std::chrono::nanoseconds ScrollerEvictionPeriod(std::chrono::nanoseconds idleLimit) {
  auto p = std::min<std::chrono::nanoseconds>(idleLimit / 2, std::chrono::seconds(30));
  return std::max<std::chrono::nanoseconds>(p, std::chrono::milliseconds(1));
}

}  // namespace quillasrv::server
