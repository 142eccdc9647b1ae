// Document id generators and the data-layout version rule.
//
// Thread-safety: all functions are safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace quilla {

// Returns a new document id as text.
using UIDGenerator = std::function<std::string()>;

// A new KSUID in its 27-character base62 text (digits, upper-case, then
// lower-case letters). KSUIDs begin with their creation second, so ids sort by
// creation time to the second. The default document id.
std::string UID();

// A new random (version 4) UUID: 36 characters, lower-case hexadecimal groups
// of 8-4-4-4-12 joined by hyphens.
std::string UUID();

// "" and "ksuid" give UID, "uuid" gives UUID (blanks trimmed, case ignored);
// any other name fails with "unknown UID generator name: %q" (the name as
// passed).
platform::Result<UIDGenerator> UIDGeneratorByName(std::string_view name);

// True when version parses as a semantic version (optional "v", major,
// optional minor and patch, optional pre-release and build) and lies in
// ["6.0.0", "6.1.0"] by semantic-version order.
bool IsDataLayoutVersionCompatible(std::string_view version);

// The data layout this code writes.
inline constexpr std::string_view kCurrentDataLayoutVersion = "6.1.0";

// A parsed semantic version; Compare gives <0, 0, >0 (build metadata ignored).
struct SemVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string prerelease;
  std::string build;
  static bool Parse(std::string_view text, SemVersion& out);
  int Compare(const SemVersion& o) const;
};

}  // namespace quilla
