// Semantic versions: parsing, ordering by semantic-versioning 2.0.0
// precedence, and constraint tests.
//
// A version text is, as a whole: an optional "v", a major number,
// optionally "." minor and "." patch (missing numbers count as 0),
// optionally "-" and a pre-release of dot-separated identifiers of letters,
// digits and hyphens, optionally "+" and build metadata of the same form.
// Numeric pre-release identifiers may not start with 0.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace logweave::syshelp {

struct SemVersion {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  std::vector<std::string> PreRelease;
  std::string Build;  // ignored by ordering
};

// "invalid semantic version", or "version segment starts with 0" for a
// numeric pre-release identifier with a leading zero.
platform::Result<SemVersion> ParseSemVersion(std::string_view text);
// <0, 0 or >0 by precedence: major, minor and patch numerically; a
// pre-release below the same version without one; pre-release identifiers
// one by one, numeric ones numerically and below alphanumeric ones, a
// shorter list below a longer one it begins; build metadata ignored.
int CompareSemVersions(const SemVersion& a, const SemVersion& b);

// True when a is lower than b. Errors: "both versions are required to
// compare them" when either is empty; "parse version %q: %w" for the first
// text (a, then b) that does not parse.
platform::Result<bool> VersionLess(std::string_view a, std::string_view b);

// Whether version satisfies the constraint made of op directly followed by
// reference ("8.13.0", ">", "8.12.0" tests 8.13.0 against >8.12.0). The
// operators: "=", "==", "!=", ">", ">=", "=>", "<", "<=", "=<" (blanks may
// follow the operator). With an ordering operator a version with a
// pre-release never satisfies a reference without one. False for an empty
// text and for any text or constraint that does not parse.
bool CompareVersions(std::string_view version, std::string_view op, std::string_view reference);

}  // namespace logweave::syshelp
