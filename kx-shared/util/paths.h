// Root-based virtual paths and tests of local files.
//
// Thread-safety: pure functions (the file tests read the file system).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kxshared::util {

// "/" for "", "/" and "."; otherwise the text cleaned as a slash path
// (repeated slashes, "." elements and an element followed by ".." removed,
// no trailing slash), with a "/" put in front when it has none. Cleaning
// comes first, so a relative text that climbs above its start keeps its
// leading ".." elements behind the new "/".
std::string EnsureCleanRootBasedPosixPath(std::string_view text);

// The text with a "/" in front when it lacks one, cleaned; then that path
// and each parent up to "/", deepest first ("/" alone for "/").
std::vector<std::string> GetDirsForPath(std::string_view text);

// True for "."; else whether the path exists and is a folder.
bool LocalDirExists(const std::string& path);
// False for ""; else whether the path exists and is not a folder.
bool LocalFileExists(const std::string& path);

}  // namespace kxshared::util
