// Time-to-live expiry. Each write with a positive TTL keeps, in the batch of
// the document, a data row ordered by expiry ("t" 0x1F expiry 0x1D docKey ->
// docKey) and a back-pointer ("z" 0x1F docKey -> the "t" key). A clean-up
// pass lists the due data rows without locks, then removes each document in
// a batch of its own under the document's write lock.
//
// The listing and the removal are apart in time: a writer may give the
// document a new expiry (or none) in between. Under the lock the clean-up
// therefore re-reads the document and removes it only when its stored
// expiry has passed (a value that no longer decodes counts as due only
// while the listed data row still exists).
#include <thread>

#include "quilla/db/database.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/keys.h"
#include "quilla/db/lexencode.h"

namespace quilla::db {

using platform::Ctx;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

constexpr auto kCleanupLockWait = std::chrono::seconds(30);

struct ExpiredDoc {
  std::string collName;
  std::string docID;
  std::string docIDForEngine;
  std::string ttlDataKey;
};

}  // namespace

Status DatabaseImpl::addOrUpdateTTLItemsWithBatch(int64_t expiry, std::string_view docKey,
                                                  EngineBatch& batch) {
  std::string dataKey = makeTtlDataKeyForEngine(lexEncodeInt64(expiry), docKey);
  if (auto st = batch.Put(dataKey, docKey); !st) {
    return Fail(wrapErr(st.error(), "failed to add TTL-Data record to batch"));
  }
  if (auto st = batch.Put(makeTtlMetaKeyForEngine(docKey), dataKey); !st) {
    return Fail(wrapErr(st.error(), "failed to add TTL-Meta record to batch"));
  }
  return Ok();
}

void DatabaseImpl::deleteTTLItemsWithBatch(const Ctx& ctx, std::string_view docKey,
                                           EngineBatch& batch) {
  std::string metaKey = makeTtlMetaKeyForEngine(docKey);
  auto dataKey = batch.Get(ensureCtx(ctx), metaKey);
  if (!dataKey) return;
  // Staging a delete fails only on a batch already given up, whose commit
  // then fails too; rows left behind are dropped later as stale.
  (void)batch.Delete(*dataKey);
  (void)batch.Delete(metaKey);
}

int64_t DatabaseImpl::cleanupExpiredDocumentsPaced(int every, Duration pause) {
  if (engineClosed_) return 0;
  int64_t removed = 0;
  try {
    auto [lo, hi] =
        makeTtlDataKeyIteratorPrefixes(lexEncodeInt64(0), lexEncodeInt64(nowUnixNano()));
    std::vector<ExpiredDoc> due;
    auto st = engine_->Iterate(
        platform::Background(), lo, hi,
        [&](std::string_view k, std::string_view v) -> Result<bool> {
          size_t a = v.find(kSep);
          size_t b = a == std::string_view::npos ? a : v.find(kSep, a + 1);
          if (b == std::string_view::npos || v.find(kSep, b + 1) != std::string_view::npos ||
              v.substr(0, a) != kSpaceDoc) {
            return true;  // not a document key of three parts
          }
          due.push_back(ExpiredDoc{std::string(v.substr(a + 1, b - a - 1)),
                                   std::string(v.substr(b + 1)), std::string(v), std::string(k)});
          return true;
        });
    if (!st) {
      log(logweave::SeverityError, "cleanupExpiredDocuments")
          .Tag("engine.Iterate")
          .Error(st.error())
          .Comment("loop will continue with collected TTL records")
          .Write();
    }
    for (size_t i = 0; i < due.size(); ++i) {
      if (engineClosed_) break;
      const auto& d = due[i];
      if (auto r = cleanupExpiredDocument(d.collName, d.docID, d.docIDForEngine, d.ttlDataKey);
          !r) {
        log(logweave::SeverityError, "cleanupExpiredDocuments")
            .Str("coll", d.collName)
            .Str("docID", d.docID)
            .Tag("cleanupExpiredDocument")
            .Error(r.error())
            .Comment("loop will continue anyway")
            .Write();
      } else {
        ++removed;
      }
      if (every > 0 && pause > Duration::zero() && i % static_cast<size_t>(every) == 0) {
        std::this_thread::sleep_for(pause);
      }
    }
  } catch (const std::exception& e) {
    log(logweave::SeverityError, "cleanupExpiredDocuments")
        .Tag("panic.recovery")
        .Comment("panic during TTL cleanup: %v", e.what())
        .Write();
  }
  return removed;
}

Status DatabaseImpl::cleanupExpiredDocument(std::string_view coll, std::string_view id,
                                            std::string_view docKey, std::string_view ttlDataKey) {
  try {
    auto [ctx, cancel] = platform::WithTimeout(bgCtx_, kCleanupLockWait);
    struct Canceller {
      platform::CancelFunc& f;
      ~Canceller() { f(); }
    } cancelOnExit{cancel};
    return withDocumentWriteLock(ctx, coll, id, [&](const Ctx& c) -> Status {
      if (engineClosed_) return Fail(ErrEngineClosed);
      auto b = engine_->EngineBatch(0);
      if (!b) return Fail(b.error());
      std::unique_ptr<EngineBatch> batch = std::move(*b);
      struct RollbackGuard {
        std::unique_ptr<EngineBatch>& b;
        // After a commit there is nothing left to roll back; before one,
        // the staged writes are dropped either way.
        ~RollbackGuard() { (void)b->Rollback(); }
      } guard{batch};

      auto raw = engine_->Get(c, docKey);
      if (!raw) {
        if (!raw.error().Is(ErrDocumentNotFound)) return Fail(raw.error());
        // An orphan row: the document is gone.
        if (auto st = batch->Delete(ttlDataKey); !st) return st;
        if (auto st = batch->Delete(makeTtlMetaKeyForEngine(docKey)); !st) return st;
        return batch->Commit(c);
      }
      // Still due? The document may have been rewritten since the listing.
      if (auto doc = NewDocumentFromRawBytes(*raw)) {
        if (!(*doc)->Expired()) {
          // A listed row that the document's back-pointer no longer names is
          // stale: drop it so that later passes do not list it again.
          auto current = engine_->Get(c, makeTtlMetaKeyForEngine(docKey));
          if (current && *current == ttlDataKey) return Ok();
          if (!current && !current.error().Is(ErrDocumentNotFound)) return Fail(current.error());
          if (auto st = batch->Delete(ttlDataKey); !st) return st;
          return batch->Commit(c);
        }
      } else {
        auto row = engine_->Exists(c, ttlDataKey);
        if (!row) return Fail(row.error());
        if (!*row) return Ok();
      }
      if (auto st = deleteWithBatch(c, coll, id, *batch); !st) return st;
      // The listed row, in case the back-pointer did not name it.
      if (auto st = batch->Delete(ttlDataKey); !st) return st;
      if (auto st = batch->Commit(c); !st) return st;
      counters_.dec(coll, 1);
      return Ok();
    });
  } catch (const std::exception& e) {
    return Fail(newErr("panic during TTL cleanup for document %s/%s: %v", coll, id, e.what()));
  }
}

}  // namespace quilla::db
