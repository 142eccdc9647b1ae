// IndexCache: one per open database; the loaded index container of each
// collection, loaded from the metadata rows on first use and kept until
// invalidated. Invalidate a collection after its indices were ensured,
// dropped or rebuilt, after the collection was dropped and after a
// migration; invalidate everything after a restore or an import.
//
// Thread-safety: safe for concurrent use. Loading runs outside the lock, so
// two callers that miss at once both load and the later store wins; the
// containers themselves are shared by all callers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "quilla/db/indices.h"
#include "quilla/index.h"
#include "quilla/kv_engine.h"

namespace quilla::db {

class IndexCache {
 public:
  // Called with every full-text index the cache loads (to attach the shared
  // full-text statistics); may be empty.
  using StatsAttacher = std::function<void(const IndexPtr& fullTextIndex)>;

  explicit IndexCache(std::shared_ptr<Engine> engine, StatsAttacher attach = {},
                      IndicesImpl::LayoutStamper stamp = {});

  // The collection's container, loading it on a miss; null when loading
  // fails (nothing is cached then, so the next call tries again).
  IndicesImplPtr get(std::string_view collection);
  void invalidate(std::string_view collection);
  void invalidateAll();

 private:
  IndicesImplPtr getCached(std::string_view collection);
  void set(std::string_view collection, IndicesImplPtr indices);

  std::shared_ptr<Engine> engine_;
  StatsAttacher attach_;
  IndicesImpl::LayoutStamper stamp_;
  std::map<std::string, IndicesImplPtr, std::less<>> cache_;
  std::shared_mutex mu_;
};

}  // namespace quilla::db
