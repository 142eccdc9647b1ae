#include "quilla/engine/options.h"

namespace quilla::engine {

Option WithLogger(LogSink sink) {
  return [sink = std::move(sink)](Options& o) { o.Logger = sink; };
}
Option WithLogger(std::shared_ptr<logweave::Logger> logger) {
  return WithLogger(SinkFor(std::move(logger)));
}
Option WithCacheSize(int64_t bytes) {
  return [bytes](Options& o) { o.CacheSize = bytes; };
}
Option WithMaxOpenFiles(int n) {
  return [n](Options& o) { o.MaxOpenFiles = n; };
}
Option WithReadOnly(bool on) {
  return [on](Options& o) { o.ReadOnly = on; };
}
Option WithSyncWrites(bool on) {
  return [on](Options& o) { o.SyncWrites = on; };
}
Option WithEncryption(std::string passphrase) {
  return [p = std::move(passphrase)](Options& o) { o.EncryptionPassphrase = p; };
}
Option WithDocumentCacheSize(int entries) {
  return [entries](Options& o) { o.DocumentCacheSize = entries; };
}
Option WithEncryptionCacheSize(int entries) {
  return [entries](Options& o) { o.EncryptionCacheSize = entries; };
}
Option WithAsyncDocCacheInBatch(bool on) {
  return [on](Options& o) { o.AsyncDocCacheInBatch = on; };
}
Option WithCachedValMaxSize(int bytes) {
  return [bytes](Options& o) { o.CachedValMaxSize = bytes; };
}
Option WithMemTableSize(uint64_t bytes) {
  return [bytes](Options& o) { o.MemTableSize = bytes; };
}
Option WithL0StopWritesThreshold(int files) {
  return [files](Options& o) { o.L0StopWritesThreshold = files; };
}
Option WithL0CompactionThreshold(int files) {
  return [files](Options& o) { o.L0CompactionThreshold = files; };
}
Option WithFileModes(uint32_t dirMode, uint32_t fileMode) {
  return [dirMode, fileMode](Options& o) {
    o.DirMode = dirMode;
    o.FileMode = fileMode;
  };
}

}  // namespace quilla::engine
