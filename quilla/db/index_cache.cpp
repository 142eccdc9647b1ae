#include "quilla/db/index_cache.h"

#include <mutex>

namespace quilla::db {

IndexCache::IndexCache(std::shared_ptr<Engine> engine, StatsAttacher attach,
                       IndicesImpl::LayoutStamper stamp)
    : engine_(std::move(engine)), attach_(std::move(attach)), stamp_(std::move(stamp)) {}

IndicesImplPtr IndexCache::getCached(std::string_view collection) {
  std::shared_lock lk(mu_);
  auto it = cache_.find(collection);
  return it == cache_.end() ? nullptr : it->second;
}

void IndexCache::set(std::string_view collection, IndicesImplPtr indices) {
  std::unique_lock lk(mu_);
  cache_[std::string(collection)] = std::move(indices);
}

IndicesImplPtr IndexCache::get(std::string_view collection) {
  if (auto hit = getCached(collection)) return hit;
  auto loaded = loadIndices(engine_, collection);
  if (!loaded) return nullptr;
  IndicesImplPtr c = std::move(*loaded);
  if (stamp_) c->setLayoutStamper(stamp_);
  if (attach_) {
    for (const auto& idx : c->GetIndices()) {
      if (idx->Type() == IndexType::FullText) attach_(idx);
    }
  }
  set(collection, c);
  return c;
}

void IndexCache::invalidate(std::string_view collection) {
  std::unique_lock lk(mu_);
  auto it = cache_.find(collection);
  if (it != cache_.end()) cache_.erase(it);
}

void IndexCache::invalidateAll() {
  std::unique_lock lk(mu_);
  cache_.clear();
}

}  // namespace quilla::db
