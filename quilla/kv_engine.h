// The key-value engine under a database and the handles it gives out:
// byte values under text keys, raw iterators, snapshots and batches. Values
// are raw: sealed when the engine encrypts.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/io.h"
#include "quilla/records.h"

namespace quilla {

class EngineBatch;

// Walk callbacks: return whether to go on, or an error that ends the walk.
// The key and value views are valid only until the callback returns; copy
// what you keep.
using KVCallback =
    std::function<platform::Result<bool>(std::string_view key, std::string_view value)>;
using KeyCallback = std::function<platform::Result<bool>(std::string_view key)>;

// A raw iterator over [lower, upper) of the store, not yet positioned. Each
// positioning call returns whether the iterator now stands on a key.
class StoreIterator {
 public:
  virtual ~StoreIterator() = default;
  virtual bool First() = 0;
  virtual bool Last() = 0;
  virtual bool Next() = 0;
  virtual bool Prev() = 0;
  // The first key at or after key.
  virtual bool SeekGE(std::string_view key) = 0;
  // The last key strictly before key.
  virtual bool SeekLT(std::string_view key) = 0;
  virtual bool Valid() const = 0;
  // Views valid until the iterator moves or closes.
  virtual std::string_view Key() const = 0;
  virtual std::string_view Value() const = 0;
  // The iterator's error, if any.
  virtual platform::Error Err() const = 0;
  // Releases the iterator; idempotent.
  virtual platform::Status Close() = 0;
};

// A point-in-time view of the store; the holder closes it before the engine.
class StoreSnapshot {
 public:
  virtual ~StoreSnapshot() = default;
  // The raw value; ErrDocumentNotFound when absent.
  virtual platform::Result<std::string> Get(std::string_view key) = 0;
  // A raw iterator over [lower, upper) of the snapshot (empty: unbounded).
  virtual platform::Result<std::unique_ptr<StoreIterator>> NewIter(std::string_view lower,
                                                                   std::string_view upper) = 0;
  // Idempotent.
  virtual platform::Status Close() = 0;
};

// ---------------------------------------------------------------------------
// Engine: byte values under text keys.

class Engine {
 public:
  virtual ~Engine() = default;
  // Writes the raw backup stream.
  virtual platform::Status Backup(const platform::Ctx& ctx, Writer& w) = 0;
  // Flushes and closes the store; a second Close gives ErrEngineClosed.
  virtual platform::Status Close() = 0;
  // Compacts the whole key range.
  virtual platform::Status Compact() = 0;
  virtual platform::Status Delete(const platform::Ctx& ctx, std::string_view key) = 0;
  // Deletes the keys of [start, end) in chunks; the number deleted.
  virtual platform::Result<int64_t> DeleteRange(const platform::Ctx& ctx, std::string_view start,
                                                std::string_view end) = 0;
  // A new batch writer; autoCommitThreshold > 0 applies it every so many
  // operations.
  virtual platform::Result<std::unique_ptr<::quilla::EngineBatch>> EngineBatch(
      int autoCommitThreshold) = 0;
  virtual platform::Result<bool> Exists(const platform::Ctx& ctx, std::string_view key) = 0;
  // The value; ErrDocumentNotFound when absent.
  virtual platform::Result<std::string> Get(const platform::Ctx& ctx, std::string_view key) = 0;
  virtual platform::Result<std::unique_ptr<StoreIterator>> GetRawStoreIterator(
      std::string_view lower, std::string_view upper) = 0;
  // Ascending walk over [start, end); an empty bound is open.
  virtual platform::Status Iterate(const platform::Ctx& ctx, std::string_view start,
                                   std::string_view end, const KVCallback& fn) = 0;
  // Descending walk from just below start (exclusive) down to end (inclusive).
  virtual platform::Status IterateReverse(const platform::Ctx& ctx, std::string_view start,
                                          std::string_view end, const KVCallback& fn) = 0;
  virtual platform::Status Put(const platform::Ctx& ctx, std::string_view key,
                               std::string_view value) = 0;
  // Replaces all content with a raw backup stream.
  virtual platform::Status Restore(const platform::Ctx& ctx, Reader& r) = 0;
  virtual platform::Result<std::unique_ptr<StoreSnapshot>> Snapshot() = 0;
  virtual platform::Result<EngineStats> Stats() = 0;
};

// Optional: an engine that walks keys without reading values. Ask with
// dynamic_cast<EngineKeyIterator*>(engine).
class EngineKeyIterator {
 public:
  virtual ~EngineKeyIterator() = default;
  // Bounds as Iterate, or with reverse as IterateReverse (first bound is the
  // exclusive upper one).
  virtual platform::Status IterateKeys(const platform::Ctx& ctx, std::string_view start,
                                       std::string_view end, bool reverse,
                                       const KeyCallback& fn) = 0;
};

// Optional: an engine that reads several keys in one call, cheaper than as
// many Get calls. Ask with dynamic_cast<EngineMultiGetter*>(engine).
class EngineMultiGetter {
 public:
  virtual ~EngineMultiGetter() = default;
  // The value of each key, position for position, each exactly as Get gives
  // it (ErrDocumentNotFound when absent). The call fails as a whole only
  // where Get fails before reading: a closed engine or a done ctx.
  virtual platform::Result<std::vector<platform::Result<std::string>>> MultiGet(
      const platform::Ctx& ctx, const std::vector<std::string>& keys) = 0;
};

// A batch of sets and deletes that reads its own pending writes.
class EngineBatch {
 public:
  virtual ~EngineBatch() = default;
  virtual platform::Status Commit(const platform::Ctx& ctx) = 0;
  virtual platform::Status Delete(std::string_view key) = 0;
  virtual platform::Result<bool> Exists(const platform::Ctx& ctx, std::string_view key) = 0;
  virtual platform::Result<std::string> Get(const platform::Ctx& ctx, std::string_view key) = 0;
  // Ascending walk over pending and committed data in [start, end).
  virtual platform::Status Iterate(const platform::Ctx& ctx, std::string_view start,
                                   std::string_view end, const KVCallback& fn) = 0;
  virtual platform::Status Put(std::string_view key, std::string_view value) = 0;
  virtual platform::Status Rollback() = 0;
};

}  // namespace quilla
