#include "quilla/db/collection.h"

#include "kitbag/jsonx.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/finder.h"
#include "quilla/db/keys.h"
#include "quilla/db/transaction.h"
#include "quilla/query_builder_impl.h"
#include "quilla/write_options.h"

namespace quilla::db {

using platform::Ctx;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

Result<std::shared_ptr<CollectionImpl>> newCollection(DatabaseImplPtr db, std::string_view name) {
  if (auto st = checkKeyPart("collection name", name); !st) return Fail(st.error());
  if (name.empty()) return Fail(NewError("collection name cannot be empty", ErrBadRequest));
  db->log(logweave::SeverityTrace, "newCollection")
      .Comment("Acquiring or creating collection %s", name)
      .Write();
  struct EndLog {
    DatabaseImpl& d;
    std::string_view n;
    ~EndLog() {
      d.log(logweave::SeverityTrace, "newCollection")
          .Comment("Finished acquiring or creating collection %s", n)
          .Write();
    }
  } end{*db, name};

  auto handle = std::make_shared<CollectionImpl>(db, std::string(name));
  if (db->counters().exists(name)) return handle;

  std::string key = makeCollMetaKeyForEngine(name);
  auto stored = db->engine()->Get(platform::Background(), key);
  if (stored) return handle;
  if (!stored.error().Is(ErrDocumentNotFound)) {
    auto err = wrapErr(stored.error(), "failed to load collection metadata");
    db->log(logweave::SeverityError, "newCollection").Tag("engine.Get").Error(err).Write();
    return Fail(err);
  }
  auto enc = kitbag::EncodeJSON(CollectionMeta{std::string(name), Time::NowUTC()});
  if (!enc) {
    auto err = wrapErr(enc.error(), "failed to encode collection metadata");
    db->log(logweave::SeverityError, "newCollection").Tag("kitbag.EncodeJSON").Error(err).Write();
    return Fail(err);
  }
  if (auto st = db->engine()->Put(platform::Background(), key, *enc); !st) {
    auto err = wrapErr(st.error(), "failed to store collection metadata");
    db->log(logweave::SeverityError, "newCollection").Tag("engine.Put").Error(err).Write();
    return Fail(err);
  }
  // Load-or-store: a counter that a concurrent first user already raised is
  // kept as it is, never reset to 0.
  db->counters().getCounter(name);
  db->log(logweave::SeverityDebug, "newCollection")
      .Comment("Created new collection %s", name)
      .Write();
  return handle;
}

CollectionImpl::CollectionImpl(DatabaseImplPtr db, std::string name)
    : db_(std::move(db)), name_(std::move(name)), dbName_(db_->Name()) {}

Status CollectionImpl::closedCheck(std::string_view fn) {
  if (!db_->engineClosed()) return Ok();
  db_->log(logweave::SeverityError, fn).Str("Collection", name_).Error(ErrEngineClosed).Write();
  return Fail(ErrEngineClosed);
}

// --- reads and counts ---

Result<int64_t> CollectionImpl::Count(const Ctx& ctx, CountMode mode) {
  if (auto st = closedCheck("collection.Count"); !st) return Fail(st.error());
  return db_->countDocuments(ctx, name_, mode);
}

Result<CountBoundedResult> CollectionImpl::CountBounded(const Ctx& ctx, int64_t skip,
                                                        int64_t limit) {
  if (auto st = closedCheck("collection.CountBounded"); !st) return Fail(st.error());
  return db_->countDocumentsBounded(ctx, name_, skip, limit);
}

Result<bool> CollectionImpl::Exists(const Ctx& ctx, std::string_view id) {
  return db_->exists(ctx, name_, id);
}

Result<DocumentPtr> CollectionImpl::Get(const Ctx& ctx, std::string_view id,
                                        const ConditionGroupPtr& cond) {
  auto d = db_->get(ctx, name_, id, cond);
  if (!d) return Fail(d.error());
  return DocumentPtr(*d);
}

Status CollectionImpl::GetAndDecode(const Ctx& ctx, std::string_view id, Any* target,
                                    const ConditionGroupPtr& cond) {
  if (!target) return Fail(newErr("target object cannot be nil"));
  try {
    auto d = Get(ctx, id, cond);
    if (!d) return Fail(d.error());
    return (*d)->Decode(target);
  } catch (const std::exception& e) {
    return Fail(newErr("panic during document decoding: %v", e.what()));
  }
}

Result<std::string> CollectionImpl::GetJSON(const Ctx& ctx, std::string_view id,
                                            const ConditionGroupPtr& cond) {
  auto d = Get(ctx, id, cond);
  if (!d) return Fail(d.error());
  return (*d)->JSON();
}

Result<CursorPtr> CollectionImpl::GetMany(const Ctx& ctx, GetByCond by,
                                          const std::vector<std::string>& values) {
  if (auto st = closedCheck("collection.GetMany"); !st) return Fail(st.error());
  return db_->getMany(ctx, shared_from_this(), by, 0, 0, values);
}

Result<CursorPtr> CollectionImpl::GetManyEx(const Ctx& ctx, GetByCond by, int64_t skip,
                                            int64_t limit, const std::vector<std::string>& values) {
  if (auto st = closedCheck("collection.GetManyEx"); !st) return Fail(st.error());
  return db_->getMany(ctx, shared_from_this(), by, skip, limit, values);
}

// --- writes ---

Result<std::vector<std::string>> CollectionImpl::encodeAll(const std::vector<Any>& docs,
                                                           std::string_view fn) {
  std::vector<std::string> out;
  out.reserve(docs.size());
  for (const auto& d : docs) {
    auto enc = kitbag::EncodeJSON(d);
    if (!enc) {
      auto err = wrapErr(enc.error(), "failed to encode object to JSON");
      db_->log(logweave::SeverityError, fn).Tag("kitbag.EncodeJSON").Error(err).Write();
      return Fail(err);
    }
    out.push_back(std::move(*enc));
  }
  return out;
}

Result<std::string> CollectionImpl::Set(const Ctx& ctx, const SetOptionsPtr& opts, const Any& doc) {
  auto enc = encodeAll({doc}, "collection.Set");
  if (!enc) return Fail(enc.error());
  return SetJSON(ctx, opts, enc->front());
}

Result<std::string> CollectionImpl::SetJSON(const Ctx& ctx, const SetOptionsPtr& opts,
                                            std::string_view json) {
  return db_->setJsonInternal(ctx, opts, name_, json);
}

Result<std::vector<std::string>> CollectionImpl::SetMany(const Ctx& ctx, const SetOptionsPtr& opts,
                                                         const std::vector<Any>& docs) {
  auto enc = encodeAll(docs, "collection.SetMany");
  if (!enc) return Fail(enc.error());
  return SetManyJSON(ctx, opts, *enc);
}

Result<std::vector<std::string>> CollectionImpl::SetManyJSON(const Ctx& ctx,
                                                             const SetOptionsPtr& opts,
                                                             const std::vector<std::string>& docs) {
  return db_->setMany(ctx, opts, name_, docs);
}

#define KX_MODE_FORMS(Prefix, ModeValue)                                                        \
  Result<std::string> CollectionImpl::Prefix(const Ctx& ctx, const Any& doc) {                  \
    return Set(ctx, SetOpt()->WithMode(ModeValue), doc);                                        \
  }                                                                                             \
  Result<std::string> CollectionImpl::Prefix##JSON(const Ctx& ctx, std::string_view json) {     \
    return SetJSON(ctx, SetOpt()->WithMode(ModeValue), json);                                   \
  }                                                                                             \
  Result<std::vector<std::string>> CollectionImpl::Prefix##Many(const Ctx& ctx,                 \
                                                                const std::vector<Any>& docs) { \
    return SetMany(ctx, SetOpt()->WithMode(ModeValue), docs);                                   \
  }                                                                                             \
  Result<std::vector<std::string>> CollectionImpl::Prefix##ManyJSON(                            \
      const Ctx& ctx, const std::vector<std::string>& docs) {                                   \
    return SetManyJSON(ctx, SetOpt()->WithMode(ModeValue), docs);                               \
  }
KX_MODE_FORMS(Insert, SetMode::Insert)
KX_MODE_FORMS(Update, SetMode::Update)
KX_MODE_FORMS(Upsert, SetMode::Upsert)
#undef KX_MODE_FORMS

// --- deletes and the drop ---

Status CollectionImpl::deleteInTransaction(const Ctx& ctx, const std::vector<std::string>& ids,
                                           bool many) {
  auto tx = db_->transact(ctx);
  if (!tx) return Fail(tx.error());
  auto view = (*tx)->Collection(name_);
  if (!view) {
    (void)(*tx)->Rollback();  // nothing staged yet; the view's failure is the answer
    return Fail(view.error());
  }
  auto st = many ? (*view)->DeleteMany(ctx, ids) : (*view)->Delete(ctx, ids.front());
  if (!st) {
    (void)(*tx)->Rollback();  // the write's failure is the answer
    return st;
  }
  return (*tx)->Commit();
}

Status CollectionImpl::Delete(const Ctx& ctx, std::string_view id) {
  return deleteInTransaction(ctx, {std::string(id)}, false);
}

Status CollectionImpl::DeleteMany(const Ctx& ctx, const std::vector<std::string>& ids) {
  return deleteInTransaction(ctx, ids, true);
}

Status CollectionImpl::Drop(const Ctx& ctx) {
  if (auto st = closedCheck("collection.Drop"); !st) return st;
  return db_->dropCollection(ctx, name_);
}

// --- indices (answered from the index cache) ---

std::shared_ptr<Indices> CollectionImpl::GetAllIndices() { return db_->indexes().get(name_); }

std::pair<IndexPtr, bool> CollectionImpl::GetIndex(std::string_view name) {
  auto c = db_->indexes().get(name_);
  if (!c) return {nullptr, false};
  return c->Get(name);
}

bool CollectionImpl::HasIndex(std::string_view name) {
  auto c = db_->indexes().get(name_);
  return c && c->HasIndex(name);
}

std::vector<IndexDescription> CollectionImpl::ListAllIndices() {
  std::vector<IndexDescription> out;
  if (auto c = db_->indexes().get(name_)) {
    for (const auto& idx : c->GetIndices()) out.push_back(indexDescriptionFromIndex(*idx));
  }
  return out;
}

// --- queries ---

std::unique_ptr<QueryBuilder> CollectionImpl::Find() { return newFinder(*this, db_->logger()); }

}  // namespace quilla::db
