// Whole-file reads and crash-safe whole-file writes.
//
// Thread-safety: safe for concurrent use; two writers of one path leave one
// of the two contents, never a mix.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error_core.h"

namespace platform {

// The whole content of path. A missing file fails with an ErrnoError whose
// Errno() is ENOENT; the text is "open <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Replaces path with data: written to a temporary name beside it, flushed to
// disk, given mode, renamed over path, and the folder flushed, so a reader
// (or a restart after a crash) sees the old content or the new one, never a
// part. Fails with "write <path>: <reason>"; the temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

}  // namespace platform
