// The single place where the listing, walk and storage code reach the
// shared path cleaners and the wildcard match, so that every caller uses the
// same rules.
//
// Thread-safety: pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kitbag::pathshim {

// The cleaned, rooted "/" path (backslashes read as separators).
platform::Result<std::string> CleanVirtual(std::string_view p);
// The cleaned disk path under the native rules (rooted when relative).
platform::Result<std::string> CleanDisk(std::string_view p);
// Whole-name glob: "*" any run without "/", "?" one character without "/",
// everything else literal; a pattern without wildcards compares exactly.
bool MatchWildcard(std::string_view pattern, std::string_view name);
bool HasWildcards(std::string_view s);

}  // namespace kitbag::pathshim
