// Staged-upload names in user paths and listings: Reserved refuses a path
// that names a temporary file; Filter hides temporary files from a listing
// and picks out the leftovers a crash left behind (more than 24 hours old).
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storlay/tempname.h"
#include "storlay/vfs.h"

namespace storlay::staging {

inline constexpr std::chrono::hours kLeftoverAge{24};
inline constexpr int kSweepCap = 64;

// A temporary name (any letter case) with the staged-upload prefix and
// suffix.
bool IsTempName(std::string_view name);
// A new temporary name.
std::string NewTempName();

// True when any element of the path ("/" and "\" separate; an element is
// cut at its first ":" and loses trailing dots and spaces) is a temporary
// name. Paths of 37 characters or fewer are never reserved.
bool Reserved(std::string_view path);

// The listing without temporary names, and the names among them that are
// leftovers (not folders, modified more than 24 hours before now).
std::pair<std::vector<FileInfo>, std::vector<std::string>> Filter(std::vector<FileInfo> entries,
                                                                  SysTime now);

}  // namespace storlay::staging
