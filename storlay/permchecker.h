// The per-path permission checker: a table from virtual paths, or path
// patterns with "*" and "?", to the permission ids allowed there.
//
// A check first looks for a pattern that matches the whole path ("*" and "?"
// never cross "/", so a pattern does not reach below its own depth); when
// none matches, the nearest exact entry at or above the path decides. The
// first requested id that is not allowed fails the check with its denial
// error.
//
// Overlapping patterns: when several patterns match the same path, the most
// specific one decides: the one with more literal (non-wildcard)
// characters; then the one with fewer "*"; then the one added first. The
// outcome therefore never depends on table order.
//
// Thread-safety: one read/write lock per checker; checks run concurrently,
// AddPath, RemovePath and IgnoreCase are exclusive.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storlay/vfs.h"

namespace storlay {

// A checker whose root entry "/" holds the given ids.
PermissionCheckerPtr NewPermissionChecker(std::vector<int> ids);
// All twelve ids on "/".
PermissionCheckerPtr NewPermissionCheckerFull();
// dirList only on "/".
PermissionCheckerPtr NewPermissionCheckerDirListOnly();

// The rename check shared by every backend: dirRename (folder) or
// fileRename (file) on the container of the old path, then, only when that
// passes, on the container of the new path.
Status CheckRenamePerms(const PermissionChecker& checker, const std::string& oldPath,
                        const std::string& newPath, bool isDir);

// The container of a virtual path: "/" for an empty path or "."; otherwise
// the parent of the rooted, cleaned path ("/" is its own container).
std::string PermContainer(std::string_view path);

// True when pattern a is more specific than pattern b (literal characters,
// then fewer "*"); used to order overlapping patterns.
bool MoreSpecificPattern(std::string_view a, std::string_view b);

}  // namespace storlay
