#include "storlay/listing.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "kitbag/pathclean.h"
#include "kitbag/pathlex.h"
#include "kitbag/wildcard.h"

namespace storlay {

namespace {

class MemDirReader final : public DirReader {
 public:
  explicit MemDirReader(std::vector<FileInfo> e) : cache_(std::move(e)) {}
  void AddToList(const std::vector<FileInfo>& entries) override {
    cache_.insert(cache_.end(), entries.begin(), entries.end());
  }
  int64_t Count() const override { return static_cast<int64_t>(cache_.size()); }
  Result<std::vector<FileInfo>> List(int64_t skip, int64_t limit) override {
    if (skip < 0) skip = 0;
    if (skip >= Count()) return std::vector<FileInfo>{};
    int64_t end = limit <= 0 ? Count() : std::min(Count(), skip + limit);
    return std::vector<FileInfo>(cache_.begin() + skip, cache_.begin() + end);
  }
  std::vector<FileInfo> ListAll() override { return cache_; }
  void RemoveFromList(const std::vector<std::string>& names) override {
    cache_ = RemoveNamed(std::move(cache_), names).first;
  }
  void Sort(DirSortBy by, DirSortDirection dir) override { SortFileInfos(cache_, by, dir); }
  std::string SvcName() const override { return "vfs-mem-dir"; }

 private:
  std::vector<FileInfo> cache_;
};

}  // namespace

DirReaderPtr NewMemDirReader(std::vector<FileInfo> entries) {
  return std::make_unique<MemDirReader>(std::move(entries));
}

void SortFileInfos(std::vector<FileInfo>& list, int by, int direction) {
  const bool asc = direction == Ascending;
  auto name = [asc](const FileInfo& a, const FileInfo& b) {
    return asc ? a.Name() < b.Name() : a.Name() > b.Name();
  };
  switch (by) {
    case DirSortByNameDirsFirst:
      std::sort(list.begin(), list.end(), [&](const FileInfo& a, const FileInfo& b) {
        if (a.IsDir() != b.IsDir()) return a.IsDir();
        return name(a, b);
      });
      break;
    case DirSortByName:
      std::sort(list.begin(), list.end(), name);
      break;
    case DirSortBySize:
      std::sort(list.begin(), list.end(), [asc](const FileInfo& a, const FileInfo& b) {
        return asc ? a.Size() < b.Size() : a.Size() > b.Size();
      });
      break;
    case DirSortByTime:
      std::sort(list.begin(), list.end(), [asc](const FileInfo& a, const FileInfo& b) {
        return asc ? a.ModTime() < b.ModTime() : a.ModTime() > b.ModTime();
      });
      break;
    default:
      break;
  }
}

std::string DirSortByString(int by) {
  switch (by) {
    case 0:
      return "DirSortByNameDirsFirst";
    case 1:
      return "DirSortByName";
    case 2:
      return "DirSortBySize";
    case 3:
      return "DirSortByTime";
    default:
      return "Unknown";
  }
}

std::string DirSortDirectionString(int d) {
  return d == 0 ? "Ascending" : d == 1 ? "Descending" : "Unknown";
}

std::pair<std::string, std::string> SplitListingMask(std::string_view path) {
  if (!kitbag::HasWildcards(path)) return {std::string(path), ""};
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return {kitbag::slashpath::Dir(p), kitbag::slashpath::Base(p)};
}

void FilterDirReaderByGlob(DirReader& reader, std::string_view mask) {
  if (!kitbag::HasWildcards(mask)) return;
  std::vector<std::string> drop;
  for (const FileInfo& fi : reader.ListAll())
    if (!kitbag::WildcardMatch(mask, fi.Name())) drop.push_back(fi.Name());
  if (!drop.empty()) reader.RemoveFromList(drop);
}

std::vector<std::string> NamesMatching(DirReader& reader, const std::vector<std::string>& masks) {
  std::vector<std::string> out;
  if (masks.empty()) return out;
  std::set<std::string> seen;
  for (const FileInfo& fi : reader.ListAll()) {
    for (const std::string& m : masks) {
      if (kitbag::WildcardMatch(m, fi.Name())) {
        if (seen.insert(fi.Name()).second) out.push_back(fi.Name());
        break;
      }
    }
  }
  return out;
}

std::pair<std::vector<FileInfo>, int> RemoveNamed(std::vector<FileInfo> entries,
                                                  const std::vector<std::string>& names) {
  if (names.empty() || entries.empty()) return {std::move(entries), 0};
  std::set<std::string> drop(names.begin(), names.end());
  std::vector<FileInfo> keep;
  int removed = 0;
  for (FileInfo& fi : entries) {
    if (drop.count(fi.Name()))
      ++removed;
    else
      keep.push_back(std::move(fi));
  }
  return {std::move(keep), removed};
}

std::vector<std::string> NestedPaths(std::string_view path) {
  std::string c = kitbag::slashpath::Clean(path);
  std::string_view v = c;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  std::vector<std::string> out;
  if (v.empty() || v == ".") return {"/"};
  std::string acc;
  size_t pos = 0;
  while (true) {
    size_t i = v.find('/', pos);
    acc += "/";
    acc += v.substr(pos, i == v.npos ? v.npos : i - pos);
    out.push_back(acc);
    if (i == v.npos) break;
    pos = i + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string InfoTypeToStr(const FileInfo* info) {
  if (!info) return "unknown";
  if (info->IsDir()) return "dir";
  if ((info->Mode() & ModeType) == 0) return "file";
  if (info->Mode() & ModeSymlink) return "symlink";
  return "unknown";
}

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// A process-wide pool of copy buffers; idle buffers beyond a few are freed.
class BufferPool {
 public:
  std::unique_ptr<std::byte[]> Get() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return std::make_unique<std::byte[]>(kCopyBuffer);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<std::byte[]> b) {
    std::lock_guard lk(mu_);
    if (free_.size() < 16) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::byte[]>> free_;
};

BufferPool& Pool() {
  static BufferPool p;
  return p;
}

}  // namespace

Result<int64_t> CopyContents(Writer& dst, Reader& src) {
  auto buf = Pool().Get();
  int64_t total = 0;
  Error err;
  while (true) {
    Result<size_t> n = src.Read(std::span<std::byte>(buf.get(), kCopyBuffer));
    if (!n) {
      if (!n.error().Is(platform::ErrEOF)) err = n.error();
      break;
    }
    if (*n == 0) continue;
    Result<size_t> w = dst.Write(std::span<const std::byte>(buf.get(), *n));
    if (!w) {
      err = w.error();
      break;
    }
    total += static_cast<int64_t>(*w);
  }
  Pool().Put(std::move(buf));
  if (err) return platform::Fail(err);
  return total;
}

storlay::StatVFS StatVFSFromUsage(uint64_t total, uint64_t freeBytes, uint64_t inodes,
                                  uint64_t freeInodes) {
  storlay::StatVFS s;
  s.Bsize = s.Frsize = 4096;
  s.Blocks = total / 4096;
  s.Bfree = s.Bavail = freeBytes / 4096;
  if (inodes != 0) {
    s.Files = inodes;
    s.Ffree = s.Favail = freeInodes;
  } else {
    s.Files = total / 16384;
    s.Ffree = s.Favail = freeBytes / 16384;
  }
  s.Namemax = 255;
  return s;
}

Result<storlay::StatVFS> GetStatVFSforLocalFS(const std::string& diskPath) {
  struct statvfs v;
  if (::statvfs(diskPath.c_str(), &v) != 0)
    return platform::Fail(kitbag::PathErr("statvfs", diskPath, errno));
  uint64_t total = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
  uint64_t freeBytes = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  return StatVFSFromUsage(total, freeBytes, v.f_files, v.f_ffree);
}

storlay::StatVFS DefaultStatVFSValueWhenUnavailable() {
  storlay::StatVFS s;
  s.Bsize = s.Frsize = 4096;
  s.Blocks = 4294967296ull;
  s.Bfree = s.Bavail = 2147483648ull;
  s.Files = 4294967296ull;
  s.Ffree = s.Favail = 2147483648ull;
  s.Namemax = 255;
  return s;
}

std::string SafePtrToString(const std::optional<std::string>& v) { return v ? *v : std::string(); }
int64_t SafePtrToInt64(const std::optional<int64_t>& v) { return v ? *v : 0; }
SysTime SafePtrToTime(const std::optional<SysTime>& v) { return v ? *v : SysTime{}; }
std::optional<std::string> StringOrNil(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace storlay
