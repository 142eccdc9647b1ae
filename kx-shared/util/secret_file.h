// Writing the data folder's small secret files (the database credential and
// the installation key): mode 0600, written whole or not at all, in a folder
// made with mode 0700 when it is missing.
//
// Thread-safety: safe for concurrent use; callers that read a file, change
// it and write it back hold their own lock around the three steps.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kxshared::util {

// Creates the folder that holds path, and its missing parents, with mode
// 0700. An existing folder is left as it is.
platform::Status EnsureParentFolder(const std::string& path);

// Creates path with data, mode 0600, only when nothing exists at path: the
// content is written and flushed under a temporary name and then linked to
// path, which fails with the system's "file exists" (EEXIST) when another
// writer got there first. A reader never sees a partly written file; the
// temporary file is removed on every way out.
platform::Status CreateSecretFile(const std::string& path, std::string_view data);

// Replaces path with data, mode 0600, atomically (platform::WriteFileAtomic).
// A file "<path>.new" left over by an earlier writer is removed first.
// On failure the previous file is untouched.
platform::Status ReplaceSecretFile(const std::string& path, std::string_view data);

// Whether err is, or wraps, the system's "no such file" (ENOENT).
bool IsNotExist(const platform::Error& err);

}  // namespace kxshared::util
