// Listing and copy helpers shared by every backend and the session: the
// in-memory DirReader, the sort of listings, glob masks in listing paths,
// removal of named entries, the parent chain that object stores create one by
// one, entry kind names, the pooled stream copy and volume statistics.
//
// Thread-safety: free functions are safe for concurrent use; a DirReader is
// used by one task at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storlay/vfs.h"

namespace storlay {

// A listing held in memory (service name "vfs-mem-dir").
DirReaderPtr NewMemDirReader(std::vector<FileInfo> entries = {});

// Sorts in place by the key; direction 0 ascending, anything else
// descending; an unknown key leaves the list as it is. Not stable.
void SortFileInfos(std::vector<FileInfo>& list, int by, int direction);
std::string DirSortByString(int by);
std::string DirSortDirectionString(int direction);

// (path, "") without wildcards; otherwise (parent directory, last element).
std::pair<std::string, std::string> SplitListingMask(std::string_view path);
// Removes from the reader the entries the mask does not match (only when
// the mask holds "*" or "?").
void FilterDirReaderByGlob(DirReader& reader, std::string_view mask);
// Names (in reader order, once each) that match at least one mask.
std::vector<std::string> NamesMatching(DirReader& reader, const std::vector<std::string>& masks);
// The entries whose name is not among names (exact), and how many went.
std::pair<std::vector<FileInfo>, int> RemoveNamed(std::vector<FileInfo> entries,
                                                  const std::vector<std::string>& names);
// Every ancestor of the path and the path itself, rooted, shortest first.
std::vector<std::string> NestedPaths(std::string_view path);
// "dir", "file", "symlink" or "unknown" (nullptr gives "unknown").
std::string InfoTypeToStr(const FileInfo* info);

// Copies until the source ends through a pooled 1 MiB buffer; returns the
// bytes written. Reaching the end of the source is no error.
Result<int64_t> CopyContents(Writer& dst, Reader& src);

// Volume statistics of the disk holding the path (4096-byte blocks).
Result<storlay::StatVFS> GetStatVFSforLocalFS(const std::string& diskPath);
// The record built from usage figures (inode counts 0 when unknown).
storlay::StatVFS StatVFSFromUsage(uint64_t totalBytes, uint64_t freeBytes, uint64_t inodes,
                                  uint64_t freeInodes);
// 16 TiB of which 8 TiB free: the answer when storage cannot tell.
storlay::StatVFS DefaultStatVFSValueWhenUnavailable();

std::string SafePtrToString(const std::optional<std::string>& v);
int64_t SafePtrToInt64(const std::optional<int64_t>& v);
SysTime SafePtrToTime(const std::optional<SysTime>& v);
std::optional<std::string> StringOrNil(const std::string& s);

}  // namespace storlay
