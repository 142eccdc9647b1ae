// The collection handle's batches, scrollers and index operations: each
// checks the engine, hands over to the batch, scroller or index management,
// and drops the collection's index cache entry after a change.
#include <algorithm>

#include "quilla/db/coll_batch.h"
#include "quilla/db/collection.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/index_kinds.h"
#include "quilla/db/index_mgmt.h"
#include "quilla/db/scroller.h"

namespace quilla::db {

using platform::Ctx;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

logweave::LogEntry collLog(DatabaseImpl& db, logweave::Severity level, std::string_view fn,
                           std::string_view coll) {
  auto e = db.log(level, fn);
  e.Str("Coll", coll);
  return e;
}

}  // namespace

Result<std::unique_ptr<::quilla::Batch>> CollectionImpl::Batch(const Ctx& ctx,
                                                               int autoCommitThreshold) {
  return newCollBatch(ctx, db_, shared_from_this(), autoCommitThreshold);
}

Result<std::unique_ptr<Scroller>> CollectionImpl::Scroll(const Ctx& ctx) {
  return newScroller(ctx, db_, name_);
}

Result<std::unique_ptr<Scroller>> CollectionImpl::ScrollRange(const Ctx& ctx,
                                                              std::string_view lowID,
                                                              std::string_view highID) {
  return newScrollerRange(ctx, db_, name_, lowID, highID);
}

Status CollectionImpl::DropIndex(const Ctx& ctx, std::string_view name) {
  if (auto st = closedCheck("collection.DropIndex"); !st) return st;
  if (auto st = dropIndex(db_->indexHostView(), ensureCtx(ctx), name_, name); !st) {
    collLog(*db_, logweave::SeverityError, "collection.DropIndex", name_)
        .Tag("db.dropIndex")
        .Error(st.error())
        .Write();
    return st;
  }
  db_->indexes().invalidate(name_);
  collLog(*db_, logweave::SeverityInfo, "collection.DropIndex", name_).Str("index", name).Write();
  return Ok();
}

Status CollectionImpl::DropAllIndices(const Ctx& ctx) {
  if (auto st = closedCheck("collection.DropAllIndices"); !st) return st;
  if (auto st = dropAllIndices(db_->indexHostView(), ensureCtx(ctx), name_); !st) {
    collLog(*db_, logweave::SeverityError, "collection.DropAllIndices", name_)
        .Tag("db.dropAllIndices")
        .Error(st.error())
        .Write();
    return st;
  }
  db_->indexes().invalidate(name_);
  collLog(*db_, logweave::SeverityInfo, "collection.DropAllIndices", name_).Write();
  return Ok();
}

Status CollectionImpl::RebuildIndices(const Ctx& ctx, Duration pause) {
  if (auto st = closedCheck("collection.RebuildIndices"); !st) return st;
  Duration pacing = pause > Duration::zero() ? pause : Duration::zero();
  if (auto st = rebuildSelectedIndices(db_->indexHostView(), ensureCtx(ctx), name_, {}, pacing);
      !st) {
    collLog(*db_, logweave::SeverityError, "collection.RebuildIndices", name_)
        .Tag("db.rebuildIndices")
        .Error(st.error())
        .Write();
    return st;
  }
  db_->indexes().invalidate(name_);
  collLog(*db_, logweave::SeverityInfo, "collection.RebuildIndices", name_).Write();
  return Ok();
}

Result<std::map<std::string, bool>> CollectionImpl::EnsureIndices(
    const std::vector<IndexDescription>& descs) {
  constexpr std::string_view fn = "collection.EnsureIndices";
  if (auto st = closedCheck(fn); !st) return Fail(st.error());
  auto made = ensureIndices(db_->indexHostView(), name_, descs);
  if (!made) {
    collLog(*db_, logweave::SeverityError, fn, name_)
        .Tag("db.ensureIndices")
        .Error(made.error())
        .Write();
    return Fail(made.error());
  }
  std::vector<std::string> fresh;
  for (const auto& [name, isNew] : *made) {
    if (!isNew) continue;
    fresh.push_back(name);
    collLog(*db_, logweave::SeverityTrace, fn, name_)
        .Comment("New index created: %s", name)
        .Write();
  }
  if (!fresh.empty()) {
    collLog(*db_, logweave::SeverityTrace, fn, name_)
        .Comment("Rebuilding indices for collection %s", name_)
        .Write();
    db_->indexes().invalidate(name_);
    bool newFullText = std::any_of(descs.begin(), descs.end(), [&](const IndexDescription& d) {
      auto it = made->find(d.Name);
      return d.Type == IndexType::FullText && it != made->end() && it->second;
    });
    if (newFullText) {
      // A barrier: every writer and open batch of the collection finishes
      // before the layout version switches.
      auto st = db_->withCollectionWriteLock(platform::Background(), name_,
                                             [](const Ctx&) { return Ok(); });
      if (!st) return Fail(st.error());
      db_->setDataLayoutVersion(kFullTextLayoutVersion);
    }
    if (auto st = rebuildSelectedIndices(db_->indexHostView(), platform::Background(), name_, fresh,
                                         Duration::zero());
        !st) {
      collLog(*db_, logweave::SeverityError, fn, name_)
          .Tag("db.rebuildIndices")
          .Error(st.error())
          .Write();
      return Fail(st.error());
    }
  }
  collLog(*db_, logweave::SeverityInfo, fn, name_)
      .Num("newIndices", static_cast<int64_t>(fresh.size()))
      .Write();
  return *made;
}

Result<std::vector<IndexStatus>> CollectionImpl::IndexStatuses() {
  if (db_->engineClosed()) return Fail(ErrEngineClosed);
  std::vector<IndexStatus> out;
  auto container = db_->indexes().get(name_);
  if (!container) return out;
  for (const auto& idx : container->GetIndices()) {
    IndexStatus s;
    s.Name = idx->Name();
    s.State = std::string(IndexStateReady);
    if (idx->Type() == IndexType::FullText) {
      // A full-text index reports its own state; the total is the
      // collection's document count.
      if (auto* ft = dynamic_cast<FullTextIndexOps*>(idx.get())) s.State = ft->State();
      s.DocumentsTotal = db_->counters().value(name_);
    }
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(),
            [](const IndexStatus& a, const IndexStatus& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace quilla::db
