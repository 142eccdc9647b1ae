// Single-document writes, deletes and the collection drop of the database
// core. One sequence of steps serves every write; the variants differ in who
// owns the batch, the commit and the locks:
//   setJsonInternal          a transaction of its own (locks taken by it)
//   setJsonInternalWithBatch the caller's batch; the caller locks, commits
//                            and counts
//   setJsonInternalLocked    a batch of its own, committed and counted here;
//                            the caller holds the locks
//   setMany                  one transaction for all documents
// The document row, its index rows and its expiry rows travel in one batch,
// so a commit makes them visible together.
#include "platform/jsonpath.h"
#include "quilla/db/database.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/keys.h"
#include "quilla/db/transaction.h"
#include "quilla/write_options.h"

namespace quilla::db {

using platform::Ctx;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

struct Resolved {
  std::string json;
  std::string id;
};

// Gives the JSON a usable "_id": a non-empty string "_id" is kept; otherwise
// one is drawn from the generator (or the write is refused when ids are
// required).
Result<Resolved> resolveID(std::string_view json, bool failOnMissingID, const DatabaseImpl& db) {
  auto [id, found] = extractIDFromJSON(json);
  if (!found) {
    if (failOnMissingID) return Fail(newErr("document must have an `_id` field"));
    id = db.newID();
    auto edit = platform::jsonpath::SetValue(json, "_id", Any(id));
    if (!edit) return Fail(wrapErr(edit.error(), "failed to add document ID"));
    return Resolved{std::move(edit->json), std::move(id)};
  }
  if (auto st = checkKeyPart("document id", id); !st) return Fail(st.error());
  return Resolved{std::string(json), std::move(id)};
}

// RAII roll-back of a batch of our own (after a commit it changes nothing).
struct BatchGuard {
  std::unique_ptr<EngineBatch>& b;
  ~BatchGuard() {
    // A roll-back only drops what was staged; a failed one leaves nothing
    // behind either.
    if (b) (void)b->Rollback();
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The previous version

Result<std::optional<std::string>> DatabaseImpl::getBatchSetDocument(const Ctx& ctx,
                                                                     std::string_view key,
                                                                     EngineBatch& batch) {
  Result<std::string> raw = std::string();
  if (auto tx = transactionFromContext(ctx)) {
    auto staged = tx->stagedRaw(key);
    if (staged.value) return staged.value;
    if (staged.deleted) return std::optional<std::string>();
    raw = engine_->Get(ensureCtx(ctx), key);
  } else {
    raw = batch.Get(ensureCtx(ctx), key);
  }
  if (!raw) {
    if (raw.error().Is(ErrDocumentNotFound)) return std::optional<std::string>();
    return Fail(raw.error());
  }
  return std::optional<std::string>(std::move(*raw));
}

// ---------------------------------------------------------------------------
// One write

namespace {

// What differs between the batch variant and the locked variant: where the
// previous version is read from.
enum class PrevSource { batch, store };

}  // namespace

static Result<DatabaseImpl::SetResult> writeSteps(DatabaseImpl& db, const Ctx& ctx,
                                                  const SetOptionsPtr& optsIn,
                                                  std::string_view coll, EngineBatch& batch,
                                                  std::string_view json, PrevSource src,
                                                  std::string_view fn) {
  auto fail = [&](std::string_view tag, platform::Error err) {
    db.log(logweave::SeverityError, fn).Str("coll", coll).Tag(tag).Error(err).Write();
    return Fail(err);
  };
  auto r = resolveID(json, db.failSetOnMissingID(), db);
  if (!r) return fail("failSetOnMissingID", r.error());
  SetOptionsPtr opts = optsIn ? optsIn : SetOpt();
  Ctx c = ensureCtx(ctx);
  if (db.engineClosed()) return Fail(ErrEngineClosed);
  if (auto st = checkKeyPart("collection name", coll); !st) return Fail(st.error());

  std::string key = makeDocIdForEngine(coll, r->id);
  SetMode mode = opts->Mode();
  bool existed = false;
  std::optional<std::string> prev;

  auto readPrev = [&]() -> Result<std::optional<std::string>> {
    if (src == PrevSource::batch) return db.getBatchSetDocument(c, key, batch);
    auto v = db.engine()->Get(c, key);
    if (!v) {
      if (v.error().Is(ErrDocumentNotFound)) return std::optional<std::string>();
      return Fail(v.error());
    }
    return std::optional<std::string>(std::move(*v));
  };

  switch (mode) {
    case SetMode::Insert: {
      bool found = false;
      if (src == PrevSource::store) {
        auto e = db.engine()->Exists(c, key);
        if (!e)
          return fail("engine.Exists", wrapErr(e.error(), "failed to check document existence"));
        found = *e;
      } else {
        auto p = readPrev();
        if (!p) return fail("engine.Get", wrapErr(p.error(), "failed to check document existence"));
        found = p->has_value();
      }
      if (found) return Fail(ErrDocumentExists);
      break;
    }
    case SetMode::Update: {
      auto p = readPrev();
      if (!p) return fail("engine.Get", wrapErr(p.error(), "failed to get document for update"));
      if (!p->has_value()) return Fail(ErrDocumentMissing);
      prev = std::move(*p);
      existed = true;
      break;
    }
    case SetMode::Upsert: {
      auto p = readPrev();
      if (!p) return fail("engine.Get", wrapErr(p.error(), "failed to get document for update"));
      prev = std::move(*p);
      existed = prev && !prev->empty();
      break;
    }
    default:
      break;
  }

  auto doc =
      wrapJSONInDoc(r->json, opts->TTL(), db.failSetOnMissingID(), [&db] { return db.newID(); });
  if (!doc) return fail("wrapJSONInDoc", wrapErr(doc.error(), "could not wrap object in document"));
  if (auto ext = opts->ExtMeta(); !ext.empty()) {
    if (auto st = (*doc)->SetExtendedJSON(ext); !st) {
      return fail("SetExtendedJSON", wrapErr(st.error(), "could not wrap object in document"));
    }
  }
  std::string stored = (*doc)->Export();
  if (stored.empty()) {
    return fail("document.Export", newErr("could not wrap object in document"));
  }
  if (auto st = batch.Put(key, stored); !st) {
    return fail("batch.Put", wrapErr(st.error(), "failed to write document to engine"));
  }

  auto container = db.indexes().get(coll);
  if (container && !container->empty()) {
    Any fields = (*doc)->Map();
    if (mode == SetMode::Insert || !prev || prev->empty()) {
      if (auto st = container->IndexDocumentWithBatch(r->id, fields, batch); !st) {
        return fail("indices.IndexDocumentWithBatch",
                    wrapErr(st.error(), "failed to index document"));
      }
    } else {
      Any old;  // null: the previous version could not be decoded
      if (auto pd = NewDocumentFromRawBytes(*prev)) old = (*pd)->Map();
      if (auto st = container->UpdateDocumentWithBatch(r->id, old, fields, batch); !st) {
        return fail("indices.UpdateDocumentWithBatch",
                    wrapErr(st.error(), "failed to update document in indices"));
      }
    }
  }

  if (opts->TTL() > Duration::zero()) {
    if (mode != SetMode::Insert) db.deleteTTLItemsWithBatch(c, key, batch);
    if (auto st = db.addOrUpdateTTLItemsWithBatch((*doc)->Meta.Expiration, key, batch); !st) {
      return fail("addOrUpdateTTLItemsWithBatch", st.error());
    }
  } else if (mode != SetMode::Insert) {
    db.deleteTTLItemsWithBatch(c, key, batch);
  }
  return DatabaseImpl::SetResult{r->id, existed};
}

Result<DatabaseImpl::SetResult> DatabaseImpl::setJsonInternalWithBatch(const Ctx& ctx,
                                                                       const SetOptionsPtr& opts,
                                                                       std::string_view coll,
                                                                       EngineBatch& batch,
                                                                       std::string_view json) {
  return writeSteps(*this, ctx, opts, coll, batch, json, PrevSource::batch,
                    "setJsonInternalWithBatch");
}

Result<std::string> DatabaseImpl::setJsonInternalLocked(const Ctx& ctx, const SetOptionsPtr& opts,
                                                        std::string_view coll,
                                                        std::string_view json) {
  if (engineClosed_) return Fail(ErrEngineClosed);
  auto b = engine_->EngineBatch(0);
  if (!b) return Fail(wrapErr(b.error(), "failed to create batch writer"));
  std::unique_ptr<EngineBatch> batch = std::move(*b);
  BatchGuard guard{batch};
  auto r =
      writeSteps(*this, ctx, opts, coll, *batch, json, PrevSource::store, "setJsonInternalLocked");
  if (!r) return Fail(r.error());
  if (auto st = batch->Commit(ensureCtx(ctx)); !st) {
    auto err = wrapErr(st.error(), "failed to commit batch");
    log(logweave::SeverityError, "setJsonInternalLocked")
        .Str("coll", coll)
        .Tag("batch.Commit")
        .Error(err)
        .Write();
    return Fail(err);
  }
  if (!r->existed) counters_.inc(coll, 1);
  log(logweave::SeverityInfo, "setJsonInternalLocked")
      .Str("coll", coll)
      .Str("docID", r->id)
      .Write();
  return r->id;
}

Result<std::string> DatabaseImpl::setJsonInternal(const Ctx& ctx, const SetOptionsPtr& opts,
                                                  std::string_view coll, std::string_view json) {
  auto r = resolveID(json, failSetOnMissingID(), *this);
  if (!r) {
    log(logweave::SeverityError, "setJsonInternal")
        .Str("coll", coll)
        .Tag("failSetOnMissingID")
        .Error(r.error())
        .Write();
    return Fail(r.error());
  }
  auto tx = transact(ctx);
  if (!tx) return Fail(tx.error());
  auto view = (*tx)->Collection(coll);
  if (!view) {
    (void)(*tx)->Rollback();  // nothing staged yet; the view's failure is the answer
    return Fail(view.error());
  }
  auto id = (*view)->SetJSON(ctx, opts, r->json);
  if (!id) {
    (void)(*tx)->Rollback();  // the write's failure is the answer
    return Fail(id.error());
  }
  if (auto st = (*tx)->Commit(); !st) return Fail(st.error());
  log(logweave::SeverityInfo, "setJsonInternal").Str("coll", coll).Str("docID", *id).Write();
  return *id;
}

Result<std::pair<std::vector<std::string>, std::vector<std::string>>>
DatabaseImpl::normalizeSetManyJSON(std::string_view /*coll*/,
                                   const std::vector<std::string>& jsons) {
  std::vector<std::string> out, ids;
  out.reserve(jsons.size());
  ids.reserve(jsons.size());
  for (const auto& j : jsons) {
    auto r = resolveID(j, failSetOnMissingID(), *this);
    if (!r) return Fail(r.error());
    out.push_back(std::move(r->json));
    ids.push_back(std::move(r->id));
  }
  return std::pair{std::move(out), std::move(ids)};
}

Result<std::vector<std::string>> DatabaseImpl::setMany(const Ctx& ctx, const SetOptionsPtr& opts,
                                                       std::string_view coll,
                                                       const std::vector<std::string>& jsons) {
  auto norm = normalizeSetManyJSON(coll, jsons);
  if (!norm) return Fail(norm.error());
  if (norm->first.empty()) return std::vector<std::string>();
  auto tx = transact(ctx);
  if (!tx) return Fail(tx.error());
  auto view = (*tx)->Collection(coll);
  if (!view) {
    (void)(*tx)->Rollback();  // nothing staged yet; the view's failure is the answer
    return Fail(view.error());
  }
  auto ids = (*view)->SetManyJSON(ctx, opts, norm->first);
  if (!ids) {
    (void)(*tx)->Rollback();  // the write's failure is the answer
    return Fail(ids.error());
  }
  if (auto st = (*tx)->Commit(); !st) return Fail(st.error());
  return *ids;
}

// ---------------------------------------------------------------------------
// Deletes and the drop

Status DatabaseImpl::deleteWithBatch(const Ctx& ctx, std::string_view coll, std::string_view id,
                                     EngineBatch& batch) {
  Ctx c = ensureCtx(ctx);
  std::string key = makeDocIdForEngine(coll, id);
  auto container = indexCache_->get(coll);
  if (container && !container->empty()) {
    // Read through the batch: a version staged earlier in it owns the index
    // entries to remove, not the committed one.
    auto raw = batch.Get(c, key);
    Any fields;  // null: entries are found by key
    if (!raw) {
      if (!raw.error().Is(ErrDocumentNotFound)) {
        return Fail(wrapErr(raw.error(), "failed to get document for deletion"));
      }
    } else {
      auto doc = NewDocumentFromRawBytes(*raw);
      if (!doc) return Fail(wrapErr(doc.error(), "failed to decode document for deletion"));
      fields = (*doc)->Map();
    }
    if (auto st = container->RemoveDocumentWithBatch(id, fields, batch); !st) {
      return Fail(wrapErr(st.error(), "failed to remove document from indices"));
    }
  }
  deleteTTLItemsWithBatch(c, key, batch);
  if (auto st = batch.Delete(key); !st)
    return Fail(wrapErr(st.error(), "failed to delete document"));
  return Ok();
}

Status DatabaseImpl::dropCollection(const Ctx& ctx, std::string_view coll) {
  return withCollectionWriteLock(ctx, coll,
                                 [&](const Ctx& c) { return dropCollectionLocked(c, coll); });
}

Status DatabaseImpl::dropCollectionLocked(const Ctx& ctx, std::string_view coll) {
  Ctx c = ensureCtx(ctx);
  auto fail = [&](std::string_view tag, platform::Error err) {
    log(logweave::SeverityError, "dropCollection").Str("coll", coll).Tag(tag).Error(err).Write();
    return Fail(err);
  };
  if (engineClosed_) return Fail(ErrEngineClosed);
  // Running full-text builds of the collection are cancelled here once
  // full-text search is part of this library.
  auto b = engine_->EngineBatch(0);
  if (!b) return fail("engine.EngineBatch", wrapErr(b.error(), "failed to create batch writer"));
  std::unique_ptr<EngineBatch> batch = std::move(*b);
  BatchGuard guard{batch};

  if (auto st = batch->Delete(makeCollMetaKeyForEngine(coll)); !st) {
    return fail("batch.Delete", wrapErr(st.error(), "failed to delete collection metadata"));
  }
  if (auto st = batch->Delete(makeCollCounterKeyForEngine(coll)); !st) {
    return fail("batch.Delete", wrapErr(st.error(), "failed to delete collection metadata"));
  }
  if (auto container = indexCache_->get(coll)) {
    for (const auto& idx : container->GetIndices()) {
      if (auto st = idx->ClearWithBatch(*batch); !st) {
        return fail("index.ClearWithBatch",
                    wrapErr(st.error(), "failed to clear index %s", idx->Name()));
      }
      if (auto st = batch->Delete(makeIndexMetaKeyForEngine(idx->ID())); !st) {
        return fail("batch.Delete",
                    wrapErr(st.error(), "failed to delete index metadata %s", idx->Name()));
      }
    }
  }
  std::vector<std::string> ids;
  std::string lo = makeCollDocumentPrefixForEngine(coll);
  if (auto st = iterateEngineKeys(c, *engine_, lo, prefixEnd(lo), false,
                                  [&](std::string_view k) -> Result<bool> {
                                    ids.push_back(extractDocumentID(k));
                                    return true;
                                  });
      !st) {
    return fail("iterateEngineKeys", wrapErr(st.error(), "error during document iteration"));
  }
  for (const auto& id : ids) {
    if (auto st = deleteWithBatch(c, coll, id, *batch); !st) {
      return fail("deleteWithBatch", wrapErr(st.error(), "failed to delete document %s", id));
    }
  }
  if (auto st = batch->Commit(c); !st) {
    return fail("batch.Commit", wrapErr(st.error(), "failed to commit batch"));
  }
  indexCache_->invalidate(coll);
  counters_.erase(coll);
  log(logweave::SeverityInfo, "dropCollection")
      .Str("coll", coll)
      .Num("documents", static_cast<int64_t>(ids.size()))
      .Write();
  return Ok();
}

}  // namespace quilla::db
