// A file system wrapper for the store that gives its files and folders the
// configured permission modes: new and reopened files get fileMode, folders
// are made with dirMode, and the store's lock file gets fileMode after it is
// locked. Every other operation passes straight through.
#pragma once

#include <rocksdb/file_system.h>
#include <sys/types.h>

#include <memory>

namespace quilla::engine {

// dirMode/fileMode are masked to 0777; 0 means 0755 and 0666.
std::shared_ptr<rocksdb::FileSystem> NewModeFS(std::shared_ptr<rocksdb::FileSystem> base,
                                               mode_t dirMode, mode_t fileMode);

}  // namespace quilla::engine
