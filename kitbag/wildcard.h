// Wildcard matching of names.
//
// Thread-safety: pure functions, safe for concurrent use.
#pragma once

#include <string_view>

namespace kitbag {

// True when s holds "*" or "?".
bool HasWildcards(std::string_view s);

// A pattern without wildcards matches only the same bytes. Otherwise the
// pattern must match the whole name: "*" matches any run (possibly empty) of
// characters other than "/", "?" exactly one character (one UTF-8 sequence)
// other than "/", and every other character, "[" and "\" included, matches
// itself, case-sensitively.
bool WildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace kitbag
