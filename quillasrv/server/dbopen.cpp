#include "quillasrv/server/dbopen.h"

namespace quillasrv::server {

DatabaseOpener DefaultDatabaseOpener() {
  return [](std::string_view, std::string_view name,
            const std::vector<DbOption>&) -> platform::Result<std::shared_ptr<quilla::Database>> {
    return platform::Fail(platform::errors::New(platform::Sprintf(
        "cannot open database %s: the database core is not part of this build", name)));
  };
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
