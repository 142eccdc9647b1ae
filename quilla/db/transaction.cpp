#include "quilla/db/transaction.h"

#include <algorithm>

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

// The key under which a context carries its transaction.
const char txContextKey = 0;

constexpr auto kDefaultLockWait = std::chrono::seconds(30);

// "transaction commit failed: <cause>", matching both the sentinel and the
// cause.
class CommitFailedNode final : public platform::ErrorNode {
 public:
  explicit CommitFailedNode(platform::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override {
    return ErrTransactionCommitFailed.Message() + ": " + cause_.Message();
  }
  std::vector<platform::Error> Unwrap() const override {
    return {ErrTransactionCommitFailed, cause_};
  }

 private:
  platform::Error cause_;
};

bool ctxEnded(const Ctx& c) { return c && c->Err(); }

}  // namespace

std::shared_ptr<TxContext> transactionFromContext(const Ctx& ctx) {
  if (!ctx) return nullptr;
  const auto* tx = platform::ValueAs<std::shared_ptr<TxContext>>(ctx, &txContextKey);
  return tx ? *tx : nullptr;
}

Ctx contextWithTransaction(const Ctx& ctx, std::shared_ptr<TxContext> tx) {
  return platform::WithValue(ensureCtx(ctx), &txContextKey, std::move(tx));
}

// ---------------------------------------------------------------------------
// Starting

Result<std::unique_ptr<Transaction>> DatabaseImpl::Transact(const Ctx& ctx) {
  auto tx = transact(ctx);
  if (!tx) return Fail(tx.error());
  return std::unique_ptr<Transaction>(std::make_unique<TxHandle>(std::move(*tx)));
}

Result<std::shared_ptr<TxContext>> DatabaseImpl::transact(const Ctx& ctx) {
  Ctx c = ensureCtx(ctx);
  if (transactionFromContext(c)) return Fail(ErrNestedTransaction);
  if (engineClosed_) return Fail(ErrEngineClosed);
  auto snap = engine_->Snapshot();
  if (!snap) return Fail(wrapErr(snap.error(), "failed to create transaction snapshot"));
  auto batch = engine_->EngineBatch(0);
  if (!batch) {
    (void)(*snap)->Close();  // releasing a snapshot cannot fail
    return Fail(wrapErr(batch.error(), "failed to create transaction batch"));
  }
  std::shared_ptr<TxContext> tx(new TxContext());
  tx->id_ = newID();
  tx->ctx_ = c;
  tx->db_ = this;
  tx->dbHold_ = shared_from_this();
  tx->snapshot_ = std::move(*snap);
  tx->batch_ = std::move(*batch);
  {
    std::lock_guard g(openTxMu_);
    openTx_[tx.get()] = tx;
  }
  log(logweave::SeverityInfo, "database.Transact").Str("tx", tx->id_).Write();
  return tx;
}

Result<std::string> DatabaseImpl::openSnapshotValue(std::string_view raw) const {
  if (!sealKey_) return std::string(raw);
  return kitbag::DecryptBytesK(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()),
      *sealKey_);
}

TxContext::~TxContext() {
  // A transaction dropped without Commit or Rollback gives everything back.
  abort();
}

// ---------------------------------------------------------------------------
// Checks and locks

Status TxContext::checkOpen(const Ctx& ctx) {
  {
    std::lock_guard g(mu_);
    if (done_) return Fail(ErrTransactionClosed);
  }
  if (ctxEnded(ctx)) return Fail(ctx->Err());
  if (ctxEnded(ctx_)) return Fail(ctx_->Err());
  return Ok();
}

std::pair<Ctx, platform::CancelFunc> TxContext::lockContext(const Ctx& ctx) {
  Ctx c = ensureCtx(ctx);
  if (c->Deadline()) return {c, [] {}};
  if (ctx_->Deadline()) return {ctx_, [] {}};
  return platform::WithTimeout(ctx_, kDefaultLockWait);
}

Status TxContext::acquireDocuments(const Ctx& ctx, std::string_view coll,
                                   const std::vector<std::string>& ids) {
  if (auto st = checkOpen(ctx); !st) return st;
  LockHub& hub = db_->hub();
  bool owned = false;
  std::set<uint32_t> fresh;
  {
    std::lock_guard g(mu_);
    owned = ownedColls_.count(std::string(coll)) > 0;
    for (const auto& id : ids) {
      if (id.empty()) continue;
      uint32_t s = hub.docStripeIdx(coll, id);
      if (!ownedStripes_.count(s)) fresh.insert(s);
    }
  }
  if (owned && fresh.empty()) return Ok();

  LockHandle temp{&hub, {}, {}};
  if (!owned) temp.collLocks.push_back({std::string(coll), &hub.collMutex(coll), false});
  for (uint32_t s : fresh) temp.stripeLocks.push_back({s, true});

  // The uncontended path takes everything at once without making a
  // lock-wait context.
  platform::CancelFunc releaseWait = [] {};
  if (!temp.tryLock()) {
    auto [waitCtx, release] = lockContext(ctx);
    releaseWait = release;
    if (auto st = temp.lock(waitCtx); !st) {
      abort();
      releaseWait();
      return Fail(wrapErr(st.error(), "failed to acquire transaction document locks"));
    }
  }
  {
    std::lock_guard g(mu_);
    if (done_) {
      // Ended by another call meanwhile: nothing may stay held.
      temp.unlock();
      releaseWait();
      return Fail(ErrTransactionClosed);
    }
    if (!lockHandle_) lockHandle_ = std::make_unique<LockHandle>(LockHandle{&hub, {}, {}});
    for (auto& c : temp.collLocks) {
      ownedColls_.insert(c.name);
      lockHandle_->collLocks.push_back(std::move(c));
    }
    for (auto& s : temp.stripeLocks) {
      ownedStripes_.insert(s.idx);
      lockHandle_->stripeLocks.push_back(s);
    }
  }
  releaseWait();
  return Ok();
}

// ---------------------------------------------------------------------------
// Reads

Result<std::string> TxContext::getRaw(std::string_view key) {
  {
    std::lock_guard g(mu_);
    if (done_) return Fail(ErrTransactionClosed);
    std::string k(key);
    if (deletedSet_.count(k)) return Fail(ErrDocumentNotFound);
    if (auto it = writeSet_.find(k); it != writeSet_.end()) return it->second;
  }
  auto raw = snapshot_->Get(key);
  if (!raw) return Fail(raw.error());
  return db_->openSnapshotValue(*raw);
}

TxContext::StagedState TxContext::stagedRaw(std::string_view key) {
  std::lock_guard g(mu_);
  std::string k(key);
  if (deletedSet_.count(k)) return {std::nullopt, true};
  if (auto it = writeSet_.find(k); it != writeSet_.end()) return {it->second, false};
  return {};
}

Result<DocumentImplPtr> TxContext::getDocument(const Ctx& ctx, std::string_view coll,
                                               std::string_view id, const ConditionGroupPtr& cond) {
  if (auto st = acquireDocuments(ctx, coll, {std::string(id)}); !st) return Fail(st.error());
  auto raw = getRaw(makeDocIdForEngine(coll, id));
  if (!raw) return Fail(raw.error());
  auto doc = NewDocumentFromRawBytes(*raw);
  if (!doc) return Fail(wrapErr(doc.error(), "failed to decode document"));
  if ((*doc)->Expired()) return Fail(ErrDocumentNotFound);
  if (cond) {
    auto eval = db_->evaluatorFor(coll);
    if (!eval.Matches((*doc)->Map(), cond)) return Fail(ErrDocumentNotFound);
  }
  return *doc;
}

Result<bool> TxContext::documentExists(const Ctx& ctx, std::string_view coll, std::string_view id) {
  auto doc = getDocument(ctx, coll, id, nullptr);
  if (!doc) return Fail(doc.error());
  return true;
}

Result<int64_t> TxContext::countDocuments(const Ctx& ctx, std::string_view coll) {
  std::string prefix = makeCollDocumentPrefixForEngine(coll);
  int64_t n = 0;
  auto st = txBatch_.Iterate(ctx, prefix, prefixEnd(prefix),
                             [&](std::string_view, std::string_view v) -> Result<bool> {
                               auto d = NewDocumentFromRawBytes(v);
                               if (d && !(*d)->Expired()) ++n;
                               return true;
                             });
  if (!st) return Fail(st.error());
  return n;
}

Result<CountBoundedResult> TxContext::countDocumentsBounded(const Ctx& ctx, std::string_view coll,
                                                            int64_t skip, int64_t limit) {
  if (skip < 0) return Fail(newErr("skip cannot be negative"));
  if (limit <= 0) return Fail(newErr("limit must be greater than zero"));
  std::string prefix = makeCollDocumentPrefixForEngine(coll);
  int64_t seen = 0;
  CountBoundedResult r;
  auto st = txBatch_.Iterate(ctx, prefix, prefixEnd(prefix),
                             [&](std::string_view, std::string_view v) -> Result<bool> {
                               auto d = NewDocumentFromRawBytes(v);
                               if (!d || (*d)->Expired()) return true;
                               if (seen >= skip + limit) {
                                 r.Partial = true;
                                 return false;
                               }
                               ++seen;
                               if (seen > skip) ++r.Count;
                               return true;
                             });
  if (!st) return Fail(st.error());
  return r;
}

void TxContext::addCounterDelta(std::string_view coll, int64_t delta) {
  if (delta == 0) return;
  std::lock_guard g(mu_);
  counterDelta_[std::string(coll)] += delta;
}

// ---------------------------------------------------------------------------
// Ending

void TxContext::release() {
  if (released_) return;
  released_ = true;
  if (snapshot_) (void)snapshot_->Close();  // releasing a snapshot cannot fail
  if (lockHandle_) lockHandle_->unlock();
  db_->forgetTransaction(this);
}

void DatabaseImpl::forgetTransaction(TxContext* tx) {
  std::lock_guard g(openTxMu_);
  openTx_.erase(tx);
}

void DatabaseImpl::abortOpenTransactions() {
  std::vector<std::shared_ptr<TxContext>> open;
  {
    std::lock_guard g(openTxMu_);
    for (auto& [p, weak] : openTx_) {
      if (auto tx = weak.lock()) open.push_back(std::move(tx));
    }
  }
  for (auto& tx : open) tx->abort();
}

void TxContext::abort() {
  {
    std::lock_guard g(mu_);
    if (done_) return;
    done_ = true;
  }
  // The staged writes are dropped either way; the transaction is over.
  if (batch_) (void)batch_->Rollback();
  release();
}

Status TxContext::Commit() {
  if (auto st = checkOpen(nullptr); !st) {
    abort();
    return st;
  }
  auto committed = batch_->Commit(ctx_);
  {
    std::lock_guard g(mu_);
    if (committed) {
      for (const auto& [coll, d] : counterDelta_) {
        if (d != 0) db_->counters().getCounter(coll)->fetch_add(d);
      }
    }
    done_ = true;
  }
  release();
  if (!committed) {
    return Fail(platform::Error(std::make_shared<CommitFailedNode>(committed.error())));
  }
  db_->log(logweave::SeverityInfo, "txContext.Commit").Str("tx", id_).Write();
  return Ok();
}

Status TxContext::Rollback() {
  {
    std::lock_guard g(mu_);
    if (done_) return Ok();
    done_ = true;
  }
  auto st = batch_->Rollback();
  release();
  db_->log(logweave::SeverityInfo, "txContext.Rollback").Str("tx", id_).Write();
  return st;
}

Result<StagedMutationSet> TxContext::StagedMutations() {
  std::lock_guard g(mu_);
  if (done_) return Fail(ErrTransactionClosed);
  StagedMutationSet m;
  m.writes.insert(writeSet_.begin(), writeSet_.end());
  m.deletes.assign(deletedSet_.begin(), deletedSet_.end());
  m.counterDeltas = counterDelta_;
  return m;
}

// ---------------------------------------------------------------------------
// The staged engine view

Status TxEngineBatch::Commit(const Ctx& ctx) { return tx_->batch_->Commit(ctx); }
Status TxEngineBatch::Rollback() { return tx_->batch_->Rollback(); }

Status TxEngineBatch::Put(std::string_view key, std::string_view value) {
  if (auto st = tx_->batch_->Put(key, value); !st) return st;
  std::lock_guard g(tx_->mu_);
  std::string k(key);
  tx_->deletedSet_.erase(k);
  tx_->writeSet_[std::move(k)] = std::string(value);
  return Ok();
}

Status TxEngineBatch::Delete(std::string_view key) {
  if (auto st = tx_->batch_->Delete(key); !st) return st;
  std::lock_guard g(tx_->mu_);
  std::string k(key);
  tx_->writeSet_.erase(k);
  tx_->deletedSet_.insert(std::move(k));
  return Ok();
}

namespace {

// Document rows are read from the snapshot; the rows the write path keeps in
// step with them (index entries, expiry rows) from the live store, because
// their upkeep (the uniqueness check above all) is decided under the locks
// the transaction holds and must see what other writers committed before.
bool readsSnapshot(std::string_view key) {
  return key.size() >= 2 && key[0] == 'd' && key[1] == kSep;
}

}  // namespace

Result<std::string> TxContext::getUpkeepRaw(std::string_view key) {
  if (readsSnapshot(key)) return getRaw(key);
  {
    std::lock_guard g(mu_);
    if (done_) return Fail(ErrTransactionClosed);
    std::string k(key);
    if (deletedSet_.count(k)) return Fail(ErrDocumentNotFound);
    if (auto it = writeSet_.find(k); it != writeSet_.end()) return it->second;
  }
  return db_->engine()->Get(platform::Background(), key);
}

Result<std::string> TxEngineBatch::Get(const Ctx&, std::string_view key) {
  return tx_->getUpkeepRaw(key);
}

Result<bool> TxEngineBatch::Exists(const Ctx&, std::string_view key) {
  auto v = tx_->getUpkeepRaw(key);
  if (v) return true;
  if (v.error().Is(ErrDocumentNotFound)) return false;
  return Fail(v.error());
}

Status TxEngineBatch::Iterate(const Ctx& ctx, std::string_view start, std::string_view end,
                              const KVCallback& fn) {
  Ctx c = ensureCtx(ctx);
  {
    std::lock_guard g(tx_->mu_);
    if (tx_->done_) return Fail(ErrTransactionClosed);
  }
  bool ascending = start <= end;
  std::string lo(ascending ? start : end);
  std::string hi(ascending ? end : start);
  if (lo == hi) return Ok();

  std::map<std::string, std::string> rows;
  if (readsSnapshot(lo)) {
    auto it = tx_->snapshot_->NewIter(lo, hi);
    if (!it) return Fail(it.error());
    for (bool ok = (*it)->First(); ok; ok = (*it)->Next()) {
      auto v = tx_->db_->openSnapshotValue((*it)->Value());
      if (!v) {
        (void)(*it)->Close();  // releases an iterator; nothing to report
        return Fail(v.error());
      }
      rows.emplace(std::string((*it)->Key()), std::move(*v));
    }
    if (auto err = (*it)->Err()) {
      (void)(*it)->Close();  // releases an iterator; nothing to report
      return Fail(err);
    }
    if (auto st = (*it)->Close(); !st) return st;
  } else {
    auto st = tx_->db_->engine()->Iterate(c, lo, hi, [&](std::string_view k, std::string_view v) {
      rows.emplace(std::string(k), std::string(v));
      return Result<bool>(true);
    });
    if (!st) return st;
  }

  {
    std::lock_guard g(tx_->mu_);
    for (const auto& k : tx_->deletedSet_) {
      if (k >= lo && k < hi) rows.erase(k);
    }
    for (const auto& [k, v] : tx_->writeSet_) {
      if (k >= lo && k < hi) rows[k] = v;
    }
  }

  auto visit = [&](const std::string& k, const std::string& v) -> Result<bool> {
    if (auto e = c->Err()) return Fail(e);
    return fn(k, v);
  };
  if (ascending) {
    for (const auto& [k, v] : rows) {
      auto r = visit(k, v);
      if (!r) return Fail(r.error());
      if (!*r) break;
    }
  } else {
    for (auto r = rows.rbegin(); r != rows.rend(); ++r) {
      auto res = visit(r->first, r->second);
      if (!res) return Fail(res.error());
      if (!*res) break;
    }
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// The transactional collection view

namespace {

class TxCollection final : public TransactionalCollection {
 public:
  TxCollection(std::shared_ptr<TxContext> tx, std::shared_ptr<CollectionImpl> coll)
      : tx_(std::move(tx)), coll_(std::move(coll)), name_(coll_->Name()) {}

  Result<int64_t> Count(const Ctx& ctx, CountMode) override {
    return tx_->countDocuments(ctx, name_);
  }
  Result<CountBoundedResult> CountBounded(const Ctx& ctx, int64_t skip, int64_t limit) override {
    return tx_->countDocumentsBounded(ctx, name_, skip, limit);
  }
  std::string DBName() const override { return coll_->DBName(); }
  std::string Name() const override { return name_; }

  Status Delete(const Ctx& ctx, std::string_view id) override {
    if (auto st = checkKeyPart("document id", id); !st) return st;
    if (auto st = tx_->acquireDocuments(ctx, name_, {std::string(id)}); !st) return st;
    auto deleted = deleteWithBatch(ctx, id);
    if (!deleted) return Fail(deleted.error());
    if (*deleted) tx_->addCounterDelta(name_, -1);
    return Ok();
  }

  Status DeleteMany(const Ctx& ctx, const std::vector<std::string>& ids) override {
    for (const auto& id : ids) {
      if (auto st = checkKeyPart("document id", id); !st) return st;
    }
    if (auto st = tx_->acquireDocuments(ctx, name_, ids); !st) return st;
    int64_t removed = 0;
    for (const auto& id : ids) {
      auto deleted = deleteWithBatch(ctx, id);
      if (!deleted) {
        tx_->addCounterDelta(name_, -removed);
        return Fail(deleted.error());
      }
      if (*deleted) ++removed;
    }
    tx_->addCounterDelta(name_, -removed);
    return Ok();
  }

  Result<bool> Exists(const Ctx& ctx, std::string_view id) override {
    if (auto st = checkKeyPart("document id", id); !st) return Fail(st.error());
    return tx_->documentExists(ctx, name_, id);
  }

  Result<DocumentPtr> Get(const Ctx& ctx, std::string_view id,
                          const ConditionGroupPtr& cond) override {
    if (auto st = checkKeyPart("document id", id); !st) return Fail(st.error());
    auto d = tx_->getDocument(ctx, name_, id, cond);
    if (!d) return Fail(d.error());
    return DocumentPtr(*d);
  }

  Status GetAndDecode(const Ctx& ctx, std::string_view id, Any* target,
                      const ConditionGroupPtr& cond) override {
    if (!target) return Fail(newErr("target object cannot be nil"));
    auto d = Get(ctx, id, cond);
    if (!d) return Fail(d.error());
    return (*d)->Decode(target);
  }

  Result<std::string> GetJSON(const Ctx& ctx, std::string_view id,
                              const ConditionGroupPtr& cond) override {
    auto d = Get(ctx, id, cond);
    if (!d) return Fail(d.error());
    return (*d)->JSON();
  }

  Result<CursorPtr> GetMany(const Ctx& ctx, GetByCond by,
                            const std::vector<std::string>& values) override {
    return GetManyEx(ctx, by, 0, 0, values);
  }

  Result<CursorPtr> GetManyEx(const Ctx& ctx, GetByCond by, int64_t skip, int64_t limit,
                              const std::vector<std::string>& values) override {
    if (auto st = tx_->checkOpen(ctx); !st) return Fail(st.error());
    int64_t hard = tx_->db().ResultSetHardLimit();
    if (hard > 0 && (limit <= 0 || limit > hard)) limit = hard;
    DatabaseImpl::DocsAndIDs out;
    Status st = Ok();
    switch (by) {
      case GetByCond::IDs:
        st = getManyByIDs(ctx, skip, limit, values, out);
        break;
      case GetByCond::Prefix:
      case GetByCond::PrefixReverse: {
        int64_t skipLeft = skip;
        for (const auto& p : values) {
          if (limit > 0 && static_cast<int64_t>(out.docs.size()) >= limit) break;
          std::string lo = makeDocIdForEngine(name_, p);
          std::string hi = prefixEnd(lo);
          st = by == GetByCond::Prefix ? collectRange(ctx, lo, hi, limit, skipLeft, out)
                                       : collectRange(ctx, hi, lo, limit, skipLeft, out);
          if (!st) break;
        }
        break;
      }
      case GetByCond::Range:
      case GetByCond::RangeReverse: {
        if (values.size() != 2) {
          return Fail(newErr(by == GetByCond::Range
                                 ? "GetByRange requires exactly 2 strings (start and end)"
                                 : "GetByRangeReverse requires exactly 2 strings (start and end)"));
        }
        std::string lo = makeDocIdForEngine(name_, values[0]);
        std::string hi = prefixEnd(makeDocIdForEngine(name_, values[1]));
        int64_t skipLeft = skip;
        st = by == GetByCond::Range ? collectRange(ctx, lo, hi, limit, skipLeft, out)
                                    : collectRange(ctx, hi, lo, limit, skipLeft, out);
        break;
      }
      default:
        return Fail(newErr("invalid GetByCond value: %d", static_cast<int64_t>(by)));
    }
    if (!st) return Fail(st.error());
    return NewCursor(std::move(out.docs), std::move(out.ids), coll_, tx_->db().logger());
  }

  Result<std::string> Set(const Ctx& ctx, const SetOptionsPtr& opts, const Any& doc) override {
    auto enc = kitbag::EncodeJSON(doc);
    if (!enc) return Fail(wrapErr(enc.error(), "failed to encode object to JSON"));
    return SetJSON(ctx, opts, *enc);
  }

  Result<std::string> SetJSON(const Ctx& ctx, const SetOptionsPtr& opts,
                              std::string_view json) override {
    auto norm = normalizeSetJSON(json, opts);
    if (!norm) return Fail(norm.error());
    auto& [body, id] = *norm;
    if (auto st = tx_->acquireDocuments(ctx, name_, lockIDs(id, body)); !st) {
      return Fail(st.error());
    }
    return writeOne(ctx, opts, body);
  }

  Result<std::vector<std::string>> SetMany(const Ctx& ctx, const SetOptionsPtr& opts,
                                           const std::vector<Any>& docs) override {
    std::vector<std::string> jsons;
    jsons.reserve(docs.size());
    for (const auto& d : docs) {
      auto enc = kitbag::EncodeJSON(d);
      if (!enc) return Fail(wrapErr(enc.error(), "failed to encode object to JSON"));
      jsons.push_back(std::move(*enc));
    }
    return SetManyJSON(ctx, opts, jsons);
  }

  Result<std::vector<std::string>> SetManyJSON(const Ctx& ctx, const SetOptionsPtr& opts,
                                               const std::vector<std::string>& docs) override {
    std::vector<std::string> bodies, ids, locks;
    for (const auto& d : docs) {
      auto norm = normalizeSetJSON(d, opts);
      if (!norm) return Fail(norm.error());
      auto more = lockIDs(norm->second, norm->first);
      locks.insert(locks.end(), more.begin(), more.end());
      bodies.push_back(std::move(norm->first));
      ids.push_back(std::move(norm->second));
    }
    if (auto st = tx_->acquireDocuments(ctx, name_, locks); !st) return Fail(st.error());
    for (const auto& body : bodies) {
      auto r = writeOne(ctx, opts, body);
      if (!r) return Fail(r.error());
    }
    return ids;
  }

#define KX_MODE_FORMS(Prefix, ModeValue)                                                      \
  Result<std::string> Prefix(const Ctx& ctx, const Any& doc) override {                       \
    return Set(ctx, SetOpt()->WithMode(ModeValue), doc);                                      \
  }                                                                                           \
  Result<std::string> Prefix##JSON(const Ctx& ctx, std::string_view json) override {          \
    return SetJSON(ctx, SetOpt()->WithMode(ModeValue), json);                                 \
  }                                                                                           \
  Result<std::vector<std::string>> Prefix##Many(const Ctx& ctx, const std::vector<Any>& docs) \
      override {                                                                              \
    return SetMany(ctx, SetOpt()->WithMode(ModeValue), docs);                                 \
  }                                                                                           \
  Result<std::vector<std::string>> Prefix##ManyJSON(                                          \
      const Ctx& ctx, const std::vector<std::string>& docs) override {                        \
    return SetManyJSON(ctx, SetOpt()->WithMode(ModeValue), docs);                             \
  }
  KX_MODE_FORMS(Insert, SetMode::Insert)
  KX_MODE_FORMS(Update, SetMode::Update)
  KX_MODE_FORMS(Upsert, SetMode::Upsert)
#undef KX_MODE_FORMS

 private:
  // The JSON with a usable "_id", and that id.
  Result<std::pair<std::string, std::string>> normalizeSetJSON(std::string_view json,
                                                               const SetOptionsPtr& opts) {
    auto [id, found] = extractIDFromJSON(json);
    if (found) {
      if (auto st = checkKeyPart("document id", id); !st) return Fail(st.error());
      return std::pair{std::string(json), id};
    }
    if (tx_->db().failSetOnMissingID() || (opts && opts->Mode() == SetMode::Update)) {
      return Fail(newErr("document must have an `_id` field"));
    }
    id = tx_->db().newID();
    auto edit = platform::jsonpath::SetValue(json, "_id", Any(id));
    if (!edit) return Fail(wrapErr(edit.error(), "failed to add document ID"));
    return std::pair{std::move(edit->json), id};
  }

  // The stripes a write of body under id takes: the document's own, and one
  // per unique value it holds, so that two writers of the same unique value
  // under different ids are serialised (the uniqueness check and the commit
  // then happen under one lock).
  std::vector<std::string> lockIDs(const std::string& id, std::string_view body) {
    std::vector<std::string> out{id};
    auto container = tx_->db().indexes().get(name_);
    if (!container || container->empty()) return out;
    try {
      auto fields = Any::parse(body);
      for (auto& k : container->uniqueLockKeys(fields)) out.push_back(std::move(k));
    } catch (const std::exception&) {
      // Not JSON: the write path reports it.
    }
    return out;
  }

  Result<std::string> writeOne(const Ctx& ctx, const SetOptionsPtr& opts, std::string_view body) {
    Ctx txCtx = contextWithTransaction(ctx, tx_);
    auto r = tx_->db().setJsonInternalWithBatch(txCtx, opts, name_, tx_->stagedBatch(), body);
    if (!r) return Fail(r.error());
    if (!r->existed) tx_->addCounterDelta(name_, 1);
    return r->id;
  }

  // Stages one deletion through the staged view; false when the document is
  // not in the transaction's view.
  Result<bool> deleteWithBatch(const Ctx& ctx, std::string_view id) {
    std::string key = makeDocIdForEngine(name_, id);
    auto raw = tx_->getRaw(key);
    if (!raw) {
      if (raw.error().Is(ErrDocumentNotFound)) return false;
      return Fail(wrapErr(raw.error(), "failed to get document for deletion"));
    }
    auto& batch = tx_->stagedBatch();
    auto container = tx_->db().indexes().get(name_);
    if (container && !container->empty()) {
      auto doc = NewDocumentFromRawBytes(*raw);
      if (!doc) return Fail(wrapErr(doc.error(), "failed to decode document for deletion"));
      if (auto st = container->RemoveDocumentWithBatch(id, (*doc)->Map(), batch); !st) {
        return Fail(wrapErr(st.error(), "failed to remove document from indices"));
      }
    }
    tx_->db().deleteTTLItemsWithBatch(contextWithTransaction(ctx, tx_), key, batch);
    if (auto st = batch.Delete(key); !st) {
      return Fail(wrapErr(st.error(), "failed to delete document"));
    }
    return true;
  }

  Status getManyByIDs(const Ctx& ctx, int64_t skip, int64_t limit,
                      const std::vector<std::string>& all, DatabaseImpl::DocsAndIDs& out) {
    std::vector<std::string> ids = all;
    if (skip > 0) {
      if (skip >= static_cast<int64_t>(ids.size())) return Ok();
      ids.erase(ids.begin(), ids.begin() + skip);
    }
    if (limit > 0 && limit < static_cast<int64_t>(ids.size())) ids.resize(limit);
    for (const auto& id : ids) {
      if (auto st = checkKeyPart("document id", id); !st) return st;
    }
    if (auto st = tx_->acquireDocuments(ctx, name_, ids); !st) return st;
    for (const auto& id : ids) {
      auto d = tx_->getDocument(ctx, name_, id, nullptr);
      if (!d) {
        if (d.error().Is(ErrDocumentNotFound)) continue;
        return Fail(d.error());
      }
      out.docs.push_back(*d);
      out.ids.push_back(id);
    }
    return Ok();
  }

  // Walks [a, b) (descending when a > b) of the staged view into out,
  // locking each document as the walk reaches it.
  Status collectRange(const Ctx& ctx, const std::string& a, const std::string& b, int64_t limit,
                      int64_t& skipLeft, DatabaseImpl::DocsAndIDs& out) {
    return tx_->stagedBatch().Iterate(
        ctx, a, b, [&](std::string_view k, std::string_view v) -> Result<bool> {
          if (limit > 0 && static_cast<int64_t>(out.docs.size()) >= limit) return false;
          std::string id = extractDocumentID(k);
          if (auto st = tx_->acquireDocuments(ctx, name_, {id}); !st) return Fail(st.error());
          auto d = NewDocumentFromRawBytes(v);
          if (!d || (*d)->Expired()) return true;
          if (skipLeft > 0) {
            --skipLeft;
            return true;
          }
          out.docs.push_back(*d);
          out.ids.push_back(std::move(id));
          return true;
        });
  }

  std::shared_ptr<TxContext> tx_;
  std::shared_ptr<CollectionImpl> coll_;
  std::string name_;
};

}  // namespace

Result<std::shared_ptr<TransactionalCollection>> TxContext::Collection(std::string_view name) {
  if (auto st = checkOpen(nullptr); !st) return Fail(st.error());
  auto coll = newCollection(dbHold_, name);
  if (!coll) return Fail(coll.error());
  return std::shared_ptr<TransactionalCollection>(
      std::make_shared<TxCollection>(shared_from_this(), std::move(*coll)));
}

}  // namespace quilla::db
