// Tree walk and removal under a cancellation context: every folder is read
// through the cancellable listing (a share that stops answering cannot hang
// them), links are never entered, and each entry handled counts one step of
// progress so that a progress deadline keeps them alive while they advance.
//
// Thread-safety: both run on the caller's thread and keep no shared state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kitbag/dirlist.h"

namespace kitbag {

// A visitor answer that skips the folder (or, for a file, its remaining
// siblings); the walk goes on after it.
inline const Error SkipDir = Error::Sentinel("skip this directory");
// A visitor answer that ends the walk without error.
inline const Error SkipAll = Error::Sentinel("skip everything and stop the walk");

// info is null when the path could not be examined; err is that failure,
// or the failure to list the folder.
using WalkVisitor =
    std::function<Error(const std::string& path, const FileInfo* info, const Error& err)>;
using FolderReader = std::function<Result<std::vector<FileInfo>>(const Ctx&, const std::string&)>;

// Visits root and, depth first in byte-wise name order, everything below it;
// folders before their entries.
Error walkWith(const Ctx& ctx, const std::string& root, const WalkVisitor& visit,
               const FolderReader& reader);
Error WalkContext(const Ctx& ctx, const std::string& root, const WalkVisitor& visit);

// Removes path and everything below it. Already gone counts as success; a
// path ending in "." is refused; entries that cannot be removed are passed
// over and the first failure is returned after trying the folder itself.
Error removeAllWith(const Ctx& ctx, const std::string& path, const FolderReader& reader);
Error RemoveAllContext(const Ctx& ctx, const std::string& path);

}  // namespace kitbag
