#include "quilla/engine/engine.h"

#include <rocksdb/cache.h>
#include <rocksdb/file_system.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/background.h"
#include "platform/format.h"
#include "quilla/engine/batch.h"
#include "quilla/engine/mode_fs.h"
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

platform::Error StoreError(const rocksdb::Status& s) { return platform::errors::New(s.ToString()); }

Result<std::shared_ptr<TachyonEngine>> TachyonEngine::New(std::string path,
                                                          std::vector<Option> opts) {
  Options o;
  for (auto& f : opts) {
    if (f) f(o);
  }
  std::shared_ptr<TachyonEngine> e(new TachyonEngine());
  e->path_ = std::move(path);
  if (auto st = e->open(o); !st) return Fail(st.error());
  return e;
}

Status TachyonEngine::open(const Options& o) {
  std::unique_lock lock(mu_);
  log_ = EngineLog(o.Logger);
  cachedValMaxSize_ = o.CachedValMaxSize > 0 ? static_cast<size_t>(o.CachedValMaxSize) : 2048;
  if (o.DocumentCacheSize > 0) valueCache_ = std::make_unique<LRUCache>(o.DocumentCacheSize);
  size_t encEntries = o.EncryptionCacheSize > 0 ? static_cast<size_t>(o.EncryptionCacheSize) : 2000;
  decryptedCache_ = std::make_unique<LRUCache>(encEntries);
  encryptedCache_ = std::make_unique<LRUCache>(encEntries);
  asyncCacheInBatch_ = o.AsyncDocCacheInBatch;
  batchAutoCommit_.store(o.BatchAutoCommit > 0 ? o.BatchAutoCommit : 1000);
  if (!o.EncryptionPassphrase.empty()) {
    encrypted_ = true;
    key_ = kitbag::SecretKeyFromPassphrase(o.EncryptionPassphrase);
  }
  // Synced whether or not SyncWrites asks for it: the engine's writes are
  // durable when they return.
  wopt_.sync = true;
  readOnly_ = o.ReadOnly;

  rocksdb::Options so;
  so.create_if_missing = true;
  storeLogger_ = NewStoreLogger(o.Logger);
  so.info_log = storeLogger_;
  if (o.MemTableSize != 0) so.write_buffer_size = o.MemTableSize;
  if (o.L0StopWritesThreshold > 0) so.level0_stop_writes_trigger = o.L0StopWritesThreshold;
  if (o.L0CompactionThreshold > 0) so.level0_file_num_compaction_trigger = o.L0CompactionThreshold;
  {
    rocksdb::BlockBasedTableOptions t;
    // Without CacheSize the store keeps its own default block cache.
    if (o.CacheSize > 0) t.block_cache = rocksdb::NewLRUCache(static_cast<size_t>(o.CacheSize));
    // Whole-key bloom filters (about 10 bits a key): a point read skips the
    // table files that cannot hold its key, such as the fresh level-0 files,
    // which span every key space (counters, documents, index entries) and
    // so overlap every document key.
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    so.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  }
  // Table blocks are compressed with LZ4: a document read decompresses one
  // block, and LZ4 does that at about twice Snappy's speed (the store's
  // default) for nearly the same size. Each block records its own
  // compression, so stores written with Snappy stay readable and move over
  // as compaction rewrites them.
  so.compression = rocksdb::kLZ4Compression;
  if (o.MaxOpenFiles > 0) so.max_open_files = o.MaxOpenFiles;
  // Table files are read through memory maps: a point read of a document
  // takes its block straight from the page cache instead of a read call
  // that copies it first.
  so.allow_mmap_reads = true;
  if (o.DirMode != 0 || o.FileMode != 0) {
    env_ =
        rocksdb::NewCompositeEnv(NewModeFS(rocksdb::FileSystem::Default(), o.DirMode, o.FileMode));
    so.env = env_.get();
    // The store makes its own folder with the configured mode.
    auto fs = so.env->GetFileSystem();
    auto s = fs->CreateDirIfMissing(path_, rocksdb::IOOptions(), nullptr);
    if (!s.ok()) {
      auto err = StoreError(s);
      log_.Error("open", kOpenTag, err);
      return Fail(err);
    }
  }

  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = o.ReadOnly ? rocksdb::DB::OpenForReadOnly(so, path_, &raw)
                                 : rocksdb::DB::Open(so, path_, &raw);
  if (!s.ok()) {
    auto err = StoreError(s);
    log_.Error("open", kOpenTag, err);
    return Fail(err);
  }
  db_.reset(raw);
  log_.Trace("open", platform::Sprintf("Storage engine opened at %s", path_));
  return Ok();
}

TachyonEngine::~TachyonEngine() {
  stopFills();
  std::unique_lock lock(mu_);
  if (db_) {
    db_->Close();
    db_.reset();
  }
}

std::mutex& TachyonEngine::stripe(std::string_view key) const {
  return stripes_[std::hash<std::string_view>{}(key) % stripes_.size()];
}

Result<std::string> TachyonEngine::seal(std::string_view plain) {
  bool small = plain.size() < cachedValMaxSize_;
  if (small) {
    if (auto hit = encryptedCache_->Get(plain)) return std::move(*hit);
  }
  auto sealed = kitbag::EncryptBytesK(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), key_);
  if (!sealed) return sealed;
  if (small) encryptedCache_->Replace(plain, *sealed);
  return sealed;
}

Result<std::string> TachyonEngine::openSealed(std::string_view sealed) const {
  return kitbag::DecryptBytesK(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size()),
      key_);
}

Status TachyonEngine::Put(const platform::Ctx& ctx, std::string_view key, std::string_view value) {
  std::shared_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  if (ctxDone(ctx)) {
    log_.Error("Put", kCtxTag, ctx->Err());
    return Fail(ctx->Err());
  }
  std::string sealed;
  if (encrypted_) {
    auto r = seal(value);
    if (!r) {
      log_.Error("Put", "encrypt", r.error());
      return Fail(r.error());
    }
    sealed = std::move(*r);
  }
  std::lock_guard order(stripe(key));
  auto s = db_->Put(wopt_, S(key), encrypted_ ? S(sealed) : S(value));
  if (!s.ok()) {
    auto err = StoreError(s);
    log_.Error("Put", "db.Set", err);
    return Fail(err);
  }
  if (valueCache_) {
    if (!encrypted_ && value.size() < cachedValMaxSize_) {
      valueCache_->Replace(key, value);
    } else {
      valueCache_->Invalidate(key);
    }
  }
  if (encrypted_) decryptedCache_->Invalidate(key);
  return Ok();
}

Result<std::string> TachyonEngine::fromStore(std::string_view key, rocksdb::PinnableSlice& read,
                                             LRUCache* cache, uint64_t gen) {
  const std::string_view stored(read.data(), read.size());
  std::string value;
  if (encrypted_) {
    auto plain = openSealed(stored);
    if (!plain) return plain;
    value = std::move(*plain);
  } else if (std::string* self = read.GetSelf(); !read.IsPinned() && self &&
                                                 self->data() == stored.data() &&
                                                 self->size() == stored.size()) {
    // The store copied the value out (it is not pinned in its cache): take
    // the bytes over rather than copying them again.
    value = std::move(*self);
  } else {
    value.assign(stored);
  }
  if (auto* hook = fillHook_.load(std::memory_order_relaxed)) (*hook)();
  if (cache && value.size() < cachedValMaxSize_) cache->AddIfGeneration(key, value, gen);
  return value;
}

Result<std::string> TachyonEngine::getLocked(std::string_view key) {
  LRUCache* cache = encrypted_ ? decryptedCache_.get() : valueCache_.get();
  uint64_t gen = 0;
  if (cache) {
    if (auto hit = cache->GetOrGeneration(key, &gen)) return std::move(*hit);
  }
  rocksdb::PinnableSlice ps;
  auto s = db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), S(key), &ps);
  if (s.IsNotFound()) return Fail(ErrDocumentNotFound);
  if (!s.ok()) return Fail(StoreError(s));
  return fromStore(key, ps, cache, gen);
}

void TachyonEngine::noteReadFailure(std::string_view fn, const platform::Error& err) {
  // Store failures are returned as they are; failures to open are logged.
  if (encrypted_ &&
      (err.Is(kitbag::ErrMessageAuthFailed) || err.Is(kitbag::ErrMalformedCiphertext))) {
    log_.Error(fn, "decrypt", err);
  }
}

Result<std::string> TachyonEngine::Get(const platform::Ctx& ctx, std::string_view key) {
  std::shared_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  if (ctxDone(ctx)) {
    log_.Error("Get", kCtxTag, ctx->Err());
    return Fail(ctx->Err());
  }
  auto r = getLocked(key);
  if (!r) noteReadFailure("Get", r.error());
  return r;
}

Result<std::vector<Result<std::string>>> TachyonEngine::MultiGet(
    const platform::Ctx& ctx, const std::vector<std::string>& keys) {
  std::shared_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  if (ctxDone(ctx)) {
    log_.Error("MultiGet", kCtxTag, ctx->Err());
    return Fail(ctx->Err());
  }
  std::vector<Result<std::string>> out(keys.size());
  LRUCache* cache = encrypted_ ? decryptedCache_.get() : valueCache_.get();
  std::vector<size_t> misses;
  std::vector<uint64_t> gens;
  std::vector<rocksdb::Slice> slices;
  misses.reserve(keys.size());
  gens.reserve(keys.size());
  slices.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    uint64_t gen = 0;
    if (cache) {
      if (auto hit = cache->GetOrGeneration(keys[i], &gen)) {
        out[i] = std::move(*hit);
        continue;
      }
    }
    misses.push_back(i);
    gens.push_back(gen);
    slices.push_back(S(keys[i]));
  }
  if (misses.empty()) return out;
  std::vector<rocksdb::PinnableSlice> values(misses.size());
  std::vector<rocksdb::Status> statuses(misses.size());
  // A batch read serves scans: its blocks do not displace what the store's
  // block cache holds (index blocks, rows read one by one); the values still
  // enter the value cache below.
  rocksdb::ReadOptions ro;
  ro.fill_cache = false;
  db_->MultiGet(ro, db_->DefaultColumnFamily(), misses.size(), slices.data(), values.data(),
                statuses.data());
  for (size_t j = 0; j < misses.size(); ++j) {
    const size_t i = misses[j];
    if (statuses[j].IsNotFound()) {
      out[i] = Fail(ErrDocumentNotFound);
    } else if (!statuses[j].ok()) {
      out[i] = Fail(StoreError(statuses[j]));
    } else {
      out[i] = fromStore(keys[i], values[j], cache, gens[j]);
      if (!out[i]) noteReadFailure("MultiGet", out[i].error());
    }
    values[j].Reset();
  }
  return out;
}

Status TachyonEngine::Delete(const platform::Ctx& ctx, std::string_view key) {
  std::shared_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  if (ctxDone(ctx)) {
    log_.Error("Delete", kCtxTag, ctx->Err());
    return Fail(ctx->Err());
  }
  std::lock_guard order(stripe(key));
  auto s = db_->Delete(wopt_, S(key));
  if (!s.ok() && !s.IsNotFound()) {
    auto err = StoreError(s);
    log_.Error("Delete", "db.Delete", err);
    return Fail(err);
  }
  if (valueCache_) valueCache_->Invalidate(key);
  if (encrypted_) decryptedCache_->Invalidate(key);
  return Ok();
}

Result<bool> TachyonEngine::Exists(const platform::Ctx& ctx, std::string_view key) {
  std::shared_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  if (ctxDone(ctx)) {
    log_.Error("Exists", kCtxTag, ctx->Err());
    return Fail(ctx->Err());
  }
  if (!encrypted_ && valueCache_ && valueCache_->Contains(key)) return true;
  if (encrypted_ && decryptedCache_->Contains(key)) return true;
  rocksdb::PinnableSlice ps;
  auto s = db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), S(key), &ps);
  if (s.IsNotFound()) return false;
  if (!s.ok()) {
    auto err = StoreError(s);
    log_.Error("Exists", "db.Get", err);
    return Fail(err);
  }
  return true;
}

Result<int64_t> TachyonEngine::DeleteRange(const platform::Ctx& ctx, std::string_view start,
                                           std::string_view end) {
  std::unique_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  if (ctxDone(ctx)) {
    log_.Error("DeleteRange", kCtxTag, ctx->Err());
    return Fail(ctx->Err());
  }
  if (start == end && !start.empty()) return int64_t{0};
  std::string lo(start), hi(end);
  rocksdb::Slice los, his;
  auto ro = BoundedReadOptions(lo, hi, los, his);
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
  int64_t count = 0;
  rocksdb::WriteBatch wb;
  std::vector<std::string> keys;
  keys.reserve(100);
  const size_t chunk = static_cast<size_t>(std::max(1, batchAutoCommit_.load()));
  auto dropKeys = [&] {
    for (const auto& k : keys) {
      if (valueCache_) valueCache_->Invalidate(k);
      if (encrypted_) decryptedCache_->Invalidate(k);
    }
  };
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (ctxDone(ctx)) return Fail(ctx->Err());
    auto s = wb.Delete(it->key());
    if (!s.ok()) {
      auto err = StoreError(s);
      log_.Error("DeleteRange", "batch.Delete", err);
      return Fail(err);
    }
    keys.emplace_back(it->key().ToString());
    ++count;
    if (keys.size() >= chunk) {
      if (ctxDone(ctx)) {
        log_.Error("DeleteRange", kCtxTag, ctx->Err());
        return Fail(ctx->Err());
      }
      s = db_->Write(wopt_, &wb);
      if (!s.ok()) {
        auto err = StoreError(s);
        log_.Error("DeleteRange", "batch.Commit", err);
        return Fail(err);
      }
      dropKeys();
      wb.Clear();
      keys.clear();
    }
  }
  if (!it->status().ok()) {
    auto err = StoreError(it->status());
    log_.Error("DeleteRange", "iter.Error", err);
    return Fail(err);
  }
  if (ctxDone(ctx)) {
    log_.Error("DeleteRange", kCtxTag, ctx->Err());
    return Fail(ctx->Err());
  }
  if (!keys.empty()) {
    auto s = db_->Write(wopt_, &wb);
    if (!s.ok()) {
      auto err = StoreError(s);
      log_.Error("DeleteRange", "batch.Commit", err);
      return Fail(err);
    }
    dropKeys();
  }
  return count;
}

Status TachyonEngine::walk(const platform::Ctx& ctx, std::string_view fn, std::string_view lower,
                           std::string_view upper, bool reverse, bool values, const KVCallback& kv,
                           const KeyCallback& keyOnly) {
  std::shared_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  if (ctxDone(ctx)) {
    log_.Error(fn, kCtxTag, ctx->Err());
    return Fail(ctx->Err());
  }
  std::string lo(lower), hi(upper);
  rocksdb::Slice los, his;
  auto ro = BoundedReadOptions(lo, hi, los, his);
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
  if (reverse) {
    it->SeekToLast();
  } else {
    it->SeekToFirst();
  }
  uint64_t n = 0;
  for (; it->Valid(); reverse ? it->Prev() : it->Next()) {
    if (++n % 100 == 0 && ctxDone(ctx)) {
      log_.Error(fn, kCtxTag, ctx->Err());
      return Fail(ctx->Err());
    }
    std::string_view key(it->key().data(), it->key().size());
    Result<bool> goOn;
    if (values) {
      std::string_view value(it->value().data(), it->value().size());
      std::string plain;
      if (encrypted_) {
        auto r = openSealed(value);
        if (!r) {
          log_.Error(fn, "decrypt", r.error());
          return Fail(r.error());
        }
        plain = std::move(*r);
        value = plain;
      }
      goOn = kv(key, value);
    } else {
      goOn = keyOnly(key);
    }
    if (!goOn) {
      log_.Error(fn, "callback", goOn.error());
      return Fail(goOn.error());
    }
    if (!*goOn) return Ok();
  }
  if (!it->status().ok()) {
    auto err = StoreError(it->status());
    log_.Error(fn, "iter.Error", err);
    return Fail(err);
  }
  return Ok();
}

Status TachyonEngine::Iterate(const platform::Ctx& ctx, std::string_view start,
                              std::string_view end, const KVCallback& fn) {
  return walk(ctx, "Iterate", start, end, false, true, fn, nullptr);
}

Status TachyonEngine::IterateReverse(const platform::Ctx& ctx, std::string_view start,
                                     std::string_view end, const KVCallback& fn) {
  return walk(ctx, "IterateReverse", end, start, true, true, fn, nullptr);
}

Status TachyonEngine::IterateKeys(const platform::Ctx& ctx, std::string_view start,
                                  std::string_view end, bool reverse, const KeyCallback& fn) {
  if (reverse) return walk(ctx, "IterateKeys", end, start, true, false, nullptr, fn);
  return walk(ctx, "IterateKeys", start, end, false, false, nullptr, fn);
}

Result<std::unique_ptr<StoreSnapshot>> TachyonEngine::Snapshot() {
  std::shared_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  return NewRawSnapshot(db_.get());
}

Result<std::unique_ptr<StoreIterator>> TachyonEngine::GetRawStoreIterator(std::string_view lower,
                                                                          std::string_view upper) {
  std::shared_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  auto it = NewRawIterator(db_.get(), nullptr, lower, upper);
  if (auto err = it->Err()) {
    log_.Error("GetRawStoreIterator", "db.NewIter", err);
    return Fail(err);
  }
  return it;
}

Status TachyonEngine::Compact() {
  std::shared_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  rocksdb::CompactRangeOptions co;
  co.exclusive_manual_compaction = false;
  std::string lo, hi("\xff");
  rocksdb::Slice los(lo), his(hi);
  auto s = db_->CompactRange(co, &los, &his);
  if (!s.ok()) return Fail(StoreError(s));
  return Ok();
}

Result<EngineStats> TachyonEngine::Stats() {
  std::shared_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  EngineStats st;
  // Everything the store keeps on disk: logs, tables of every level,
  // obsolete files not yet removed, manifests and options.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) {
      auto sz = it->file_size(fec);
      if (!fec) st.DiskSize += static_cast<int64_t>(sz);
    }
  }
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  if (!it->status().ok()) {
    auto err = StoreError(it->status());
    log_.Error("Stats", "db.NewIter", err);
    return Fail(err);
  }
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++st.DocumentCount;
  if (!it->status().ok()) {
    auto err = StoreError(it->status());
    log_.Error("Stats", "iter.Error", err);
    return Fail(err);
  }
  uint64_t running = 0;
  db_->GetIntProperty("rocksdb.num-running-compactions", &running);
  st.CompactionStatus = running > 0 ? "in progress" : "idle";
  return st;
}

Status TachyonEngine::Close() {
  stopFills();
  std::unique_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  if (!readOnly_) {
    rocksdb::FlushOptions fo;
    fo.wait = true;
    auto s = db_->Flush(fo);
    if (!s.ok()) {
      auto err = StoreError(s);
      log_.Error("Close", "db.Flush", err);
      return Fail(err);
    }
  }
  auto s = db_->Close();
  if (!s.ok()) {
    auto err = StoreError(s);
    log_.Error("Close", "db.Close", err);
    return Fail(err);
  }
  db_.reset();
  if (valueCache_) valueCache_->Purge();
  decryptedCache_->Purge();
  encryptedCache_->Purge();
  log_.Trace("Close", "Storage engine closed");
  return Ok();
}

Result<std::unique_ptr<::quilla::EngineBatch>> TachyonEngine::EngineBatch(int autoCommitThreshold) {
  std::shared_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  return std::unique_ptr<::quilla::EngineBatch>(
      new TachyonBatchWriter(shared_from_this(), autoCommitThreshold));
}

Status TachyonEngine::applyBatch(rocksdb::WriteBatch* wb, const KeySet& written,
                                 const KeySet& deleted, const PlainMap& plainVals) {
  // Hold the write stripes of every key touched, in ascending order, so that
  // no single-key write of the same keys interleaves between the store write
  // and the cache change.
  std::vector<size_t> idx;
  idx.reserve(written.size() + deleted.size());
  auto add = [&](const std::string& k) {
    idx.push_back(std::hash<std::string_view>{}(k) % stripes_.size());
  };
  for (const auto& k : written) add(k);
  for (const auto& k : deleted) add(k);
  std::sort(idx.begin(), idx.end());
  idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
  std::vector<std::unique_lock<std::mutex>> held;
  held.reserve(idx.size());
  for (size_t i : idx) held.emplace_back(stripes_[i]);

  auto s = db_->Write(wopt_, wb);
  if (!s.ok()) return Fail(StoreError(s));

  for (const auto* set : {&written, &deleted}) {
    for (const auto& k : *set) {
      if (valueCache_) valueCache_->Invalidate(k);
      if (encrypted_) decryptedCache_->Invalidate(k);
    }
  }
  std::vector<Fill> fills;
  if (encrypted_) {
    for (const auto& [k, plain] : plainVals) {
      if (plain.size() < cachedValMaxSize_ && !deleted.count(k)) {
        fills.push_back({k, decryptedCache_->Generation(k), plain});
      }
    }
  } else if (valueCache_) {
    for (const auto& k : written) {
      if (!deleted.count(k)) fills.push_back({k, valueCache_->Generation(k), {}});
    }
  }
  held.clear();
  if (fills.empty()) return Ok();
  if (asyncCacheInBatch_) {
    queueFills(std::move(fills));
  } else {
    runFills(fills, true);
  }
  return Ok();
}

void TachyonEngine::queueFills(std::vector<Fill> fills) {
  std::lock_guard g(fillMu_);
  if (fillStop_) return;  // closing: the caches simply stay cold
  fillQueue_.push_back(std::move(fills));
  if (!fillThread_.joinable()) {
    fillThread_ = std::jthread([this] { fillLoop(); });
  } else {
    fillCv_.notify_one();
  }
}

void TachyonEngine::fillLoop() {
  std::unique_lock g(fillMu_);
  for (;;) {
    fillCv_.wait(g, [&] { return fillStop_ || !fillQueue_.empty(); });
    if (fillQueue_.empty()) return;  // stopping, nothing left
    std::vector<Fill> fills = std::move(fillQueue_.front());
    fillQueue_.pop_front();
    g.unlock();
    platform::RunGuarded("quilla engine cache upkeep", [&] { runFills(fills, false); });
    g.lock();
  }
}

void TachyonEngine::stopFills() {
  std::jthread t;
  {
    std::lock_guard g(fillMu_);
    fillStop_ = true;
    t = std::move(fillThread_);
  }
  fillCv_.notify_all();
  if (t.joinable()) t.join();
}

void TachyonEngine::runFills(const std::vector<Fill>& fills, bool lockHeld) {
  if (encrypted_) {
    for (const auto& f : fills) decryptedCache_->AddIfGeneration(f.key, f.plain, f.gen);
    return;
  }
  std::shared_lock<EngineLock> lock;
  if (!lockHeld) {
    lock = std::shared_lock(mu_);
    if (!db_) return;
  }
  for (const auto& f : fills) {
    rocksdb::PinnableSlice ps;
    auto s = db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), S(f.key), &ps);
    if (s.ok() && ps.size() < cachedValMaxSize_) {
      valueCache_->AddIfGeneration(f.key, std::string_view(ps.data(), ps.size()), f.gen);
    }
  }
}

}  // namespace quilla::engine
