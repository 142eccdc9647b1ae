// Path checks shared by the commands that take a file: made absolute,
// cleaned lexically, and tested for a regular file.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace quillad::server {

// The path made absolute against the working folder; an empty path gives
// the working folder itself.
platform::Result<std::string> AbsolutePath(std::string_view path);
// The lexically cleaned form of an absolute path: repeated separators, "."
// and ".." resolved (never above the root), no trailing separator. Fails
// for an empty or relative path or one holding a NUL byte.
platform::Result<std::string> CleanFilePath(std::string_view path);
// Whether a regular file (not a folder) is at path, following links.
bool FileExists(std::string_view path);

}  // namespace quillad::server
