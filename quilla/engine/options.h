// Options of the key-value engine, set by option functions applied over the
// defaults in the order they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "quilla/engine/log.h"

namespace quilla::engine {

struct Options {
  // The engine's lines and the store's own lines go here; none drops them.
  LogSink Logger;
  // Above 0: the store's block cache size in bytes; else the store's default.
  int64_t CacheSize = 0;
  // Above 0: the store's limit of open files; else the store's default.
  int MaxOpenFiles = 0;
  bool ReadOnly = false;
  // Every write and batch commit is synced to disk before it returns (with
  // this off the store's default applies, which this engine also keeps
  // synced); only the intermediate chunks of Restore are not synced.
  bool SyncWrites = true;
  // Non-empty: every value is sealed with AES-256-GCM under SHA-256 of it.
  std::string EncryptionPassphrase;
  // Above 0: entries of the plain value cache; else there is none.
  int DocumentCacheSize = 20000;
  // Above 0: entries of each of the two caches of an encrypted engine; else
  // 2000 each.
  int EncryptionCacheSize = 0;
  // Batch commits refill the caches in a background task.
  bool AsyncDocCacheInBatch = false;
  // Values of this many bytes or more are never cached (0 or less: 2048).
  int CachedValMaxSize = 2048;
  // Keys per commit in DeleteRange.
  int BatchAutoCommit = 1000;
  // Non-zero: the store's in-memory table size in bytes.
  uint64_t MemTableSize = 0;
  // Above 0: level-0 file counts that stop writes / trigger compaction.
  int L0StopWritesThreshold = 0;
  int L0CompactionThreshold = 0;
  // Non-zero either: the store's folders get DirMode (default 0755) and its
  // files FileMode (default 0666), each masked to 0777.
  uint32_t DirMode = 0;
  uint32_t FileMode = 0;
};

using Option = std::function<void(Options&)>;

Option WithLogger(LogSink sink);
// The engine's and the store's lines go to this logger (service
// "quilladb-engine"); a null logger drops them.
Option WithLogger(std::shared_ptr<logweave::Logger> logger);
Option WithCacheSize(int64_t bytes);
Option WithMaxOpenFiles(int n);
Option WithReadOnly(bool on);
Option WithSyncWrites(bool on);
Option WithEncryption(std::string passphrase);
Option WithDocumentCacheSize(int entries);
Option WithEncryptionCacheSize(int entries);
Option WithAsyncDocCacheInBatch(bool on);
Option WithCachedValMaxSize(int bytes);
Option WithMemTableSize(uint64_t bytes);
Option WithL0StopWritesThreshold(int files);
Option WithL0CompactionThreshold(int files);
Option WithFileModes(uint32_t dirMode, uint32_t fileMode);

}  // namespace quilla::engine
