#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kitbag/pathclean.h"
#include "kitbag/pathlex.h"
#include "kitbag/treewalk.h"
#include "kitbag/wildcard.h"
#include "storlay/listing.h"
#include "storlay/localfs/local_file.h"
#include "storlay/localfs/localfs.h"
#include "storlay/staging/names.h"
#include "storlay/staging/staged_file.h"

namespace storlay::localfs {

using kitbag::PathErr;
using platform::Fail;
using platform::Ok;

namespace {

// Reads and writes a descriptor that somebody else owns.
class FdIO final : public Reader, public Writer {
 public:
  FdIO(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    while (true) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(PathErr("read", path_, errno));
      if (n == 0) return Fail(platform::ErrEOF);
      return static_cast<size_t>(n);
    }
  }
  Result<size_t> Write(std::span<const std::byte> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(PathErr("write", path_, errno));
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
  std::string path_;
};

Status MakeParents(const std::string& dir) {
  std::string cur;
  for (const std::string& e : kitbag::splitPathElements(kitbag::kNativeStyle, dir)) {
    cur += "/" + e;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(PathErr("mkdir", cur, errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(PathErr("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(PathErr("mkdir", dir, ENOTDIR));
  return Ok();
}

std::vector<int> openFilePerms(int flags) {
  std::vector<int> ids;
  auto add = [&](int id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  if (flags & OpenCreate) add(perm::filePut);
  switch (flags & OpenAccessMask) {
    case OpenReadOnly:
      add(perm::fileGet);
      break;
    case OpenWriteOnly:
      add(perm::filePut);
      break;
    case OpenReadWrite:
      add(perm::fileGet);
      add(perm::filePut);
      break;
    default:
      break;
  }
  return ids;
}

int OsFlags(int flags) {
  return (flags & (OpenAccessMask | OpenCreate | OpenTruncate | OpenAppend | O_EXCL)) | O_CLOEXEC;
}

Error Err(const Status& s) { return s ? Error() : s.error(); }

}  // namespace

std::vector<int> OpenFilePermsForTest(int flags) { return openFilePerms(flags); }

#define FAIL_LOGGED(fn, tag, err, ...)                  \
  do {                                                  \
    Error e_ = (err);                                   \
    LogFn(Severity::Error, fn, tag, e_, {__VA_ARGS__}); \
    return Fail(Scrub(e_, path));                       \
  } while (0)

// ----------------------------------------------------------------- stat

Result<FileInfo> LocalFS::Stat(const Ctx&, const std::string& path) {
  Resolved r = resolvePath(path, false, {perm::dirList});
  if (r.err) {
    LogFn(LookupSeverity(r.err), "Stat", "resolvePath", r.err, {LKV("name", path)});
    return Fail(Scrub(r.err));
  }
  LogFn(Severity::Debug, "Stat", "stat", Error(), {LKV("name", path)});
  return r.info;
}

Result<FileInfo> LocalFS::Lstat(const Ctx&, const std::string& path) {
  Resolved r = resolvePath(path, true, {perm::dirList});
  if (r.err) {
    LogFn(LookupSeverity(r.err), "Lstat", "resolvePath", r.err, {LKV("name", path)});
    return Fail(Scrub(r.err));
  }
  LogFn(Severity::Debug, "Lstat", "lstat", Error(), {LKV("name", path)});
  return r.info;
}

// --------------------------------------------------------- directories

Status LocalFS::Mkdir(const Ctx&, const std::string& path) {
  const char* fn = "Mkdir";
  if (auto st = checkContainerPerms(path, {perm::dirMake}); !st)
    FAIL_LOGGED(fn, "checkContainerPerms", st.error(), LKV("name", path));
  Resolved r = resolvePath(path, false, {});
  if (r.exists) {
    if (r.info.IsDir()) return Ok();
    FAIL_LOGGED(fn, "info.IsDir", ErrMkdirTargetExists, LKV("name", path));
  }
  if (r.disk.empty()) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  if (::mkdir(r.disk.c_str(), 0755) != 0)
    FAIL_LOGGED(fn, "os.Mkdir", PathErr("mkdir", r.disk, errno), LKV("name", path));
  LogFn(Severity::Debug, fn, "created", Error(), {LKV("name", path)});
  return Ok();
}

Status LocalFS::MkdirAll(const Ctx&, const std::string& path) {
  const char* fn = "MkdirAll";
  if (auto st = checkContainerPerms(path, {perm::dirMake}); !st)
    FAIL_LOGGED(fn, "checkContainerPerms", st.error(), LKV("name", path));
  Resolved r = resolvePath(path, false, {});
  if (r.exists) {
    if (r.info.IsDir()) return Ok();
    FAIL_LOGGED(fn, "info.IsDir", ErrMkdirTargetExists, LKV("name", path));
  }
  if (r.disk.empty()) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  if (auto st = MakeParents(r.disk); !st)
    FAIL_LOGGED(fn, "os.MkdirAll", st.error(), LKV("name", path));
  LogFn(Severity::Debug, fn, "created", Error(), {LKV("name", path)});
  return Ok();
}

Status LocalFS::Rmdir(const Ctx&, const std::string& path) {
  const char* fn = "Rmdir";
  if (auto st = checkContainerPerms(path, {perm::dirDelete}); !st)
    FAIL_LOGGED(fn, "checkContainerPerms", st.error(), LKV("name", path));
  Resolved r = resolvePath(path, false, {});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  if (!r.info.IsDir()) FAIL_LOGGED(fn, "info.IsDir", ErrNotADirectory, LKV("name", path));
  if (::rmdir(r.disk.c_str()) != 0)
    FAIL_LOGGED(fn, "os.Remove", PathErr("remove", r.disk, errno), LKV("name", path));
  LogFn(Severity::Debug, fn, "removed", Error(), {LKV("name", path)});
  return Ok();
}

Status LocalFS::RemoveAll(const Ctx& ctx, const std::string& path) {
  const char* fn = "RemoveAll";
  if (auto st = checkContainerPerms(path, {perm::dirDelete}); !st)
    FAIL_LOGGED(fn, "checkContainerPerms", st.error(), LKV("name", path));
  Resolved r = resolvePath(path, false, {});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  if (!r.info.IsDir()) FAIL_LOGGED(fn, "info.IsDir", ErrNotADirectory, LKV("name", path));
  if (Error e = kitbag::RemoveAllContext(ctx, r.disk))
    FAIL_LOGGED(fn, "os.RemoveAll", e, LKV("name", path));
  LogFn(Severity::Debug, fn, "removed", Error(), {LKV("name", path)});
  return Ok();
}

Result<DirReaderPtr> LocalFS::ReadDir(const Ctx& ctx, const std::string& path) {
  const char* fn = "ReadDir";
  auto start = platform::Clock::now();
  std::string dir = path, mask;
  if (kitbag::HasWildcards(path)) std::tie(dir, mask) = SplitListingMask(path);
  Resolved r = resolvePath(dir, false, {perm::dirList});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  if (!r.info.IsDir()) FAIL_LOGGED(fn, "info.IsDir", ErrNotADirectory, LKV("name", path));
  std::string listPath = mask.empty() ? r.disk : r.disk + "/" + mask;
  auto reader = NewLocalFsDirReaderContext(ctx, shared_from_this(), listPath);
  if (!reader) FAIL_LOGGED(fn, "NewLocalFsDirReader", reader.error(), LKV("name", path));
  LogFn(Severity::Debug, fn, "done", Error(), {LKV("name", path), LKV("count", (*reader)->Count())},
        start);
  return std::move(*reader);
}

// ------------------------------------------------------------ namespace

Status LocalFS::Rename(const Ctx&, const std::string& oldPath, const std::string& newPath) {
  const char* fn = "Rename";
  const std::string& path = oldPath;
  Resolved o = resolvePath(oldPath, false, {});
  if (o.err) FAIL_LOGGED(fn, "resolvePath", o.err, LKV("source", oldPath));
  Resolved n = resolvePath(newPath, false, {});
  if (n.err && !(kitbag::IsNotExist(n.err) && !n.disk.empty()))
    FAIL_LOGGED(fn, "resolvePath", n.err, LKV("target", newPath));
  if (auto st = checkRenamePerms(oldPath, newPath, o.info.IsDir()); !st)
    FAIL_LOGGED(fn, "checkRenamePerms", st.error(), LKV("source", oldPath), LKV("target", newPath));
  if (int e = RenameDisk(o.disk, n.disk); e != 0) {
    if (e != EXDEV)
      FAIL_LOGGED(fn, "rename", kitbag::LinkErr("rename", o.disk, n.disk, e),
                  LKV("source", oldPath), LKV("target", newPath));
    if (auto st = moveAcrossDevices(o.disk, n.disk, n.exists); !st)
      FAIL_LOGGED(fn, "rename", st.error(), LKV("source", oldPath), LKV("target", newPath));
  }
  LogFn(Severity::Debug, fn, "renamed", Error(), {LKV("source", oldPath), LKV("target", newPath)});
  return Ok();
}

Status LocalFS::Remove(const Ctx&, const std::string& path) {
  const char* fn = "Remove";
  if (auto st = checkContainerPerms(path, {perm::fileDelete}); !st)
    FAIL_LOGGED(fn, "checkContainerPerms", st.error(), LKV("name", path));
  Resolved r = resolvePath(path, false, {});
  if (r.err) {
    // A dangling link still names something that can be removed.
    Resolved l = resolvePath(path, true, {});
    if (l.err || !(l.info.Mode() & ModeSymlink))
      FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
    r = l;
  }
  if (r.info.IsDir()) FAIL_LOGGED(fn, "info.IsDir", ErrNotAFile, LKV("name", path));
  if (::unlink(r.disk.c_str()) != 0)
    FAIL_LOGGED(fn, "os.Remove", PathErr("remove", r.disk, errno), LKV("name", path));
  LogFn(Severity::Debug, fn, "removed", Error(), {LKV("name", path)});
  return Ok();
}

Status LocalFS::Symlink(const Ctx&, const std::string& target, const std::string& link) {
  const char* fn = "Symlink";
  const std::string& path = link;
  Resolved t = resolvePath(target, false, {perm::symlink});
  if (t.err) {
    Error e = kitbag::IsNotExist(t.err) && !t.disk.empty() ? ErrSymlinkTargetMissing : t.err;
    FAIL_LOGGED(fn, "name.resolvePath", e, LKV("name", target), LKV("linkName", link));
  }
  // The folder that receives the link must allow making links there too.
  if (auto st = checkContainerPerms(link, {perm::symlink}); !st)
    FAIL_LOGGED(fn, "checkContainerPerms", st.error(), LKV("name", target), LKV("linkName", link));
  Resolved l = resolvePath(link, true, {});
  if (l.exists)
    FAIL_LOGGED(fn, "linkName.resolvePath", ErrSymlinkNameExists, LKV("linkName", link));
  if (!kitbag::IsNotExist(l.err) || l.disk.empty())
    FAIL_LOGGED(fn, "linkName.resolvePath", l.err, LKV("linkName", link));
  if (::symlink(t.disk.c_str(), l.disk.c_str()) != 0)
    FAIL_LOGGED(fn, "os.Symlink", kitbag::LinkErr("symlink", t.disk, l.disk, errno),
                LKV("linkName", link));
  LogFn(Severity::Debug, fn, "created", Error(), {LKV("name", target), LKV("linkName", link)});
  return Ok();
}

// ------------------------------------------------------------ attributes

namespace {
int MetaPerm(const Resolved& r) {
  return r.info.IsDir() ? perm::dirEditMetadata : perm::fileEditMetadata;
}
}  // namespace

Status LocalFS::Chown(const Ctx&, const std::string& path, int, int) {
  const char* fn = "Chown";
  Resolved r = resolvePath(path, false, {});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  if (auto st = checkContainerPerms(path, {MetaPerm(r)}); !st)
    FAIL_LOGGED(fn, "CheckPerms", st.error(), LKV("name", path));
  // Owners are not given away: a worker running as root must not hand a
  // user's files to another account.
  FAIL_LOGGED(fn, "os.Chown", PathErr("chown", r.disk, ENOTSUP), LKV("name", path));
}

Status LocalFS::Chmod(const Ctx&, const std::string& path, FileMode mode) {
  const char* fn = "Chmod";
  Resolved r = resolvePath(path, false, {});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  if (auto st = checkContainerPerms(path, {MetaPerm(r)}); !st)
    FAIL_LOGGED(fn, "CheckPerms", st.error(), LKV("name", path));
  if (::chmod(r.disk.c_str(), mode & ModePerm) != 0)
    FAIL_LOGGED(fn, "os.Chmod", PathErr("chmod", r.disk, errno), LKV("name", path));
  LogFn(Severity::Debug, fn, "chmoded", Error(), {LKV("name", path)});
  return Ok();
}

Status LocalFS::Chtimes(const Ctx&, const std::string& path, SysTime atime, SysTime mtime) {
  const char* fn = "Chtimes";
  Resolved r = resolvePath(path, false, {});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  if (auto st = checkContainerPerms(path, {MetaPerm(r)}); !st)
    FAIL_LOGGED(fn, "CheckPerms", st.error(), LKV("name", path));
  auto ts = [](SysTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec s;
    s.tv_sec = static_cast<time_t>(ns / 1000000000);
    s.tv_nsec = static_cast<long>(ns % 1000000000);
    if (s.tv_nsec < 0) {
      s.tv_nsec += 1000000000;
      --s.tv_sec;
    }
    return s;
  };
  struct timespec times[2] = {ts(atime), ts(mtime)};
  if (::utimensat(AT_FDCWD, r.disk.c_str(), times, 0) != 0)
    FAIL_LOGGED(fn, "os.Chtimes", PathErr("chtimes", r.disk, errno), LKV("name", path));
  LogFn(Severity::Debug, fn, "chtimed", Error(), {LKV("name", path)});
  return Ok();
}

Status LocalFS::Truncate(const Ctx&, const std::string& path, int64_t size) {
  const char* fn = "Truncate";
  Resolved r = resolvePath(path, false, {perm::fileModify});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  if (r.info.IsDir()) FAIL_LOGGED(fn, "info.IsDir", ErrNotAFile, LKV("name", path));
  if (::truncate(r.disk.c_str(), size) != 0)
    FAIL_LOGGED(fn, "os.Truncate", PathErr("truncate", r.disk, errno), LKV("name", path));
  LogFn(Severity::Debug, fn, "truncated", Error(), {LKV("name", path)});
  return Ok();
}

// -------------------------------------------------------------- files

Result<FilePtr> LocalFS::Open(const Ctx&, const std::string& path, int64_t offset) {
  const char* fn = "Open";
  Resolved r = resolvePath(path, false, {perm::fileGet});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  if (r.info.IsDir()) FAIL_LOGGED(fn, "info.IsDir", ErrNotAFile, LKV("name", path));
  platform::UniqueFd fd(::open(r.disk.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) FAIL_LOGGED(fn, "os.Open", PathErr("open", r.disk, errno), LKV("name", path));
  if (offset > 0 && ::lseek(fd.Get(), offset, SEEK_SET) < 0)
    FAIL_LOGGED(fn, "Seek", PathErr("seek", r.disk, errno), LKV("name", path));
  LogFn(Severity::Debug, fn, "opened", Error(), {LKV("name", path)});
  return FilePtr(std::make_unique<LocalFile>(r.disk, std::move(fd), std::max<int64_t>(offset, 0),
                                             shared_from_this()));
}

Result<FilePtr> LocalFS::OpenFile(const Ctx&, const std::string& path, int flags) {
  const char* fn = "OpenFile";
  Resolved r = resolvePath(path, false, openFilePerms(flags));
  if (r.err && !(kitbag::IsNotExist(r.err) && !r.disk.empty()))
    FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  if (r.exists && r.info.IsDir()) FAIL_LOGGED(fn, "info.IsDir", ErrNotAFile, LKV("name", path));
  platform::UniqueFd fd(::open(r.disk.c_str(), OsFlags(flags), 0644));
  if (!fd) FAIL_LOGGED(fn, "os.OpenFile", PathErr("open", r.disk, errno), LKV("name", path));
  LogFn(Severity::Debug, fn, "opened", Error(), {LKV("name", path)});
  int access = flags & OpenAccessMask;
  if (access == OpenWriteOnly || access == OpenReadWrite)
    return FilePtr(
        LocalFile::NewWriter(r.disk, std::move(fd), shared_from_this(), flags, r.exists));
  return FilePtr(std::make_unique<LocalFile>(r.disk, std::move(fd), 0, shared_from_this()));
}

// ---------------------------------------------------------- volume, hash

Result<int64_t> LocalFS::GetFreeSpace(const Ctx&, const std::string& path) {
  const char* fn = "GetFreeSpace";
  Resolved r = resolvePath(path, false, {});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("dirName", path));
  auto s = GetStatVFSforLocalFS(r.disk);
  if (!s) FAIL_LOGGED(fn, "GetStatVFSforLocalFS", s.error(), LKV("dirName", path));
  int64_t free = static_cast<int64_t>(s->Bavail * s->Bsize);
  LogFn(Severity::Debug, fn, "free", Error(), {LKV("dirName", path), LKV("free", free)});
  return free;
}

Result<storlay::StatVFS> LocalFS::StatVFS(const Ctx&, const std::string& path) {
  const char* fn = "StatVFS";
  Resolved r = resolvePath(path, false, {});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  auto s = GetStatVFSforLocalFS(r.disk);
  if (!s) FAIL_LOGGED(fn, "GetStatVFSforLocalFS", s.error(), LKV("path", r.disk));
  LogFn(Severity::Debug, fn, "statvfs", Error(), {LKV("path", r.disk)});
  return *s;
}

Result<std::string> LocalFS::Hash(const Ctx&, const std::string& path, const std::string& algo,
                                  int64_t from, int64_t to) {
  const char* fn = "Hash";
  Resolved r = resolvePath(path, false, {perm::fileGet});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  if (r.info.IsDir()) FAIL_LOGGED(fn, "info.IsDir", ErrNotAFile, LKV("name", path));
  auto h = getHashForLocalFS(r.disk, algo, from, to);
  if (!h) FAIL_LOGGED(fn, "getHashForLocalFS", h.error(), LKV("name", path));
  LogFn(Severity::Debug, fn, "hashed", Error(), {LKV("name", path), LKV("hashcode", *h)});
  return *h;
}

Result<int64_t> LocalFS::TreeSize(const Ctx& ctx, const std::string& path) {
  const char* fn = "TreeSize";
  Resolved r = resolvePath(path, false, {perm::dirList});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  if (!r.info.IsDir()) FAIL_LOGGED(fn, "info.IsDir", ErrNotADirectory, LKV("name", path));
  auto size = treeSize(ctx, r.disk);
  if (!size) FAIL_LOGGED(fn, "GetTreeSizeForLocalFS", size.error(), LKV("name", path));
  LogFn(Severity::Debug, fn, "size calculated", Error(), {LKV("name", path), LKV("size", *size)});
  return *size;
}

// ------------------------------------------------------ import / export

Status LocalFS::ImportFile(const std::string& localPath, const std::string& path) {
  const char* fn = "ImportFile";
  struct stat st;
  if (::stat(localPath.c_str(), &st) != 0)
    FAIL_LOGGED(fn, "os.Stat", PathErr("stat", localPath, errno), LKV("localFilePath", localPath));
  if (S_ISDIR(st.st_mode))
    FAIL_LOGGED(fn, "info.IsDir", ErrNotAFile, LKV("localFilePath", localPath));
  platform::UniqueFd in(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in)
    FAIL_LOGGED(fn, "os.Open", PathErr("open", localPath, errno), LKV("localFilePath", localPath));
  auto start = platform::Clock::now();
  LogFn(Severity::Debug, fn, "vfs.ImportFromReader", Error(),
        {LKV("localFilePath", localPath), LKV("targetVfsFilePath", path)}, start);
  FdIO src(in.Get(), localPath);
  return ImportFromReader(src, path);
}

Status LocalFS::ImportFromReader(Reader& src, const std::string& path) {
  const char* fn = "ImportFromReader";
  Resolved r = resolvePath(path, false, {perm::filePut});
  if (r.err && !(kitbag::IsNotExist(r.err) && !r.disk.empty()))
    FAIL_LOGGED(fn, "resolvePath", r.err, LKV("targetVfsFilePath", path));
  if (r.exists && r.info.IsDir())
    FAIL_LOGGED(fn, "destinfo.IsDir", ErrNotAFile, LKV("targetVfsFilePath", path));
  if (r.disk.empty() || r.disk == "/" || r.disk == "." || r.disk == ".." || r.disk == Root())
    FAIL_LOGGED(fn, "path", ErrNotAFile, LKV("targetVfsFilePath", path));
  if (auto st = MakeParents(kitbag::diskpath::Dir(r.disk)); !st)
    FAIL_LOGGED(fn, "os.MkdirAll", st.error(), LKV("targetVfsFilePath", path));
  platform::UniqueFd out(::open(r.disk.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out)
    FAIL_LOGGED(fn, "os.Create", PathErr("create", r.disk, errno), LKV("targetVfsFilePath", path));
  FdIO dst(out.Get(), r.disk);
  auto n = CopyContents(dst, src);
  if (!n) FAIL_LOGGED(fn, "io.Copy", n.error(), LKV("targetVfsFilePath", path));
  if (Error e = kitbag::CloseFile(out, r.disk))
    FAIL_LOGGED(fn, "Close", e, LKV("targetVfsFilePath", path));
  LogFn(Severity::Debug, fn, "imported", Error(), {LKV("targetVfsFilePath", path)}, {}, 0, *n);
  return Ok();
}

Status LocalFS::ExportToWriter(const std::string& path, Writer& sink) {
  const char* fn = "ExportToWriter";
  Resolved r = resolvePath(path, false, {perm::fileGet});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("vfsFilePath", path));
  if (r.info.IsDir()) FAIL_LOGGED(fn, "info.IsDir", ErrNotAFile, LKV("vfsFilePath", path));
  platform::UniqueFd in(::open(r.disk.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) FAIL_LOGGED(fn, "os.Open", PathErr("open", r.disk, errno), LKV("vfsFilePath", path));
  FdIO src(in.Get(), r.disk);
  auto n = CopyContents(sink, src);
  if (!n) FAIL_LOGGED(fn, "io.Copy", n.error(), LKV("vfsFilePath", path));
  LogFn(Severity::Debug, fn, "exported", Error(), {LKV("vfsFilePath", path)}, {}, *n, 0);
  return Ok();
}

Status LocalFS::ExportFile(const std::string& path, const std::string& localPath) {
  const char* fn = "ExportFile";
  // The virtual file is checked first, so that an existing local file is
  // never truncated for a file that cannot be read.
  Resolved r = resolvePath(path, false, {perm::fileGet});
  if (r.err) FAIL_LOGGED(fn, "resolvePath", r.err, LKV("vfsFilePath", path));
  if (r.info.IsDir()) FAIL_LOGGED(fn, "info.IsDir", ErrNotAFile, LKV("vfsFilePath", path));
  std::string local = localPath;
  for (char& c : local)
    if (c == '\\') c = '/';
  if (auto st = MakeParents(kitbag::diskpath::Dir(local)); !st)
    FAIL_LOGGED(fn, "os.MkdirAll", st.error(), LKV("localDir", kitbag::diskpath::Dir(local)));
  platform::UniqueFd out(::open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out)
    FAIL_LOGGED(fn, "os.Create", PathErr("create", local, errno), LKV("localFilePath", local));
  auto start = platform::Clock::now();
  LogFn(Severity::Debug, fn, "vfs.ExportToWriter", Error(),
        {LKV("vfsFilePath", path), LKV("localFilePath", local)}, start);
  FdIO sink(out.Get(), local);
  if (auto st = ExportToWriter(path, sink); !st) return st;
  if (Error e = kitbag::CloseFile(out, local))
    FAIL_LOGGED(fn, "Close", e, LKV("localFilePath", local));
  return Ok();
}

namespace {

class FileWriter final : public Writer {
 public:
  explicit FileWriter(File& f) : f_(f) {}
  Result<size_t> Write(std::span<const std::byte> b) override { return f_.Write(b); }

 private:
  File& f_;
};

}  // namespace

static Status CopyOrMove(LocalFS& self, const char* fn, const std::string& src, VirtualFS& target,
                         const std::string& dst, bool move) {
  Ctx bg = platform::Background();
  auto in = self.Open(bg, src, 0);
  if (!in) {
    self.LogFn(Severity::Error, fn, "vfs.Open", in.error(), {LKV("localFile", src)});
    return Fail(in.error());
  }
  std::string parent = kitbag::slashpath::Dir(dst);
  if (auto st = target.MkdirAll(bg, parent); !st) {
    (void)(*in)->Close();
    self.LogFn(Severity::Error, fn, "targetVfs.MkdirAll", st.error(), {LKV("targetVfsPath", dst)});
    return st;
  }
  auto out = target.OpenFile(bg, dst, OpenWriteOnly | OpenCreate | OpenTruncate);
  if (!out) {
    (void)(*in)->Close();
    self.LogFn(Severity::Error, fn, "targetVfs.OpenFile", out.error(), {LKV("targetVfsPath", dst)});
    return Fail(out.error());
  }
  FileWriter w(**out);
  auto n = CopyContents(w, **in);
  Error closeOut = Err((*out)->Close());
  (void)(*in)->Close();
  if (!n) {
    self.LogFn(Severity::Error, fn, "io.Copy", n.error(),
               {LKV("localFile", src), LKV("targetVfsPath", dst)});
    return Fail(n.error());
  }
  if (closeOut) {
    self.LogFn(Severity::Error, fn, "Close", closeOut,
               {LKV("localFile", src), LKV("targetVfsPath", dst)});
    return Fail(closeOut);
  }
  self.LogFn(Severity::Debug, fn, "copied", Error(),
             {LKV("localFile", src), LKV("targetVfsPath", dst)}, {}, *n, *n);
  if (move) (void)self.Remove(bg, src);  // a failed removal keeps both copies; the move succeeded
  return Ok();
}

Status LocalFS::CopyToVFS(const std::string& src, VirtualFS& target, const std::string& dst) {
  return CopyOrMove(*this, "CopyToVFS", src, target, dst, false);
}

Status LocalFS::MoveToVFS(const std::string& src, VirtualFS& target, const std::string& dst) {
  return CopyOrMove(*this, "MoveToVFS", src, target, dst, true);
}

// --------------------------------------------------------- staged uploads

namespace {
constexpr auto kPublishDeadline = std::chrono::seconds(3);
constexpr auto kFirstRetryPause = std::chrono::milliseconds(25);
constexpr auto kLongestRetryPause = std::chrono::milliseconds(400);
}  // namespace

Status removeStaged(const std::string& tmp) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(PathErr("remove", tmp, errno));
  return Ok();
}

Status publishStaged(const LocalFS& fs, const std::string& tmp, const std::string& target,
                     FileMode bits, const std::string& vpath) {
  if (bits != 0) (void)::chmod(tmp.c_str(), bits & ModePerm);
  auto deadline = platform::Clock::now() + kPublishDeadline;
  auto pause = kFirstRetryPause;
  int attempts = 0;
  while (true) {
    ++attempts;
    int e = fs.RenameDisk(tmp, target);
    if (e == 0) break;
    Error err = kitbag::LinkErr("rename", tmp, target, e);
    bool inUse = isFileInUseError(err);
    if (inUse && platform::Clock::now() < deadline) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2,
                       std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRetryPause));
      continue;
    }
    if (inUse)
      err = platform::errors::Errorf("the file is in use and could not be replaced: %w", err);
    fs.LogFn(Severity::Error, "OpenStaged", "publish", err,
             {LKV("name", vpath), LKV("attempts", attempts)});
    return Fail(err);
  }
  fs.LogFn(Severity::Debug, "OpenStaged", "published", Error(),
           {LKV("name", vpath), LKV("attempts", attempts)});
  return Ok();
}

Result<FilePtr> LocalFS::OpenStaged(const Ctx&, const std::string& path, int flags, bool replace) {
  const char* fn = "OpenStaged";
  int access = flags & OpenAccessMask;
  if (access != OpenWriteOnly && access != OpenReadWrite) return Fail(ErrInvalidFlag);
  Resolved r = resolvePath(path, false, openFilePerms(flags));
  if (r.err && !(kitbag::IsNotExist(r.err) && !r.disk.empty()))
    FAIL_LOGGED(fn, "resolvePath", r.err, LKV("name", path));
  FileMode bits = 0;
  if (r.exists) {
    if (r.info.IsDir()) FAIL_LOGGED(fn, "info.IsDir", ErrNotAFile, LKV("name", path));
    struct stat st;
    if (::lstat(r.disk.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(ErrCannotStage);
    bits = st.st_mode & ModePerm;
  }
  std::string target = r.disk;
  std::string tmp = kitbag::diskpath::Join(kitbag::diskpath::Dir(target), staging::NewTempName());
  platform::UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) FAIL_LOGGED(fn, "os.OpenFile", PathErr("open", tmp, errno), LKV("name", path));
  auto inner =
      LocalFile::NewWriter(tmp, std::move(fd), shared_from_this(), OpenReadWrite, false, true);
  LogFn(Severity::Debug, fn, "opened", Error(), {LKV("name", path), LKV("replace", replace)});
  auto self = std::static_pointer_cast<const LocalFS>(shared_from_this());
  auto publish = [self, tmp, target, bits, path]() -> Status {
    if (auto st = publishStaged(*self, tmp, target, bits, path); !st)
      return Fail(self->Scrub(st.error()));
    return Ok();
  };
  auto discard = [self, tmp]() -> Status {
    if (auto st = removeStaged(tmp); !st) return Fail(self->Scrub(st.error()));
    return Ok();
  };
  return FilePtr(std::make_unique<staging::File>(std::move(inner), publish, discard));
}

}  // namespace storlay::localfs
