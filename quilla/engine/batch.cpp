#include "quilla/engine/batch.h"

#include "quilla/engine/engine.h"
#include "quilla/engine/store_iter.h"
#include "quilla/errors.h"

namespace quilla::engine {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {
rocksdb::Slice S(std::string_view v) { return rocksdb::Slice(v.data(), v.size()); }
}  // namespace

TachyonBatchWriter::TachyonBatchWriter(std::shared_ptr<TachyonEngine> engine,
                                       int autoCommitThreshold)
    : engine_(std::move(engine)), autoCommitThreshold_(autoCommitThreshold) {
  freshBatch();
}

TachyonBatchWriter::~TachyonBatchWriter() = default;

void TachyonBatchWriter::freshBatch() {
  batch_ = std::make_unique<rocksdb::WriteBatchWithIndex>(rocksdb::BytewiseComparator(), 0, true);
  deletedKeys_.clear();
  addedKeys_.clear();
  originalVals_.clear();
}

void TachyonBatchWriter::finish() {
  batch_.reset();
  deletedKeys_.clear();
  addedKeys_.clear();
  originalVals_.clear();
}

Status TachyonBatchWriter::check(std::string_view fn) {
  if (err_) {
    engine_->log_.Error(fn, "batch.error", err_);
    return Fail(err_);
  }
  if (!batch_ || !engine_) return Fail(ErrEngineClosed);
  return Ok();
}

Status TachyonBatchWriter::checkCtx(std::string_view fn, const platform::Ctx& ctx) {
  if (ctx && ctx->Err()) {
    engine_->log_.Error(fn, kCtxTag, ctx->Err());
    return Fail(ctx->Err());
  }
  return Ok();
}

Status TachyonBatchWriter::Put(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  if (auto st = check("bw.Put"); !st) return st;
  std::shared_lock elock(engine_->mu_);
  if (!engine_->db_) return Fail(ErrEngineClosed);
  std::string sealed;
  if (engine_->encrypted_) {
    auto r = engine_->seal(value);
    if (!r) {
      engine_->log_.Error("bw.Put", "encrypt", r.error());
      return Fail(r.error());
    }
    sealed = std::move(*r);
  }
  auto s = batch_->Put(S(key), engine_->encrypted_ ? S(sealed) : S(value));
  if (!s.ok()) {
    auto err = StoreError(s);
    engine_->log_.Error("bw.Put", "batch.Set", err);
    return Fail(err);
  }
  std::string k(key);
  if (engine_->encrypted_) originalVals_[k] = std::string(value);
  deletedKeys_.erase(k);
  addedKeys_.insert(std::move(k));
  elock.unlock();
  return autoCommit("bw.Put");
}

Status TachyonBatchWriter::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto st = check("bw.Delete"); !st) return st;
  auto s = batch_->Delete(S(key));
  if (!s.ok()) {
    auto err = StoreError(s);
    engine_->log_.Error("bw.Delete", "batch.Delete", err);
    return Fail(err);
  }
  std::string k(key);
  originalVals_.erase(k);
  // A key written and then deleted in the same batch is only deleted now;
  // the cache upkeep treats it as such.
  addedKeys_.erase(k);
  deletedKeys_.insert(std::move(k));
  return autoCommit("bw.Delete");
}

Status TachyonBatchWriter::autoCommit(std::string_view fn) {
  if (autoCommitThreshold_ <= 0) return Ok();
  if (batch_->GetWriteBatch()->Count() < static_cast<uint32_t>(autoCommitThreshold_)) return Ok();
  std::shared_lock elock(engine_->mu_);
  if (!engine_->db_) return Fail(ErrEngineClosed);
  auto st = engine_->applyBatch(batch_->GetWriteBatch(), addedKeys_, deletedKeys_, originalVals_);
  if (!st) {
    engine_->log_.Error(fn, "batch.Commit", st.error());
    err_ = st.error();
    return st;
  }
  freshBatch();
  return Ok();
}

Result<std::string> TachyonBatchWriter::Get(const platform::Ctx& ctx, std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto st = check("bw.Get"); !st) return Fail(st.error());
  if (auto st = checkCtx("bw.Get", ctx); !st) return Fail(st.error());
  std::string k(key);
  if (deletedKeys_.count(k)) return Fail(ErrDocumentNotFound);
  std::shared_lock elock(engine_->mu_);
  if (!engine_->db_) return Fail(ErrEngineClosed);
  if (engine_->encrypted_) {
    // A pending write: its plain value is kept beside the sealed one.
    if (auto it = originalVals_.find(k); it != originalVals_.end()) return it->second;
  } else {
    std::string v;
    auto s = batch_->GetFromBatch(rocksdb::DBOptions(), S(key), &v);
    if (s.ok()) return v;
    if (!s.IsNotFound()) {
      auto err = StoreError(s);
      engine_->log_.Error("bw.Get", "batch.Get", err);
      return Fail(err);
    }
  }
  auto r = engine_->getLocked(key);
  if (!r && !r.error().Is(ErrDocumentNotFound)) {
    bool sealErr =
        r.error().Is(kitbag::ErrMessageAuthFailed) || r.error().Is(kitbag::ErrMalformedCiphertext);
    engine_->log_.Error("bw.Get", sealErr ? "decrypt" : "db.Get", r.error());
  }
  return r;
}

Result<bool> TachyonBatchWriter::Exists(const platform::Ctx& ctx, std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto st = check("bw.Exists"); !st) return Fail(st.error());
  if (auto st = checkCtx("bw.Exists", ctx); !st) return Fail(st.error());
  std::string k(key);
  if (deletedKeys_.count(k)) return false;
  if (addedKeys_.count(k)) return true;
  std::shared_lock elock(engine_->mu_);
  if (!engine_->db_) return Fail(ErrEngineClosed);
  rocksdb::PinnableSlice ps;
  auto s =
      engine_->db_->Get(rocksdb::ReadOptions(), engine_->db_->DefaultColumnFamily(), S(key), &ps);
  if (s.IsNotFound()) return false;
  if (!s.ok()) {
    auto err = StoreError(s);
    engine_->log_.Error("bw.Exists", "db.ExistingValue", err);
    return Fail(err);
  }
  return true;
}

Status TachyonBatchWriter::Iterate(const platform::Ctx& ctx, std::string_view start,
                                   std::string_view end, const KVCallback& fn) {
  std::lock_guard lock(mu_);
  if (auto st = check("bw.Iterate"); !st) return st;
  if (auto st = checkCtx("bw.Iterate", ctx); !st) return st;
  std::shared_lock elock(engine_->mu_);
  if (!engine_->db_) return Fail(ErrEngineClosed);
  std::string lo(start), hi(end);
  rocksdb::Slice los, his;
  auto ro = BoundedReadOptions(lo, hi, los, his);
  std::unique_ptr<rocksdb::Iterator> it(batch_->NewIteratorWithBase(
      engine_->db_->DefaultColumnFamily(), engine_->db_->NewIterator(ro), &ro));
  if (!it->status().ok()) {
    auto err = StoreError(it->status());
    engine_->log_.Error("bw.Iterate", "batch.NewIter", err);
    return Fail(err);
  }
  if (lo.empty()) {
    it->SeekToFirst();
  } else {
    it->Seek(S(lo));
  }
  std::string scratch;
  scratch.reserve(1024);
  uint64_t n = 0;
  for (; it->Valid(); it->Next()) {
    std::string_view key(it->key().data(), it->key().size());
    // Pending writes are not bounded by the store's read options: stop here.
    if (!hi.empty() && key >= hi) break;
    if (++n % 100 == 0 && ctx && ctx->Err()) {
      engine_->log_.Error("bw.Iterate", kCtxTag, ctx->Err());
      return Fail(ctx->Err());
    }
    if (deletedKeys_.count(std::string(key))) continue;
    std::string_view raw(it->value().data(), it->value().size());
    if (engine_->encrypted_) {
      auto r = engine_->openSealed(raw);
      if (!r) {
        engine_->log_.Error("bw.Iterate", "decrypt", r.error());
        return Fail(r.error());
      }
      scratch = std::move(*r);
    } else {
      scratch.assign(raw);
    }
    auto goOn = fn(key, scratch);
    if (!goOn) {
      engine_->log_.Error("bw.Iterate", "callback", goOn.error());
      return Fail(goOn.error());
    }
    if (!*goOn) return Ok();
  }
  if (!it->status().ok()) {
    auto err = StoreError(it->status());
    engine_->log_.Error("bw.Iterate", "iter.Error", err);
    return Fail(err);
  }
  return Ok();
}

Status TachyonBatchWriter::Commit(const platform::Ctx& ctx) {
  std::lock_guard lock(mu_);
  if (auto st = check("bw.Commit"); !st) return st;
  if (auto st = checkCtx("bw.Commit", ctx); !st) return st;
  if (batch_->GetWriteBatch()->Count() == 0) {
    finish();
    return Ok();
  }
  std::shared_lock elock(engine_->mu_);
  if (!engine_->db_) {
    finish();
    return Fail(ErrEngineClosed);
  }
  auto st = engine_->applyBatch(batch_->GetWriteBatch(), addedKeys_, deletedKeys_, originalVals_);
  finish();
  if (!st) {
    engine_->log_.Error("bw.Commit", "batch.Commit", st.error());
    return st;
  }
  return Ok();
}

Status TachyonBatchWriter::Rollback() {
  std::lock_guard lock(mu_);
  if (!batch_) return Ok();
  finish();
  if (autoCommitThreshold_ > 0 && engine_) {
    std::shared_lock elock(engine_->mu_);
    if (engine_->db_) freshBatch();
  }
  return Ok();
}

}  // namespace quilla::engine
