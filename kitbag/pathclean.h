// Cleaning of virtual ("/") and Windows paths as given by users, and the
// file name of a Content-Disposition header as a virtual path.
//
// Thread-safety: pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kitbag {

// The cleaned virtual path, always rooted at "/": backslashes become "/",
// a relative path is put under "/", then repeated separators collapse, "."
// elements drop and ".." resolves against the element before it, never
// above the root. "" -> "/", `a\b\..\c` -> "/a/c", "/../.." -> "/".
platform::Result<std::string> BetterPathCleaner(std::string_view path);

// The cleaned Windows path: a path that is not absolute (a volume name and a
// separator, or a UNC path) gets "\" in front, then Windows lexical cleaning
// applies. `C:\a\..\b` -> `C:\b`, `a\..\..\b` -> `\b`.
platform::Result<std::string> BetterFilepathCleaner(std::string_view path);

// The "filename" parameter of a Content-Disposition value (RFC 2231 forms
// decoded) cleaned with BetterPathCleaner; empty when the value is empty,
// does not parse, has no file name, or the name cannot be cleaned.
std::string GetFilenameFromContentDisposition(std::string_view header);

}  // namespace kitbag
