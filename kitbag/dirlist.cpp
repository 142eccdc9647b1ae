#include "kitbag/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "kitbag/oserror.h"
#include "kitbag/pathclean.h"
#include "kitbag/pathlex.h"
#include "kitbag/wildcard.h"

namespace kitbag {

namespace detail {

Error CancelledCallError(const Error& cause, const Error& callErr) {
  return platform::errors::Errorf("%w: %v", cause, callErr.Message());
}

Error AbandonedCallError(const Error& cause) {
  return platform::errors::Errorf(
      "%w: the storage did not answer and did not honor the cancellation", cause);
}

}  // namespace detail

namespace {

int InterruptSignal() { return SIGRTMIN + 5; }

void NoOpHandler(int) {}

class SignalThreadIOImpl final : public ThreadIO {
 public:
  SignalThreadIOImpl() {
    struct sigaction sa {};
    sa.sa_handler = NoOpHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
    sigaction(InterruptSignal(), &sa, nullptr);
  }
  uint64_t current() override { return static_cast<uint64_t>(pthread_self()); }
  void cancel(uint64_t thread) override {
    pthread_kill(static_cast<pthread_t>(thread), InterruptSignal());
  }
};

// A folder's entries as readdir gives them, each described without
// following links. The mode word follows the listing's rule for its type
// flags and keeps the entry's own permission bits.
class ReaddirSource final : public DirEntrySource {
 public:
  explicit ReaddirSource(std::string dir) : dir_(std::move(dir)) {}
  ~ReaddirSource() override {
    if (d_) ::closedir(d_);
  }
  ReaddirSource(const ReaddirSource&) = delete;
  ReaddirSource& operator=(const ReaddirSource&) = delete;

  platform::Status Open() {
    d_ = ::opendir(dir_.c_str());
    if (!d_) return platform::Fail(PathErr("open", dir_, errno));
    return platform::Ok();
  }

  Result<std::optional<FileInfo>> Next() override {
    while (true) {
      errno = 0;
      struct dirent* de = ::readdir(d_);
      if (!de) {
        if (errno != 0) return platform::Fail(PathErr("readdirent", dir_, errno));
        return std::optional<FileInfo>();
      }
      std::string name = de->d_name;
      if (name == "." || name == "..")
        return std::optional<FileInfo>(FileInfo(name, 0, ModeDir, {}));
      struct stat st;
      if (::fstatat(::dirfd(d_), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int e = errno;
        if (e == ENOENT) continue;  // removed since it was read
        return platform::Fail(PathErr("lstat", diskpath::Join(dir_, name), e));
      }
      FileInfo fi = FileInfoFromStat(name, st);
      fi.SetMode((ListingMode(st.st_mode) & ~ModePerm) | (st.st_mode & ModePerm));
      return std::optional<FileInfo>(std::move(fi));
    }
  }

  static FileMode ListingMode(uint32_t m) {
    uint32_t attrs = (m & S_IWUSR) ? 0 : kAttrReadOnly;
    uint32_t tag = 0;
    switch (m & S_IFMT) {
      case S_IFDIR:
        attrs |= kAttrDirectory;
        break;
      case S_IFLNK:
        attrs |= kAttrReparsePoint;
        tag = kTagSymlink;
        break;
      case S_IFSOCK:
        attrs |= kAttrReparsePoint;
        tag = kTagAfUnix;
        break;
      case S_IFREG:
        break;
      default:
        attrs |= kAttrReparsePoint;
        tag = 0x80000000;
        break;  // irregular
    }
    return FindDataMode(attrs, tag, LegacyLinkRule());
  }

 private:
  std::string dir_;
  DIR* d_ = nullptr;
};

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

Result<FileInfo> StatFollow(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return platform::Fail(PathErr("stat", p, errno));
  return FileInfoFromStat(diskpath::Base(p), st);
}

}  // namespace

ThreadIO& SignalThreadIO() {
  static SignalThreadIOImpl tio;
  return tio;
}

Result<std::vector<FileInfo>> collectDirEntries(const Ctx& ctx, DirEntrySource& src) {
  std::shared_ptr<Progress> progress = ProgressOf(ctx);
  std::unordered_set<std::string> seen;
  std::vector<FileInfo> entries;
  while (true) {
    if (Error e = ctxDone(ctx)) return platform::Fail(e);
    Result<std::optional<FileInfo>> next = src.Next();
    if (!next) return platform::Fail(next.error());
    if (!next->has_value()) return entries;
    FileInfo& fi = **next;
    if (fi.Name().empty())
      return platform::Fail(platform::errors::Errorf("%w: an entry without a name after %d entries",
                                                     ErrImplausibleListing, entries.size()));
    if (!seen.insert(fi.Name()).second)
      return platform::Fail(
          platform::errors::Errorf("%w: %q was returned a second time after %d entries",
                                   ErrImplausibleListing, fi.Name(), entries.size()));
    if (progress) progress->Report();
    if (fi.Name() != "." && fi.Name() != "..") entries.push_back(std::move(fi));
  }
}

Result<std::vector<FileInfo>> readDirectory(const Ctx& ctx, const std::string& dir) {
  Ctx keep = ctx ? ctx : platform::Background();
  std::function<Result<std::vector<FileInfo>>()> call = [keep,
                                                         dir]() -> Result<std::vector<FileInfo>> {
    ReaddirSource src(dir);
    if (auto st = src.Open(); !st) return platform::Fail(st.error());
    return collectDirEntries(keep, src);
  };
  return runCancellable<std::vector<FileInfo>>(keep, std::move(call), SignalThreadIO(),
                                               kListingGrace);
}

std::string globDirOf(PathStyle style, std::string_view dir) {
  if (dir.empty()) return ".";
  std::string_view vol = lexpath::VolumeName(style, dir);
  if (dir.size() == vol.size() + 1 && lexpath::IsSeparator(style, dir.back()))
    return std::string(dir);
  if (style == PathStyle::Windows && dir.size() == 2 && dir[1] == ':')
    return std::string(dir) + ".";
  return std::string(dir.substr(0, dir.size() - 1));
}

Result<std::vector<std::string>> globPaths(const Ctx& ctx, std::string_view pattern) {
  std::string pat(pattern);
  if (!HasWildcards(pat)) {
    if (Exists(pat)) return std::vector<std::string>{pat};
    return std::vector<std::string>{};
  }
  auto [dirPart, file] = lexpath::Split(kNativeStyle, pat);
  std::string dir = globDirOf(kNativeStyle, dirPart);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::vector<std::string>{};
  Result<std::vector<FileInfo>> list = readDirectory(ctx, dir);
  if (!list) {
    if (Error e = ctxDone(ctx)) return platform::Fail(list.error());
    return std::vector<std::string>{};
  }
  std::vector<std::string> names;
  for (const FileInfo& fi : *list)
    if (WildcardMatch(file, fi.Name())) names.push_back(fi.Name());
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(diskpath::Join(dir, n));
  return out;
}

Result<std::vector<std::string>> GlobContext(const Ctx& ctx, std::string_view pattern) {
  return globPaths(ctx, pattern);
}

Result<std::vector<FileInfo>> BufferedReadDirContext(const Ctx& ctxIn, std::string_view path) {
  Ctx ctx = ctxIn ? ctxIn : platform::Background();
  std::string p = diskpath::Clean(path);
  if (!HasWildcards(p)) {
    Result<FileInfo> fi = StatFollow(p);
    if (!fi) return platform::Fail(fi.error());
    if (!fi->IsDir()) return platform::Fail(platform::errors::Errorf("not a directory: %s", p));
    Result<std::vector<FileInfo>> list = readDirectory(ctx, p);
    if (!list && list.error().Is(ErrImplausibleListing))
      return platform::Fail(platform::errors::Errorf("reading directory %s: %w", p, list.error()));
    return list;
  }
  Result<std::vector<std::string>> matches = globPaths(ctx, p);
  if (!matches) return platform::Fail(matches.error());
  std::vector<FileInfo> out;
  for (const std::string& m : *matches) {
    if (Error e = ctxDone(ctx)) return platform::Fail(e);
    Result<FileInfo> fi = StatFollow(m);
    if (!fi) return platform::Fail(fi.error());
    ReportProgress(ctx);
    out.push_back(std::move(*fi));
  }
  return out;
}

Result<std::vector<FileInfo>> BufferedReadDir(std::string_view path) {
  return BufferedReadDirContext(platform::Background(), path);
}

}  // namespace kitbag
