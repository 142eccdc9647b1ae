#include "quilla/db/database.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "kitbag/jsonx.h"
#include "platform/background.h"
#include "platform/format.h"
#include "platform/hex.h"
#include "quilla/db/atomic.h"
#include "quilla/db/collection.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/keys.h"
#include "quilla/db/transaction.h"
#include "quilla/engine/engine.h"

namespace quilla::db {

namespace fs = std::filesystem;
using platform::Ctx;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

// ---------------------------------------------------------------------------
// Options

Option WithLogger(std::shared_ptr<logweave::Logger> logger) {
  return [logger](Options& o) {
    o.logger = logger;
    o.engineOptions.push_back(engine::WithLogger(logger));
  };
}
Option WithEncryption(std::string passphrase) {
  return [passphrase](Options& o) {
    o.encryptionPassphrase = passphrase;
    o.engineOptions.push_back(engine::WithEncryption(passphrase));
  };
}
Option WithOpenLockTimeout(Duration d) {
  return [d](Options& o) { o.openLockTimeout = d; };
}
Option WithCompactionInterval(Duration d) {
  return [d](Options& o) { o.compactionInterval = d; };
}
Option WithResultSetDefaultLimit(int64_t n) {
  return [n](Options& o) { o.resultSetDefaultLimit = n; };
}
Option WithResultSetHardLimit(int64_t n) {
  return [n](Options& o) { o.resultSetHardLimit = n; };
}
Option WithFinderBatchSize(int64_t n) {
  return [n](Options& o) { o.finderBatchSize = n; };
}
Option WithUIDGenerator(UIDGenerator gen) {
  return [gen](Options& o) {
    if (gen) o.uidGenerator = gen;
  };
}
Option WithFileModes(uint32_t dirMode, uint32_t fileMode) {
  return [dirMode, fileMode](Options& o) {
    o.dirMode = dirMode & 0777;
    o.fileMode = fileMode & 0777;
    o.engineOptions.push_back(engine::WithFileModes(dirMode, fileMode));
  };
}
#define KX_ENGINE_OPTION(Name, Type, EngineFn)                                  \
  Option Name(Type v) {                                                         \
    return [v](Options& o) { o.engineOptions.push_back(engine::EngineFn(v)); }; \
  }
KX_ENGINE_OPTION(WithEngineMaxOpenFiles, int, WithMaxOpenFiles)
KX_ENGINE_OPTION(WithEngineL0CacheSize, int64_t, WithCacheSize)
KX_ENGINE_OPTION(WithEngineDocumentCacheSize, int, WithDocumentCacheSize)
KX_ENGINE_OPTION(WithEngineCachedValMaxSize, int, WithCachedValMaxSize)
KX_ENGINE_OPTION(WithEngineEncryptionCacheSize, int, WithEncryptionCacheSize)
KX_ENGINE_OPTION(WithEngineAsyncDocCacheInBatch, bool, WithAsyncDocCacheInBatch)
KX_ENGINE_OPTION(WithEngineSyncWrites, bool, WithSyncWrites)
KX_ENGINE_OPTION(WithEngineMemTableSize, uint64_t, WithMemTableSize)
KX_ENGINE_OPTION(WithEngineL0StopWritesThreshold, int, WithL0StopWritesThreshold)
KX_ENGINE_OPTION(WithEngineL0CompactionThreshold, int, WithL0CompactionThreshold)
#undef KX_ENGINE_OPTION

Option WithEngineReadOnly(bool on) {
  return [on](Options& o) {
    o.readOnly = on;
    o.engineOptions.push_back(engine::WithReadOnly(on));
  };
}

Options newOptions(const std::vector<Option>& opts) {
  Options o;
  for (const auto& fn : opts) {
    if (fn) fn(o);
  }
  return o;
}

std::string databaseFolderName(std::string_view name) { return platform::HexEncode(name); }

namespace {

bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

platform::Error notImplemented(std::string_view what) {
  return newErr("%s is not available in this build of the database", what);
}

std::string metaKey() { return makeDBMetaKeyForEngine(); }

// Stamps the full-text data layout into a batch of index management.
Status stampFullTextLayout(::quilla::Engine& engine, EngineBatch& batch) {
  auto r = DatabaseImpl::stampDataLayoutWithBatch(platform::Background(), engine, batch,
                                                  kCurrentDataLayoutVersion);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

// What index management sees of the database.
class DatabaseIndexHost final : public IndexHost {
 public:
  explicit DatabaseIndexHost(DatabaseImpl& db) : db_(db) {}
  std::shared_ptr<::quilla::Engine> engine() override { return db_.engine(); }
  std::string dbName() override { return db_.Name(); }
  std::shared_ptr<logweave::Logger> logger() override { return db_.logger(); }
  IndexCache& cache() override { return db_.indexes(); }
  Status stampDataLayoutWithBatch(EngineBatch& batch, std::string_view version) override {
    auto r = DatabaseImpl::stampDataLayoutWithBatch(platform::Background(), *db_.engine(), batch,
                                                    version);
    if (!r) return Fail(r.error());
    return Ok();
  }

 private:
  DatabaseImpl& db_;
};

// ---------------------------------------------------------------------------
// OpenOrCreate

Result<std::shared_ptr<DatabaseImpl>> OpenOrCreateDatabase(std::string_view root,
                                                           std::string_view name,
                                                           const std::vector<Option>& opts) {
  try {
    std::error_code ec;
    fs::path absRoot = fs::absolute(fs::path(root), ec);
    if (ec) {
      return Fail(
          wrapErr(platform::errors::New(ec.message()), "could not get absolute path to database"));
    }
    fs::path folder = (absRoot / databaseFolderName(name)).lexically_normal();
    Options o = newOptions(opts);
    mode_t dirMode = o.dirMode == 0 ? 0755 : o.dirMode;

    if (!fs::is_directory(folder, ec)) {
      fs::create_directories(folder, ec);
      if (ec) {
        return Fail(
            wrapErr(platform::errors::New(ec.message()), "failed to create database directory"));
      }
      ::chmod(folder.c_str(), dirMode);
    }

    Duration lockTimeout = o.openLockTimeout == Duration::zero() ? Duration(std::chrono::seconds(5))
                                                                 : o.openLockTimeout;
    auto held = tryToLock((folder / std::string(kLockFileName)).string(), lockTimeout, o.dirMode,
                          o.fileMode);
    if (!held) {
      return Fail(
          wrapErr(held.error(), "could not acquire lock on database: %s", held.error().Message()));
    }
    std::unique_ptr<FileLock> folderLock = std::move(*held);

    auto eng = engine::TachyonEngine::New(folder.string(), o.engineOptions);
    if (!eng) {
      (void)folderLock->Unlock();  // the open failed; that failure is the answer
      return Fail(wrapErr(eng.error(), "could not create new engine: %s", eng.error().Message()));
    }
    std::shared_ptr<::quilla::Engine> engine = *eng;
    // Undoes a failed open; the open's own failure is what the caller gets.
    auto release = [&] {
      (void)engine->Close();
      (void)folderLock->Unlock();
    };

    auto bg = platform::Background();
    bool isNew = false;
    DatabaseMeta meta;
    auto stored = engine->Get(bg, metaKey());
    if (!stored) {
      if (!stored.error().Is(ErrDocumentNotFound)) {
        // A store that cannot be read (for instance under another passphrase)
        // is left exactly as it is.
        release();
        return Fail(wrapErr(stored.error(), "failed to read database metadata"));
      }
      bool foreign = false;
      std::string mk = metaKey();
      auto walk = iterateEngineKeys(bg, *engine, "", "", false, [&](std::string_view k) {
        if (k != mk) {
          foreign = true;
          return Result<bool>(false);
        }
        return Result<bool>(true);
      });
      if (!walk) {
        release();
        return Fail(wrapErr(walk.error(), "failed to read database metadata"));
      }
      if (foreign && !o.fixMeta) {
        release();
        return Fail(newErr("doesn't look like a QuillaDB V6+ database, cannot open it"));
      }
      isNew = true;
    } else {
      if (auto st = kitbag::DecodeJSON(*stored, &meta); !st) {
        release();
        return Fail(wrapErr(st.error(), "failed to decode database metadata"));
      }
      if (!IsDataLayoutVersionCompatible(meta.DataLayoutVersion)) {
        release();
        return Fail(
            newErr("incompatible data layout version: %s (this build reads layouts from %s "
                   "up to %s)",
                   meta.DataLayoutVersion, kMinDataLayoutVersion, kCurrentDataLayoutVersion));
      }
    }

    std::shared_ptr<DatabaseImpl> db(new DatabaseImpl());
    uint32_t stripes = isPowerOfTwo(o.documentLockStripes)
                           ? static_cast<uint32_t>(o.documentLockStripes)
                           : kDefaultDocumentLockStripes;
    db->hub_ = std::make_unique<LockHub>(stripes);
    db->engine_ = engine;
    db->indexCache_ = std::make_unique<IndexCache>(
        engine, IndexCache::StatsAttacher{},
        [engine](EngineBatch& b) { return stampFullTextLayout(*engine, b); });
    db->indexHost_ = std::make_unique<DatabaseIndexHost>(*db);
    auto [bgCtx, bgCancel] = platform::WithCancel(platform::Background());
    db->bgCtx_ = bgCtx;
    db->bgCancel_ = bgCancel;
    db->uidGenerator_ = o.uidGenerator ? o.uidGenerator : UIDGenerator(UID);
    db->ftBuildBatch_ = o.fullTextBuildBatch;
    db->ftBuildPace_ = o.fullTextBuildPace;
    db->ftMaxExpansions_ = o.fullTextMaxExpansions;
    db->ftMaxFuzzyTerms_ = o.fullTextMaxFuzzyTerms;
    db->dataLayoutVer_ = isNew ? std::string() : meta.DataLayoutVersion;
    db->path_ = folder.string();
    db->name_ = std::string(name);
    db->readOnly_ = o.readOnly;
    db->failSetOnMissingID_ = o.failSetOnMissingID;
    db->strictResultLimits_ = o.strictResultLimits;
    db->resultSetDefaultLimit_ = o.resultSetDefaultLimit < 1 ? 20000 : o.resultSetDefaultLimit;
    db->resultSetHardLimit_ = o.resultSetHardLimit < 1 ? 100000 : o.resultSetHardLimit;
    db->finderBatchSize_ = o.finderBatchSize < 1 ? 20000 : o.finderBatchSize;
    if (!o.encryptionPassphrase.empty()) {
      db->sealKey_ = kitbag::SecretKeyFromPassphrase(o.encryptionPassphrase);
    }

    if (!o.logger) {
      bgCancel();
      release();
      return Fail(newErr("logger is mandatory, use WithLogger() option to provide one"));
    }
    db->logger_ = o.logger;

    // A read-only engine refuses writes: its open and close leave the
    // metadata record as it is.
    if (!o.readOnly) {
      Time now = Time::NowUTC();
      if (isNew) {
        meta = DatabaseMeta{now, Time(), std::string(kCurrentDataLayoutVersion), now};
      } else {
        meta.LastOpened = now;
      }
      auto enc = kitbag::EncodeJSON(meta);
      if (!enc) {
        bgCancel();
        release();
        return Fail(wrapErr(enc.error(), isNew ? "failed to encode new metadata"
                                               : "failed to encode updated metadata"));
      }
      if (auto st = engine->Put(bg, metaKey(), *enc); !st) {
        bgCancel();
        release();
        return Fail(wrapErr(
            st.error(), isNew ? "failed to save new metadata" : "failed to save updated metadata"));
      }
      if (isNew) db->dataLayoutVer_ = std::string(kCurrentDataLayoutVersion);
    }

    db->loadCollCounters();

    if (o.readOnly) {
      db->log(logweave::SeverityWarning, "OpenOrCreate")
          .Tag("readOnly")
          .Comment(
              "read only engine: compound indices with sparse entries are not rebuilt and stay "
              "limited to full prefix plans")
          .Write();
      db->log(logweave::SeverityWarning, "OpenOrCreate")
          .Tag("readOnly")
          .Comment(
              "read only engine: full text indexes that are not ready are not built and stay "
              "unused by the planner")
          .Write();
    }
    if (!o.readOnly) {
      if (auto st = migrateCompoundIndices(*db->indexHost_, bg); !st) {
        bgCancel();
        release();
        return Fail(wrapErr(st.error(), "failed to migrate compound indices"));
      }
    }
    db->lock_ = std::move(folderLock);
    // The workers reach the database through `this`: they never hold it, so
    // dropping the last handle ends the database (and them) from outside.
    if (o.compactionInterval > Duration::zero()) {
      DatabaseImpl* d = db.get();
      db->startWorker("compactionWorker", o.compactionInterval, [d] {
        d->log(logweave::SeverityDebug, "compactionWorker").Tag("starting").Write();
        if (auto st = d->Compact(); !st) {
          d->log(logweave::SeverityError, "compactionWorker")
              .Tag("engine.Compact")
              .Error(st.error())
              .Write();
        } else {
          d->log(logweave::SeverityInfo, "compactionWorker").Tag("success").Write();
        }
      });
    }
    if (o.cleanupInterval > Duration::zero()) {
      DatabaseImpl* d = db.get();
      db->startWorker("ttlCleanupWorker", o.cleanupInterval, [d] {
        d->cleanupExpiredDocumentsPaced(100, std::chrono::microseconds(250));
      });
    }

    db->log(logweave::SeverityDebug, "OpenOrCreate").Tag("success").Write();
    return db;
  } catch (const std::exception& e) {
    return Fail(platform::errors::New(e.what()));
  } catch (...) {
    return Fail(platform::errors::New("unknown failure while opening the database"));
  }
}

DatabaseImpl::~DatabaseImpl() {
  // A database dropped without Close still stops its workers before its
  // members go away.
  if (bgCancel_) bgCancel_();
  stopWorkers();
}

logweave::LogEntry DatabaseImpl::log(logweave::Severity level, std::string_view fn) const {
  auto e = logger_ ? logger_->Sev(level) : logweave::LogEntry();
  e.Svc("quilladb").Str("DB", name_).Fn(fn);
  return e;
}

std::string DatabaseImpl::dataLayoutVersion() const {
  std::lock_guard g(layoutMu_);
  return dataLayoutVer_;
}

void DatabaseImpl::setDataLayoutVersion(std::string_view version) {
  std::lock_guard g(layoutMu_);
  dataLayoutVer_ = std::string(version);
}

std::pair<std::string, std::string> DatabaseImpl::Versions() {
  return {std::string(kQuillaVersion), dataLayoutVersion()};
}

// ---------------------------------------------------------------------------
// Background workers

void DatabaseImpl::startWorker(std::string_view name, Duration interval,
                               std::function<void()> cycle) {
  workers_.push_back(std::make_unique<PeriodicTask>(
      std::string(name), interval, [this, name = std::string(name), cycle = std::move(cycle)] {
        runBackgroundCycle(name, cycle);
      }));
}

void DatabaseImpl::stopWorkers() {
  for (auto& w : workers_) {
    w->Stop();
    log(logweave::SeverityDebug, w->Name()).Tag("shutdown").Write();
  }
  workers_.clear();
}

void DatabaseImpl::runBackgroundCycle(std::string_view name, const std::function<void()>& cycle) {
  if (!cycle) return;
  try {
    cycle();
  } catch (const std::exception& e) {
    log(logweave::SeverityError, name)
        .Tag("panic.recovery")
        .Comment("recovered from background worker panic: %v", e.what())
        .Write();
  } catch (...) {
    log(logweave::SeverityError, name)
        .Tag("panic.recovery")
        .Comment("recovered from background worker panic: %v", "unknown exception")
        .Write();
    platform::ReportCurrentException(name);
  }
}

// ---------------------------------------------------------------------------
// Close

Status DatabaseImpl::Close(const Ctx& ctx) {
  bool expected = false;
  if (!engineClosed_.compare_exchange_strong(expected, true)) return Ok();
  Ctx c = ensureCtx(ctx);

  bgCancel_();
  // A cycle already running ends at its next check of engineClosed (the
  // expiry pass) or when its engine call returns; it never touches the
  // engine after the close below.
  stopWorkers();

  // Transactions still open end here: their snapshots go before the store.
  abortOpenTransactions();

  if (!readOnly_) storeCollCounters();

  if (!lock_) return Ok();  // never fully opened
  auto stored =
      readOnly_ ? Result<std::string>(Fail(ErrDocumentNotFound)) : engine_->Get(c, metaKey());
  if (readOnly_) {
    // A read-only engine keeps the metadata record as it is.
  } else if (!stored) {
    log(logweave::SeverityError, "Close").Tag("engine.Get").Error(stored.error()).Write();
  } else {
    DatabaseMeta meta;
    if (kitbag::DecodeJSON(*stored, &meta)) {
      meta.LastClosed = Time::Now();
      if (auto enc = kitbag::EncodeJSON(meta)) {
        if (auto st = engine_->Put(c, metaKey(), *enc); !st) {
          log(logweave::SeverityError, "Close").Tag("engine.Put").Error(st.error()).Write();
        }
      }
    }
  }

  if (auto st = engine_->Close(); !st) {
    auto err = wrapErr(st.error(), "failed to close database engine");
    log(logweave::SeverityError, "Close").Tag("engine.Close").Error(err).Write();
    return Fail(err);
  }
  if (auto st = lock_->Unlock(); !st) {
    auto err = wrapErr(st.error(), "failed to unlock database lock");
    log(logweave::SeverityError, "Close").Tag("lock.Unlock").Error(err).Write();
    return Fail(err);
  }
  std::error_code ec;
  fs::remove(fs::path(path_) / std::string(kLockFileName), ec);
  return Ok();
}

// ---------------------------------------------------------------------------
// Database-level calls

bool DatabaseImpl::IsEmpty() {
  if (engineClosed_) return false;
  bool empty = true;
  std::string mk = metaKey();
  auto st = iterateEngineKeys(platform::Background(), *engine_, "", "", false,
                              [&](std::string_view k) -> Result<bool> {
                                if (k == mk) return true;
                                empty = false;
                                return false;
                              });
  return st && empty;
}

Result<DatabaseMeta> DatabaseImpl::Metadata() {
  if (engineClosed_) return Fail(ErrEngineClosed);
  auto stored = engine_->Get(platform::Background(), metaKey());
  if (!stored) {
    if (stored.error().Is(ErrDocumentNotFound)) {
      log(logweave::SeverityDebug, "Metadata")
          .Tag("engine.Get")
          .Comment("Metadata not found")
          .Write();
      return Fail(ErrDocumentNotFound);
    }
    auto err = wrapErr(stored.error(), "failed to get database metadata");
    log(logweave::SeverityError, "Metadata").Tag("engine.Get").Error(err).Write();
    return Fail(err);
  }
  DatabaseMeta meta;
  if (auto st = kitbag::DecodeJSON(*stored, &meta); !st) {
    auto err = wrapErr(st.error(), "failed to decode database metadata");
    log(logweave::SeverityError, "Metadata").Tag("kitbag.DecodeJSON").Error(err).Write();
    return Fail(err);
  }
  return meta;
}

Result<std::shared_ptr<CollectionEx>> DatabaseImpl::Collection(std::string_view name) {
  log(logweave::SeverityTrace, "Collection").Str("Collection", name).Tag("start").Write();
  struct EndLog {
    DatabaseImpl* d;
    std::string_view n;
    ~EndLog() {
      d->log(logweave::SeverityTrace, "Collection").Str("Collection", n).Tag("end").Write();
    }
  } end{this, name};
  if (engineClosed_) return Fail(ErrEngineClosed);
  auto c = newCollection(shared_from_this(), name);
  if (!c) return Fail(c.error());
  return std::static_pointer_cast<CollectionEx>(*c);
}

Status DatabaseImpl::DropCollection(std::string_view name) {
  return dropCollection(platform::Background(), name);
}

std::pair<std::vector<std::string>, platform::Error> DatabaseImpl::listCollectionNames() {
  std::vector<std::string> names;
  std::string prefix = makeCollMetaKeyForEngine("");
  auto st = iterateEngineKeys(platform::Background(), *engine_, prefix, prefixEnd(prefix), false,
                              [&](std::string_view k) -> Result<bool> {
                                auto n = extractCollNameFromMetaKey(k);
                                if (!n.empty()) names.push_back(std::move(n));
                                return true;
                              });
  if (!st) return {{}, st.error()};
  return {std::move(names), {}};
}

Result<std::vector<std::string>> DatabaseImpl::ListCollections() {
  if (engineClosed_) return Fail(ErrEngineClosed);
  auto [names, err] = listCollectionNames();
  if (err) return Fail(err);
  return names;
}

Result<std::vector<CollectionInfo>> DatabaseImpl::ListCollectionsEx() {
  if (engineClosed_) return Fail(ErrEngineClosed);
  auto [names, err] = listCollectionNames();
  if (err) return Fail(err);
  std::vector<CollectionInfo> out;
  out.reserve(names.size());
  for (auto& n : names) {
    auto count = countDocuments(platform::Background(), n, CountMode::Estimated);
    out.push_back(CollectionInfo{n, count ? *count : 0});
  }
  return out;
}

Status DatabaseImpl::RebuildAllIndices(const Ctx& ctx, Duration pause) {
  auto names = ListCollections();
  if (!names) return Fail(names.error());
  Ctx c = ensureCtx(ctx);
  if (engineClosed_) return Fail(ErrEngineClosed);
  for (const auto& n : *names) {
    if (auto e = c->Err()) {
      auto err = wrapErr(e, "context cancelled");
      log(logweave::SeverityError, "RebuildAllIndices").Tag("context.check").Error(err).Write();
      return Fail(err);
    }
    if (auto st = rebuildSelectedIndices(*indexHost_, c, n, {}, pause); !st) {
      auto err = wrapErr(st.error(), "failed to rebuild indices for collection %s", n);
      log(logweave::SeverityError, "RebuildAllIndices")
          .Tag("engine.RebuildIndices")
          .Error(err)
          .Write();
      return Fail(err);
    }
    indexCache_->invalidate(n);
  }
  log(logweave::SeverityDebug, "RebuildAllIndices")
      .Tag("success")
      .Comment("Rebuilt all indices")
      .Write();
  return Ok();
}

Status DatabaseImpl::Compact() {
  if (engineClosed_) {
    log(logweave::SeverityTrace, "Compact")
        .Tag("engine.check")
        .Comment("engine closed, no need for compaction")
        .Write();
    return Ok();
  }
  try {
    if (auto st = engine_->Compact(); !st) {
      log(logweave::SeverityError, "Compact").Tag("engine.Compact").Error(st.error()).Write();
      return Fail(wrapErr(st.error(), "failed to compact database"));
    }
  } catch (const std::exception& e) {
    log(logweave::SeverityError, "Compact")
        .Tag("panic.recovery")
        .Comment("panic during db.Compact(): %v", e.what())
        .Write();
    return Ok();
  }
  log(logweave::SeverityDebug, "Compact")
      .Tag("success")
      .Comment("Database compacted successfully")
      .Write();
  return Ok();
}

Result<std::shared_ptr<::quilla::Engine>> DatabaseImpl::Engine() {
  if (engineClosed_) return Fail(ErrEngineClosed);
  return engine_;
}

std::unique_ptr<AtomicModifier> DatabaseImpl::Atomic() {
  return newAtomicModifier(shared_from_this());
}

Status DatabaseImpl::Backup(const Ctx&, Writer&) { return Fail(notImplemented("Backup")); }
Status DatabaseImpl::Restore(const Ctx&, Reader&) { return Fail(notImplemented("Restore")); }
Status DatabaseImpl::Export(const Ctx&, std::string_view, bool, std::string_view,
                            const std::vector<std::string>&) {
  return Fail(notImplemented("Export"));
}
Status DatabaseImpl::Import(const Ctx&, std::string_view, std::string_view, bool,
                            const std::vector<std::string>&) {
  return Fail(notImplemented("Import"));
}
Result<bool> DatabaseImpl::ImportOldV5(const Ctx&, std::string_view, std::string_view) {
  return Fail(notImplemented("ImportOldV5"));
}
Result<SweepStats> DatabaseImpl::SweepStaleIndexEntries(const Ctx&, const SweepOptions&) {
  return Fail(notImplemented("SweepStaleIndexEntries"));
}

Result<std::map<std::string, Any>> DatabaseImpl::Stats() {
  if (engineClosed_) return Fail(ErrEngineClosed);
  std::map<std::string, Any> out;
  out["name"] = name_;
  out["path"] = path_;
  out["quillaVersion"] = std::string(kQuillaVersion);
  out["dataLayoutVersion"] = dataLayoutVersion();
  if (auto meta = Metadata()) {
    out["metadata"] = Any{{"created", meta->Created.RFC3339()},
                          {"lastOpened", meta->LastOpened.RFC3339()},
                          {"lastClosed", meta->LastClosed.RFC3339()},
                          {"dataLayoutVersion", meta->DataLayoutVersion}};
    if (!meta->LastOpened.IsZero()) {
      auto up = std::chrono::nanoseconds(nowUnixNano() - meta->LastOpened.UnixNano());
      out["uptime"] = platform::FormatDuration(up);
      out["uptimeSeconds"] = std::chrono::duration<double>(up).count();
    }
  }
  if (auto es = engine_->Stats()) {
    out["engine"] = Any{{"diskSize", es->DiskSize},
                        {"diskSizeMB", static_cast<double>(es->DiskSize) / 1048576.0},
                        {"documentCount", es->DocumentCount},
                        {"lastCompaction", es->LastCompaction.RFC3339()},
                        {"compactionStatus", es->CompactionStatus}};
  }
  auto [names, err] = listCollectionNames();
  if (!err) {
    out["collectionCount"] = static_cast<int64_t>(names.size());
    out["collections"] = names;
    Any stats = Any::object();
    for (const auto& n : names) {
      Any cs{{"estimatedDocCount", counters_.value(n)}, {"indexCount", 0}};
      if (auto container = indexCache_->get(n)) {
        Any list = Any::array();
        for (const auto& idx : container->GetIndices()) {
          list.push_back(Any{{"name", idx->Name()},
                             {"field", idx->Field()},
                             {"type", std::string(String(idx->Type()))}});
        }
        cs["indexCount"] = list.size();
        cs["indices"] = std::move(list);
      }
      stats[n] = std::move(cs);
    }
    out["collectionStats"] = std::move(stats);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Counters

void DatabaseImpl::ApplyCounterDeltas(const std::map<std::string, int64_t>& deltas) {
  for (const auto& [coll, d] : deltas) {
    if (d != 0) counters_.inc(coll, d);
  }
}

void DatabaseImpl::loadCollCounters() {
  std::string prefix = makeCollCounterKeyForEngine("");
  auto st = engine_->Iterate(platform::Background(), prefix, prefixEnd(prefix),
                             [&](std::string_view k, std::string_view v) -> Result<bool> {
                               auto n = k.substr(prefix.size());
                               if (!n.empty()) counters_.set(n, decodeCounterValue(v));
                               return true;
                             });
  if (!st) {
    log(logweave::SeverityError, "loadCollCounters")
        .Tag("engine.Iterate")
        .Error(wrapErr(st.error(), "failed to load collection counters"))
        .Write();
  }
}

void DatabaseImpl::storeCollCounters() {
  for (const auto& [coll, v] : counters_.getMap()) {
    if (auto st = engine_->Put(platform::Background(), makeCollCounterKeyForEngine(coll),
                               encodeCounterValue(v));
        !st) {
      log(logweave::SeverityError, "storeCollCounters")
          .Tag("engine.Put")
          .Error(wrapErr(st.error(), "failed to store collection counter"))
          .Write();
    }
  }
}

// ---------------------------------------------------------------------------
// Lock wrappers

namespace {

// Runs fn with the handle held; the handle is released on every way out.
Status runLocked(LockHandle& h, const Ctx& ctx, const LockedFn& fn) {
  struct Unlocker {
    LockHandle& h;
    ~Unlocker() { h.unlock(); }
  } guard{h};
  return fn(ctx);
}

}  // namespace

Status DatabaseImpl::withDocumentWriteLock(const Ctx& ctx, std::string_view coll,
                                           std::string_view id, const LockedFn& fn) {
  if (!fn) return Fail(newErr("document write callback cannot be nil"));
  if (id.empty()) return fn(ensureCtx(ctx));
  return withDocumentWriteLocksByCollection(ctx, {{std::string(coll), {std::string(id)}}}, fn);
}

Status DatabaseImpl::withDocumentWriteLocks(const Ctx& ctx, std::string_view coll,
                                            const std::vector<std::string>& ids,
                                            const LockedFn& fn) {
  return withDocumentWriteLocksByCollection(ctx, {{std::string(coll), ids}}, fn);
}

Status DatabaseImpl::withDocumentWriteLocksByCollection(
    const Ctx& ctx, const std::map<std::string, std::vector<std::string>>& ids,
    const LockedFn& fn) {
  if (!fn) return Fail(newErr("document write callback cannot be nil"));
  Ctx c = ensureCtx(ctx);
  std::set<uint32_t> stripes;
  LockHandle h{hub_.get(), {}, {}};
  for (const auto& [coll, list] : ids) {  // std::map: ascending names
    h.collLocks.push_back({coll, &hub_->collMutex(coll), false});
    for (const auto& id : list) {
      if (!id.empty()) stripes.insert(hub_->docStripeIdx(coll, id));
    }
  }
  for (uint32_t s : stripes) h.stripeLocks.push_back({s, true});
  if (auto st = h.lock(c); !st) {
    return Fail(wrapErr(st.error(), "failed to acquire document write lock"));
  }
  return runLocked(h, c, fn);
}

Status DatabaseImpl::withCollectionWriteLock(const Ctx& ctx, std::string_view coll,
                                             const LockedFn& fn) {
  if (!fn) return Fail(newErr("collection write callback cannot be nil"));
  Ctx c = ensureCtx(ctx);
  LockHandle h{hub_.get(), {{std::string(coll), &hub_->collMutex(coll), true}}, {}};
  if (auto st = h.lock(c); !st) {
    return Fail(wrapErr(st.error(), "failed to acquire collection write lock"));
  }
  return runLocked(h, c, fn);
}

// ---------------------------------------------------------------------------
// Data layout stamp

Result<bool> DatabaseImpl::stampDataLayoutWithBatch(const Ctx& ctx, ::quilla::Engine& engine,
                                                    EngineBatch& batch, std::string_view version) {
  DatabaseMeta meta;
  auto stored = engine.Get(ensureCtx(ctx), metaKey());
  if (!stored) {
    if (!stored.error().Is(ErrDocumentNotFound)) {
      return Fail(wrapErr(stored.error(), "failed to read the database metadata"));
    }
    Time now = Time::NowUTC();
    meta.Created = now;
    meta.LastOpened = now;
  } else if (auto st = kitbag::DecodeJSON(*stored, &meta); !st) {
    return Fail(wrapErr(st.error(), "failed to decode the database metadata"));
  }
  SemVersion have;
  if (!meta.DataLayoutVersion.empty() && SemVersion::Parse(meta.DataLayoutVersion, have)) {
    SemVersion want;
    if (!SemVersion::Parse(version, want)) {
      return Fail(newErr("invalid data layout version %s", version));
    }
    if (have.Compare(want) >= 0) return false;
  }
  meta.DataLayoutVersion = std::string(version);
  auto enc = kitbag::EncodeJSON(meta);
  if (!enc) return Fail(wrapErr(enc.error(), "failed to encode the database metadata"));
  if (auto st = batch.Put(metaKey(), *enc); !st) {
    return Fail(wrapErr(st.error(), "failed to write the data layout stamp"));
  }
  return true;
}

}  // namespace quilla::db
