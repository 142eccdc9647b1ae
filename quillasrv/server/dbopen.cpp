#include "quillasrv/server/dbopen.h"

#include "quilla/db/database.h"

namespace quillasrv::server {

std::vector<quilla::db::Option> ToCoreOptions(const std::vector<DbOption>& opts) {
  namespace db = quilla::db;
  std::vector<db::Option> out;
  for (const DbOption& o : opts) {
    switch (o.kind) {
      case DbOptionKind::FileModes:
        out.push_back(db::WithFileModes(o.dirMode, o.fileMode));
        break;
      case DbOptionKind::Logger:
        out.push_back(db::WithLogger(o.logger));
        break;
      case DbOptionKind::Encryption:
        out.push_back(db::WithEncryption(o.text));
        break;
      case DbOptionKind::OpenLockTimeout:
        out.push_back(db::WithOpenLockTimeout(o.duration));
        break;
      case DbOptionKind::CompactionInterval:
        out.push_back(db::WithCompactionInterval(o.duration));
        break;
      case DbOptionKind::ResultSetDefaultLimit:
        out.push_back(db::WithResultSetDefaultLimit(o.number));
        break;
      case DbOptionKind::ResultSetHardLimit:
        out.push_back(db::WithResultSetHardLimit(o.number));
        break;
      case DbOptionKind::FinderBatchSize:
        out.push_back(db::WithFinderBatchSize(o.number));
        break;
      case DbOptionKind::UIDGenerator:
        out.push_back(db::WithUIDGenerator(o.uidGen));
        break;
      case DbOptionKind::EngineMaxOpenFiles:
        out.push_back(db::WithEngineMaxOpenFiles(static_cast<int>(o.number)));
        break;
      case DbOptionKind::EngineL0CacheSize:
        out.push_back(db::WithEngineL0CacheSize(o.number));
        break;
      case DbOptionKind::EngineDocumentCacheSize:
        out.push_back(db::WithEngineDocumentCacheSize(static_cast<int>(o.number)));
        break;
      case DbOptionKind::EngineCachedValMaxSize:
        out.push_back(db::WithEngineCachedValMaxSize(static_cast<int>(o.number)));
        break;
      case DbOptionKind::EngineEncryptionCacheSize:
        out.push_back(db::WithEngineEncryptionCacheSize(static_cast<int>(o.number)));
        break;
      case DbOptionKind::EngineAsyncDocCacheInBatch:
        out.push_back(db::WithEngineAsyncDocCacheInBatch(o.flag));
        break;
      case DbOptionKind::EngineReadOnly:
        out.push_back(db::WithEngineReadOnly(o.flag));
        break;
      case DbOptionKind::EngineSyncWrites:
        out.push_back(db::WithEngineSyncWrites(o.flag));
        break;
      case DbOptionKind::EngineMemTableSize:
        out.push_back(db::WithEngineMemTableSize(o.unsignedNumber));
        break;
      case DbOptionKind::EngineL0StopWritesThreshold:
        out.push_back(db::WithEngineL0StopWritesThreshold(static_cast<int>(o.number)));
        break;
      case DbOptionKind::EngineL0CompactionThreshold:
        out.push_back(db::WithEngineL0CompactionThreshold(static_cast<int>(o.number)));
        break;
    }
  }
  return out;
}

DatabaseOpener DefaultDatabaseOpener() {
  return
      [](std::string_view root, std::string_view name,
         const std::vector<DbOption>& opts) -> platform::Result<std::shared_ptr<quilla::Database>> {
        auto db = quilla::db::OpenOrCreateDatabase(root, name, ToCoreOptions(opts));
        if (!db) return platform::Fail(db.error());
        return std::shared_ptr<quilla::Database>(*db);
      };
}

platform::Status WalkCollection(quilla::Collection& coll, const platform::Ctx& ctx,
                                const std::function<void(const quilla::DocumentPtr&)>& fn) {
  constexpr int64_t kPage = 500;
  for (int64_t skip = 0;; skip += kPage) {
    auto cur = coll.GetManyEx(ctx, quilla::GetByCond::Prefix, skip, kPage, {""});
    if (!cur) return platform::Fail(cur.error());
    int64_t n = 0;
    while ((*cur)->Next()) {
      ++n;
      auto doc = (*cur)->Doc();
      if (doc) fn(*doc);
    }
    (void)(*cur)->Close();  // every document has been read; closing only frees the page
    if (n < kPage) return platform::Ok();
  }
}

std::vector<DbOption> MetadataDatabaseOptions(std::shared_ptr<logweave::Logger> logger,
                                              std::string encryptionPass) {
  std::vector<DbOption> o;
  DbOption modes{DbOptionKind::FileModes};
  modes.dirMode = 0750;
  modes.fileMode = 0640;
  o.push_back(modes);
  DbOption log{DbOptionKind::Logger};
  log.logger = std::move(logger);
  o.push_back(log);
  DbOption compaction{DbOptionKind::CompactionInterval};
  compaction.duration = std::chrono::hours(24);
  o.push_back(compaction);
  DbOption sync{DbOptionKind::EngineSyncWrites};
  sync.flag = true;
  o.push_back(sync);
  DbOption lock{DbOptionKind::OpenLockTimeout};
  lock.duration = std::chrono::seconds(5);
  o.push_back(lock);
  DbOption hard{DbOptionKind::ResultSetHardLimit};
  hard.number = 100000;
  o.push_back(hard);
  DbOption enc{DbOptionKind::Encryption};
  enc.text = std::move(encryptionPass);
  o.push_back(enc);
  return o;
}

}  // namespace quillasrv::server
