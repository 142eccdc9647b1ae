#include "quilla/db/coll_batch.h"

#include <deque>
#include <utility>

#include "kitbag/jsonx.h"
#include "platform/jsonpath.h"
#include "quilla/db/collection.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/keys.h"
#include "quilla/result_cursor.h"
#include "quilla/write_options.h"

namespace quilla::db {

using platform::Ctx;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {
constexpr auto kBatchLockWait = std::chrono::seconds(30);
}  // namespace

// The engine batch of the staged work, counting the operations staged in
// it (the measure of the automatic-commit threshold).
class CollectionBatch::CountingBatch final : public EngineBatch {
 public:
  explicit CountingBatch(std::unique_ptr<EngineBatch> inner) : inner_(std::move(inner)) {}
  Status Commit(const Ctx& ctx) override { return inner_->Commit(ctx); }
  Status Delete(std::string_view key) override {
    ++ops_;
    return inner_->Delete(key);
  }
  Result<bool> Exists(const Ctx& ctx, std::string_view key) override {
    return inner_->Exists(ctx, key);
  }
  Result<std::string> Get(const Ctx& ctx, std::string_view key) override {
    return inner_->Get(ctx, key);
  }
  Status Iterate(const Ctx& ctx, std::string_view start, std::string_view end,
                 const KVCallback& fn) override {
    return inner_->Iterate(ctx, start, end, fn);
  }
  Status Put(std::string_view key, std::string_view value) override {
    ++ops_;
    return inner_->Put(key, value);
  }
  Status Rollback() override { return inner_->Rollback(); }
  int64_t ops() const { return ops_; }

 private:
  std::unique_ptr<EngineBatch> inner_;
  int64_t ops_ = 0;
};

// ---------------------------------------------------------------------------
// Creation and end

Result<std::unique_ptr<Batch>> newCollBatch(const Ctx& ctx, DatabaseImplPtr db,
                                            std::shared_ptr<CollectionImpl> coll,
                                            int autoCommitThreshold) {
  if (db->engineClosed()) return Fail(ErrEngineClosed);
  auto eb = db->engine()->EngineBatch(0);
  if (!eb) {
    db->log(logweave::SeverityError, "newCollBatch")
        .Str("Coll", coll->Name())
        .Tag("engine.EngineBatch")
        .Error(eb.error())
        .Write();
    return Fail(eb.error());
  }
  auto b = std::make_unique<CollectionBatch>(ensureCtx(ctx), db, coll, std::move(*eb),
                                             autoCommitThreshold);
  db->log(logweave::SeverityInfo, "newCollBatch")
      .Str("Coll", coll->Name())
      .Str("batchPrivateID", b->getID())
      .Comment("Created new batch for collection %s", coll->Name())
      .Write();
  return std::unique_ptr<Batch>(std::move(b));
}

CollectionBatch::CollectionBatch(Ctx ctx, DatabaseImplPtr db, std::shared_ptr<CollectionImpl> coll,
                                 std::unique_ptr<EngineBatch> engineBatch, int autoCommitThreshold)
    : ctx_(std::move(ctx)),
      batchPrivateID_(db->newID()),
      db_(std::move(db)),
      coll_(std::move(coll)),
      name_(coll_->Name()),
      autoCommitThreshold_(autoCommitThreshold),
      engineBatch_(std::make_unique<CountingBatch>(std::move(engineBatch))) {}

// A batch dropped without Commit gives back its locks; what it staged is lost.
CollectionBatch::~CollectionBatch() { (void)Rollback(); }

logweave::LogEntry CollectionBatch::log(logweave::Severity level, std::string_view fn) const {
  auto e = db_->log(level, fn);
  e.Str("Coll", name_).Str("batchPrivateID", batchPrivateID_);
  return e;
}

Status CollectionBatch::Commit() {
  std::lock_guard g(stageMu_);
  if (ended_.exchange(true)) return Fail(ErrEngineClosed);
  struct ReleaseOnExit {
    CollectionBatch* b;
    ~ReleaseOnExit() { b->releaseLocks(); }
  } release{this};

  if (hasErrors()) {
    // The batch fails with its own errors; the roll-back only drops stages.
    if (engineBatch_) (void)engineBatch_->Rollback();
    log(logweave::SeverityError, "batch.Commit")
        .Tag("batch.hasErrors")
        .Error(ErrBatchHasErrors)
        .Write();
    return Fail(ErrBatchHasErrors);
  }
  if (auto st = engineBatch_->Commit(ctx_); !st) {
    auto err = wrapErr(st.error(), "failed to commit batch");
    log(logweave::SeverityError, "batch.Commit").Tag("engineBatch.Commit").Error(err).Write();
    return Fail(err);
  }
  int64_t delta = setCounter_.exchange(0);
  if (delta != 0) db_->counters().inc(name_, delta);
  log(logweave::SeverityInfo, "batch.Commit")
      .Num("written", delta)
      .Comment("Committed batch for collection %s", name_)
      .Write();
  return Ok();
}

Status CollectionBatch::Rollback() {
  std::lock_guard g(stageMu_);
  if (ended_.exchange(true)) return Ok();
  Status r = engineBatch_ ? engineBatch_->Rollback() : Ok();
  releaseLocks();
  return r;
}

// ---------------------------------------------------------------------------
// Errors and locks

platform::Error CollectionBatch::addError(platform::Error err) {
  std::unique_lock g(mu_);
  batchErrors_.push_back(err);
  return err;
}

bool CollectionBatch::hasErrors() {
  std::shared_lock g(mu_);
  return !batchErrors_.empty();
}

std::vector<platform::Error> CollectionBatch::Errors() {
  std::shared_lock g(mu_);
  return batchErrors_;
}

Status CollectionBatch::acquireDocuments(const std::vector<std::string>& ids) {
  std::lock_guard g(lockMu_);
  if (ended()) return Fail(ErrEngineClosed);
  LockHub& hub = db_->hub();
  bool owned = ownedColls_.count(name_) > 0;
  std::set<uint32_t> fresh;
  for (const auto& id : ids) {
    if (id.empty()) continue;
    uint32_t s = hub.docStripeIdx(name_, id);
    if (!ownedStripes_.count(s)) fresh.insert(s);
  }
  if (owned && fresh.empty()) return Ok();

  LockHandle temp{&hub, {}, {}};
  if (!owned) temp.collLocks.push_back({name_, &hub.collMutex(name_), false});
  for (uint32_t s : fresh) temp.stripeLocks.push_back({s, true});

  // Uncontended locks are taken at once; only a wait sets up its bound.
  if (!temp.tryLock()) {
    Ctx waitCtx = ctx_;
    platform::CancelFunc endWait = [] {};
    if (!ctx_->Deadline()) {
      std::tie(waitCtx, endWait) = platform::WithTimeout(ctx_, kBatchLockWait);
    }
    Status st = temp.lock(waitCtx);
    endWait();
    if (!st) return st;
  }

  if (!lockHandle_) lockHandle_ = std::make_unique<LockHandle>(LockHandle{&hub, {}, {}});
  for (auto& c : temp.collLocks) lockHandle_->collLocks.push_back(std::move(c));
  for (auto& s : temp.stripeLocks) lockHandle_->stripeLocks.push_back(s);
  ownedColls_.insert(name_);
  ownedStripes_.insert(fresh.begin(), fresh.end());
  return Ok();
}

void CollectionBatch::releaseLocks() {
  std::call_once(releaseOnce_, [this] {
    std::unique_ptr<LockHandle> h;
    {
      std::lock_guard g(lockMu_);
      h = std::move(lockHandle_);
    }
    if (h) h->unlock();
  });
}

// ---------------------------------------------------------------------------
// Writes and deletes

Result<std::pair<std::string, std::string>> CollectionBatch::normalizeSetJSON(
    std::string_view json, const SetOptionsPtr& opts) {
  auto [id, found] = extractIDFromJSON(json);
  if (found) {
    if (auto st = checkKeyPart("document id", id); !st) return Fail(st.error());
    return std::pair{std::string(json), id};
  }
  if (db_->failSetOnMissingID() || opts->Mode() == SetMode::Update) {
    return Fail(newErr("document must have an `_id` field"));
  }
  id = db_->newID();
  auto edit = platform::jsonpath::SetValue(json, "_id", Any(id));
  if (!edit) return Fail(wrapErr(edit.error(), "failed to add document ID"));
  return std::pair{std::move(edit->json), id};
}

Status CollectionBatch::maybeAutoCommit() {
  if (autoCommitThreshold_ <= 0 || engineBatch_->ops() < autoCommitThreshold_) return Ok();
  if (auto st = engineBatch_->Commit(ctx_); !st) {
    stickyErr_ = wrapErr(st.error(), "failed to commit batch");
    engineBatch_.reset();
    log(logweave::SeverityError, "batch.autoCommit")
        .Tag("engineBatch.Commit")
        .Error(stickyErr_)
        .Write();
    return Fail(stickyErr_);
  }
  int64_t delta = setCounter_.exchange(0);
  if (delta != 0) db_->counters().inc(name_, delta);
  auto fresh = db_->engine()->EngineBatch(0);
  if (!fresh) {
    stickyErr_ = wrapErr(fresh.error(), "failed to create batch writer");
    engineBatch_.reset();
    return Fail(stickyErr_);
  }
  engineBatch_ = std::make_unique<CountingBatch>(std::move(*fresh));
  log(logweave::SeverityDebug, "batch.autoCommit").Num("written", delta).Write();
  return Ok();
}

Result<std::string> CollectionBatch::SetJSON(const SetOptionsPtr& optsIn, std::string_view json) {
  if (ended()) return Fail(ErrEngineClosed);
  SetOptionsPtr opts = optsIn ? optsIn : SetOpt();
  auto norm = normalizeSetJSON(json, opts);
  if (!norm) return Fail(addError(wrapErr(norm.error(), "failed to normalize JSON document")));
  auto& [body, id] = *norm;

  // The document's stripe, and one per unique index value it holds, so that
  // writers of one unique value under different ids run one after another.
  std::vector<std::string> lockIDs{id};
  if (auto container = db_->indexes().get(name_); container && !container->empty()) {
    try {
      for (auto& k : container->uniqueLockKeys(Any::parse(body))) lockIDs.push_back(std::move(k));
    } catch (const std::exception&) {
      // Not JSON: the write below reports it.
    }
  }
  if (auto st = acquireDocuments(lockIDs); !st) {
    return Fail(addError(wrapErr(st.error(), "failed to acquire batch document lock")));
  }

  std::lock_guard g(stageMu_);
  if (ended()) return Fail(ErrEngineClosed);
  if (stickyErr_) return Fail(addError(stickyErr_));
  auto r = db_->setJsonInternalWithBatch(ctx_, opts, name_, *engineBatch_, body);
  if (!r) return Fail(addError(wrapErr(r.error(), "failed to set JSON document")));
  if (!r->existed) setCounter_.fetch_add(1);
  if (auto st = maybeAutoCommit(); !st) return Fail(addError(st.error()));
  return r->id;
}

Status CollectionBatch::Delete(std::string_view id) {
  if (ended()) return Fail(ErrEngineClosed);
  auto fail = [&](platform::Error err) {
    log(logweave::SeverityError, "batch.Delete").Tag("db.deleteWithBatch").Error(err).Write();
    return Fail(addError(err));
  };
  if (auto st = checkKeyPart("document id", id); !st) {
    return fail(wrapErr(st.error(), "failed to delete document"));
  }
  if (auto st = acquireDocuments({std::string(id)}); !st) {
    return Fail(addError(wrapErr(st.error(), "failed to acquire batch document lock")));
  }
  std::lock_guard g(stageMu_);
  if (ended()) return Fail(ErrEngineClosed);
  if (stickyErr_) return Fail(addError(stickyErr_));
  auto present = engineBatch_->Exists(ctx_, makeDocIdForEngine(name_, id));
  if (!present) return fail(wrapErr(present.error(), "failed to delete document"));
  if (auto st = db_->deleteWithBatch(ctx_, name_, id, *engineBatch_); !st) {
    return fail(wrapErr(st.error(), "failed to delete document"));
  }
  if (*present) setCounter_.fetch_sub(1);
  if (auto st = maybeAutoCommit(); !st) return Fail(addError(st.error()));
  return Ok();
}

Result<std::string> CollectionBatch::Set(const SetOptionsPtr& opts, const Any& doc) {
  auto enc = kitbag::EncodeJSON(doc);
  if (!enc) {
    auto err = wrapErr(enc.error(), "failed to encode object to JSON");
    log(logweave::SeverityError, "batch.Set").Tag("kitbag.EncodeJSON").Error(err).Write();
    return Fail(err);
  }
  return SetJSON(opts, *enc);
}

Result<std::string> CollectionBatch::Insert(const Any& doc) {
  return Set(SetOpt()->WithMode(SetMode::Insert), doc);
}
Result<std::string> CollectionBatch::InsertJSON(std::string_view json) {
  return SetJSON(SetOpt()->WithMode(SetMode::Insert), json);
}
Result<std::string> CollectionBatch::Update(const Any& doc) {
  return Set(SetOpt()->WithMode(SetMode::Update), doc);
}
Result<std::string> CollectionBatch::UpdateJSON(std::string_view json) {
  return SetJSON(SetOpt()->WithMode(SetMode::Update), json);
}
Result<std::string> CollectionBatch::Upsert(const Any& doc) {
  return Set(SetOpt()->WithMode(SetMode::Upsert), doc);
}
Result<std::string> CollectionBatch::UpsertJSON(std::string_view json) {
  return SetJSON(SetOpt()->WithMode(SetMode::Upsert), json);
}

// ---------------------------------------------------------------------------
// Reads

Result<bool> CollectionBatch::Exists(std::string_view id) {
  if (ended()) return Fail(ErrEngineClosed);
  std::lock_guard g(stageMu_);
  if (!engineBatch_) return Fail(stickyErr_);
  return engineBatch_->Exists(ctx_, makeDocIdForEngine(name_, id));
}

Result<DocumentImplPtr> CollectionBatch::getLocked(std::string_view id) {
  if (!engineBatch_) return Fail(stickyErr_);
  auto raw = engineBatch_->Get(ctx_, makeDocIdForEngine(name_, id));
  if (!raw) {
    if (raw.error().Is(ErrDocumentNotFound)) return Fail(ErrDocumentNotFound);
    return Fail(wrapErr(raw.error(), "failed to get document from engine batch"));
  }
  auto doc = NewDocumentFromRawBytes(*raw);
  if (!doc) return Fail(wrapErr(doc.error(), "failed to decode document"));
  if ((*doc)->Expired()) return Fail(ErrDocumentNotFound);
  return *doc;
}

Result<DocumentPtr> CollectionBatch::Get(std::string_view id, const ConditionGroupPtr& cond) {
  if (ended()) return Fail(ErrEngineClosed);
  if (auto st = checkKeyPart("document id", id); !st) return Fail(st.error());
  DocumentImplPtr doc;
  {
    std::lock_guard g(stageMu_);
    auto d = getLocked(id);
    if (!d) return Fail(d.error());
    doc = *d;
  }
  if (cond && !db_->evaluatorFor(name_).Matches(doc->Map(), cond)) {
    return Fail(ErrDocumentNotFound);
  }
  return DocumentPtr(doc);
}

Status CollectionBatch::GetAndDecode(std::string_view id, Any* target,
                                     const ConditionGroupPtr& cond) {
  if (!target) return Fail(newErr("target object cannot be nil"));
  try {
    auto d = Get(id, cond);
    if (!d) return Fail(d.error());
    return (*d)->Decode(target);
  } catch (const std::exception& e) {
    return Fail(newErr("panic during document decoding: %v", e.what()));
  }
}

Result<std::string> CollectionBatch::GetJSON(std::string_view id, const ConditionGroupPtr& cond) {
  auto d = Get(id, cond);
  if (!d) return Fail(d.error());
  return (*d)->JSON();
}

Result<CollectionBatch::DocsAndIDs> CollectionBatch::getManyByIDs(
    int64_t skip, int64_t limit, const std::vector<std::string>& ids) {
  DocsAndIDs found;
  if (!engineBatch_) return Fail(stickyErr_);
  for (const auto& id : ids) {
    if (!checkKeyPart("document id", id)) continue;
    auto raw = engineBatch_->Get(ctx_, makeDocIdForEngine(name_, id));
    if (!raw) {
      if (raw.error().Is(ErrDocumentNotFound)) continue;
      return Fail(wrapErr(raw.error(), "failed to get document %s", id));
    }
    if (auto doc = NewDocumentFromRawBytes(*raw); doc && !(*doc)->Expired()) {
      found.docs.push_back(*doc);
      found.ids.push_back(id);
    }
  }
  DocsAndIDs out;
  size_t first = skip > 0 ? static_cast<size_t>(skip) : 0;
  for (size_t i = first; i < found.docs.size(); ++i) {
    if (limit > 0 && static_cast<int64_t>(out.docs.size()) >= limit) break;
    out.docs.push_back(std::move(found.docs[i]));
    out.ids.push_back(std::move(found.ids[i]));
  }
  return out;
}

namespace {

// Skip and limit shared by every window of one read: live documents count,
// the skip is used up first, then the limit bounds what is collected.
struct Pager {
  int64_t skip;
  int64_t limit;
  int64_t skipped = 0;
  std::vector<DocumentPtr>& docs;
  std::vector<std::string>& ids;

  bool full() const { return limit > 0 && static_cast<int64_t>(docs.size()) >= limit; }
  void offer(DocumentImplPtr doc, std::string id) {
    if (skipped < skip) {
      ++skipped;
      return;
    }
    docs.push_back(std::move(doc));
    ids.push_back(std::move(id));
  }
  // How many more live documents a window may have to hand over.
  int64_t wanted() const {
    if (limit <= 0) return -1;
    return (skip - skipped) + (limit - static_cast<int64_t>(docs.size()));
  }
};

// A decodable, live document of a row, or null.
DocumentImplPtr liveDoc(std::string_view value) {
  auto doc = NewDocumentFromRawBytes(value);
  if (!doc || (*doc)->Expired()) return nullptr;
  return *doc;
}

// Offers the live documents of [lo, hi) of the batch's view to p: in
// ascending order, or in descending order (gathered by an ascending walk that
// keeps only the highest documents p can still take).
Status walkWindow(EngineBatch& batch, const Ctx& ctx, const std::string& lo, const std::string& hi,
                  bool reverse, Pager& p) {
  if (lo >= hi) return Ok();
  if (!reverse) {
    return batch.Iterate(ctx, lo, hi, [&](std::string_view k, std::string_view v) -> Result<bool> {
      if (p.full()) return false;
      if (auto doc = liveDoc(v)) p.offer(std::move(doc), extractDocumentID(k));
      return true;
    });
  }
  std::deque<std::pair<DocumentImplPtr, std::string>> tail;
  int64_t keep = p.wanted();
  auto st = batch.Iterate(ctx, lo, hi, [&](std::string_view k, std::string_view v) -> Result<bool> {
    if (auto doc = liveDoc(v)) {
      tail.emplace_back(std::move(doc), extractDocumentID(k));
      if (keep >= 0 && static_cast<int64_t>(tail.size()) > keep) tail.pop_front();
    }
    return true;
  });
  if (!st) return st;
  for (auto it = tail.rbegin(); it != tail.rend() && !p.full(); ++it) {
    p.offer(std::move(it->first), std::move(it->second));
  }
  return Ok();
}

}  // namespace

Result<CollectionBatch::DocsAndIDs> CollectionBatch::getManyByPrefixes(
    int64_t skip, int64_t limit, const std::vector<std::string>& prefixes, bool reverse) {
  DocsAndIDs out;
  if (!engineBatch_) return Fail(stickyErr_);
  Pager p{skip, limit, 0, out.docs, out.ids};
  for (const auto& prefix : prefixes) {
    if (p.full()) break;
    std::string lo = makeDocIdForEngine(name_, prefix);
    auto st = walkWindow(*engineBatch_, ctx_, lo, prefixEnd(lo), reverse, p);
    if (!st) {
      if (reverse) return Fail(st.error());
      return Fail(wrapErr(st.error(), "failed to iterate documents with prefix %s", prefix));
    }
  }
  return out;
}

Result<CollectionBatch::DocsAndIDs> CollectionBatch::getManyByRange(int64_t skip, int64_t limit,
                                                                    std::string_view low,
                                                                    std::string_view high,
                                                                    bool reverse) {
  DocsAndIDs out;
  if (!engineBatch_) return Fail(stickyErr_);
  Pager p{skip, limit, 0, out.docs, out.ids};
  auto st = walkWindow(*engineBatch_, ctx_, makeDocIdForEngine(name_, low),
                       prefixEnd(makeDocIdForEngine(name_, high)), reverse, p);
  if (!st) return Fail(st.error());
  return out;
}

Result<CursorPtr> CollectionBatch::getMany(std::string_view fn, GetByCond by, int64_t skip,
                                           int64_t limit, const std::vector<std::string>& values) {
  if (ended()) return Fail(ErrEngineClosed);
  std::string_view tag;
  switch (by) {
    case GetByCond::IDs:
      tag = "getManyByIDs";
      break;
    case GetByCond::Prefix:
      tag = "getManyByPrefixes";
      break;
    case GetByCond::PrefixReverse:
      tag = "getManyByPrefixesReverse";
      break;
    case GetByCond::Range:
    case GetByCond::RangeReverse: {
      bool fwd = by == GetByCond::Range;
      if (values.size() != 2) {
        auto err = newErr(fwd ? "GetByRange requires exactly 2 strings (start and end)"
                              : "GetByRangeReverse requires exactly 2 strings (start and end)");
        log(logweave::SeverityError, fn)
            .Tag(fwd ? "GetByRange" : "GetByRangeReverse")
            .Error(err)
            .Write();
        return Fail(err);
      }
      tag = fwd ? "getManyByRange" : "getManyByRangeReverse";
      break;
    }
    default:
      return Fail(newErr("invalid GetByCond value: %d", static_cast<int64_t>(by)));
  }

  Result<DocsAndIDs> r = DocsAndIDs{};
  {
    std::lock_guard g(stageMu_);
    switch (by) {
      case GetByCond::IDs:
        r = getManyByIDs(skip, limit, values);
        break;
      case GetByCond::Prefix:
      case GetByCond::PrefixReverse:
        r = getManyByPrefixes(skip, limit, values, by == GetByCond::PrefixReverse);
        break;
      default:
        r = getManyByRange(skip, limit, values[0], values[1], by == GetByCond::RangeReverse);
        break;
    }
  }
  if (!r) {
    auto err = wrapErr(r.error(), "failed to retrieve documents");
    log(logweave::SeverityError, fn).Tag(tag).Error(err).Write();
    return Fail(err);
  }
  return NewCursor(std::move(r->docs), std::move(r->ids), coll_, db_->logger());
}

Result<CursorPtr> CollectionBatch::GetMany(GetByCond by, const std::vector<std::string>& values) {
  int64_t hard = db_->ResultSetHardLimit();
  return getMany("batch.GetMany", by, 0, by == GetByCond::IDs ? 0 : hard, values);
}

Result<CursorPtr> CollectionBatch::GetManyEx(GetByCond by, int64_t skip, int64_t limit,
                                             const std::vector<std::string>& values) {
  int64_t hard = db_->ResultSetHardLimit();
  if (limit <= 0 || limit > hard) limit = hard;
  return getMany("batch.GetManyEx", by, skip, limit, values);
}

}  // namespace quilla::db
