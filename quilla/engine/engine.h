// TachyonEngine: the key-value engine under one open database. Byte values
// under text keys in an embedded LSM store (RocksDB) in the database folder,
// with least-recently-used caches of small values, optional AES-256-GCM
// sealing of every value (keys stay plain), permission modes for the store's
// files, batch writers that read their own writes, and the raw backup stream.
//
// Every write and batch commit is synced before it returns. Every operation
// on a closed engine fails with ErrEngineClosed. A cancelled ctx makes an
// operation return the context's error with nothing done.
//
// Thread-safety: safe for concurrent use. The engine's read/write lock is
// held exclusively by Close, DeleteRange and Restore and shared by everything
// else, for the whole walk in walks: a walk's callback may call the engine's
// shared operations again (a waiting exclusive operation does not block
// them). Snapshots, raw iterators and batch writers outlive the lock; their
// holders close them before closing the engine.
//
// Raw backup stream (little-endian 32-bit lengths):
//   flag (1 byte: 0 plain values, 1 sealed values)
//   then per key, ascending: key length, key, value length, stored value.
// No count, end marker or checksum; an empty engine's stream is the flag.
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/env.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kitbag/keyring.h"
#include "quilla/engine/engine_lock.h"
#include "quilla/engine/log.h"
#include "quilla/engine/lru_cache.h"
#include "quilla/engine/options.h"
#include "quilla/kv_engine.h"

namespace quilla::engine {

class TachyonBatchWriter;

class TachyonEngine final : public Engine,
                            public EngineKeyIterator,
                            public EngineMultiGetter,
                            public std::enable_shared_from_this<TachyonEngine> {
 public:
  // Opens (creating when missing) the store in path.
  static platform::Result<std::shared_ptr<TachyonEngine>> New(std::string path,
                                                              std::vector<Option> opts = {});
  template <class... O>
  static platform::Result<std::shared_ptr<TachyonEngine>> Open(std::string path, O&&... opts) {
    return New(std::move(path), std::vector<Option>{std::forward<O>(opts)...});
  }

  ~TachyonEngine() override;
  TachyonEngine(const TachyonEngine&) = delete;
  TachyonEngine& operator=(const TachyonEngine&) = delete;

  platform::Status Backup(const platform::Ctx& ctx, Writer& w) override;
  platform::Status Close() override;
  platform::Status Compact() override;
  platform::Status Delete(const platform::Ctx& ctx, std::string_view key) override;
  platform::Result<int64_t> DeleteRange(const platform::Ctx& ctx, std::string_view start,
                                        std::string_view end) override;
  platform::Result<std::unique_ptr<::quilla::EngineBatch>> EngineBatch(
      int autoCommitThreshold) override;
  platform::Result<bool> Exists(const platform::Ctx& ctx, std::string_view key) override;
  platform::Result<std::string> Get(const platform::Ctx& ctx, std::string_view key) override;
  // Reads the keys with one store call, each through the caches as Get
  // does (hits served from memory, misses entered after the read); the
  // blocks it reads are not kept in the store's block cache.
  platform::Result<std::vector<platform::Result<std::string>>> MultiGet(
      const platform::Ctx& ctx, const std::vector<std::string>& keys) override;
  platform::Result<std::unique_ptr<StoreIterator>> GetRawStoreIterator(
      std::string_view lower, std::string_view upper) override;
  platform::Status Iterate(const platform::Ctx& ctx, std::string_view start, std::string_view end,
                           const KVCallback& fn) override;
  platform::Status IterateReverse(const platform::Ctx& ctx, std::string_view start,
                                  std::string_view end, const KVCallback& fn) override;
  platform::Status IterateKeys(const platform::Ctx& ctx, std::string_view start,
                               std::string_view end, bool reverse, const KeyCallback& fn) override;
  platform::Status Put(const platform::Ctx& ctx, std::string_view key,
                       std::string_view value) override;
  // Validates the whole stream (structure, flag and, for an encrypted
  // engine, that every value opens under this engine's key) before anything
  // is cleared; then replaces all content with it.
  platform::Status Restore(const platform::Ctx& ctx, Reader& r) override;
  platform::Result<std::unique_ptr<StoreSnapshot>> Snapshot() override;
  platform::Result<EngineStats> Stats() override;

  bool Encrypted() const { return encrypted_; }
  const std::string& Path() const { return path_; }
  // Entries in the plain value cache and the decrypted-value cache (for
  // tests and statistics).
  size_t ValueCacheLen() const { return valueCache_ ? valueCache_->Len() : 0; }
  size_t DecryptedCacheLen() const { return decryptedCache_->Len(); }
  // Tests only: runs between a cache-missing read of the store and the
  // filling of the cache. The hook must outlive its installation.
  void SetGetFillHookForTest(std::function<void()>* hook) { fillHook_.store(hook); }
  // Tests only: whether an exclusive operation (Close, DeleteRange, Restore)
  // holds the engine's lock or waits for it.
  bool ExclusivePendingForTest() const { return mu_.ExclusivePending(); }

 private:
  friend class TachyonBatchWriter;
  using KeySet = std::unordered_set<std::string>;
  using PlainMap = std::unordered_map<std::string, std::string>;

  TachyonEngine() = default;
  platform::Status open(const Options& o);

  // Under the shared lock with db_ open.
  platform::Result<std::string> seal(std::string_view plain);
  platform::Result<std::string> openSealed(std::string_view sealed) const;
  // The value through the caches (no ctx check, no log line).
  platform::Result<std::string> getLocked(std::string_view key);
  // The value of a store read of key (stored bytes, opened when sealed),
  // entered into cache when small and the key's generation is still gen.
  // Bytes the read holds in a buffer of its own are moved out of it.
  platform::Result<std::string> fromStore(std::string_view key, rocksdb::PinnableSlice& read,
                                          LRUCache* cache, uint64_t gen);
  // Logs a failure to open a sealed value (store failures are not logged).
  void noteReadFailure(std::string_view fn, const platform::Error& err);
  // Applies a batch with the write mode and keeps the caches in step with it.
  platform::Status applyBatch(rocksdb::WriteBatch* wb, const KeySet& written, const KeySet& deleted,
                              const PlainMap& plainVals);
  struct Fill {
    std::string key;
    uint64_t gen;
    std::string plain;  // encrypted engines: the value to enter
  };
  void runFills(const std::vector<Fill>& fills, bool lockHeld);
  // Hands fills to the engine's upkeep thread (started on first use).
  void queueFills(std::vector<Fill> fills);
  void fillLoop();
  // Stops the upkeep thread after the fills already queued; idempotent.
  void stopFills();
  platform::Status walk(const platform::Ctx& ctx, std::string_view fn, std::string_view lower,
                        std::string_view upper, bool reverse, bool values, const KVCallback& kv,
                        const KeyCallback& keyOnly);
  std::mutex& stripe(std::string_view key) const;
  static bool ctxDone(const platform::Ctx& ctx) { return ctx && ctx->Err(); }

  EngineLog log_{nullptr};
  bool encrypted_ = false;
  std::string path_;
  std::unique_ptr<rocksdb::Env> env_;
  std::shared_ptr<rocksdb::Logger> storeLogger_;
  std::unique_ptr<rocksdb::DB> db_;
  bool readOnly_ = false;
  kitbag::SecretKey key_{};
  rocksdb::WriteOptions wopt_;
  mutable EngineLock mu_;
  std::atomic<int32_t> batchAutoCommit_{1000};
  std::unique_ptr<LRUCache> valueCache_;
  std::unique_ptr<LRUCache> decryptedCache_;
  std::unique_ptr<LRUCache> encryptedCache_;
  bool asyncCacheInBatch_ = false;
  size_t cachedValMaxSize_ = 2048;
  // Orders each key's store write with its cache update.
  mutable std::array<std::mutex, 1024> stripes_;
  std::atomic<std::function<void()>*> fillHook_{nullptr};
  // Background cache upkeep after batches (AsyncDocCacheInBatch): one
  // thread the engine owns and joins before its store closes. It reaches
  // the engine through `this` only and never holds the engine.
  std::mutex fillMu_;
  std::condition_variable fillCv_;
  std::deque<std::vector<Fill>> fillQueue_;
  bool fillStop_ = false;
  std::jthread fillThread_;
};

// A store failure as an error value, its text unchanged.
platform::Error StoreError(const rocksdb::Status& s);

}  // namespace quilla::engine
