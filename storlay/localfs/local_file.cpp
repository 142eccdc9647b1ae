#include "storlay/localfs/local_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "kitbag/dirlist.h"
#include "kitbag/pathcase.h"
#include "kitbag/pathclean.h"
#include "kitbag/pathlex.h"
#include "kitbag/treewalk.h"
#include "kitbag/wildcard.h"
#include "platform/crc32.h"
#include "platform/hex.h"
#include "storlay/listing.h"
#include "storlay/localfs/localfs.h"
#include "storlay/staging/names.h"

namespace storlay::localfs {

using kitbag::PathErr;
using platform::Fail;
using platform::Ok;

LocalFile::LocalFile(std::string path, platform::UniqueFd fd, int64_t offset,
                     std::shared_ptr<const LocalFS> fs)
    : tstart_(platform::Clock::now()),
      pathInVfs_(std::move(path)),
      fd_(std::move(fd)),
      offset_(offset),
      fs_(std::move(fs)),
      pos_(offset) {}

std::unique_ptr<LocalFile> LocalFile::NewWriter(std::string path, platform::UniqueFd fd,
                                                std::shared_ptr<const LocalFS> fs, int flags,
                                                bool existed, bool staged) {
  auto f = std::make_unique<LocalFile>(std::move(path), std::move(fd), 0, std::move(fs));
  f->writes_ = true;
  f->readable_ = (flags & OpenAccessMask) == OpenReadWrite;
  f->appendOnly_ = (flags & OpenAppend) != 0;
  f->existed_ = existed;
  f->staged_ = staged;
  if (existed) {
    struct stat st;
    if (::fstat(f->fd_.Get(), &st) == 0) f->sizeAtOpen_ = st.st_size;
  }
  return f;
}

// A descriptor still held is closed by fd_ (an aborted file holds none).
LocalFile::~LocalFile() = default;

void LocalFile::Log(Severity sev, const std::string& fn, const std::string& tag, const Error& err,
                    std::vector<LogKV> kv, platform::TimePoint start) const {
  if (fs_) fs_->Log(sev, fs_->SvcName(), fn, tag, err, start, 0, 0, kv);
}

Error LocalFile::Out(const Error& err) const { return fs_ ? fs_->Scrub(err) : err; }

void LocalFile::LowerWater(int64_t off) {
  int64_t cur = lowWater_.load();
  while (off < cur && !lowWater_.compare_exchange_weak(cur, off)) {
  }
}

Result<size_t> LocalFile::Read(std::span<std::byte> buf) {
  if (buf.empty()) return size_t{0};
  std::shared_lock lk(fdMu_);
  ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
  if (n < 0) {
    Error e = PathErr("read", pathInVfs_, errno);
    Log(Severity::Error, "file.Read", "fail", e, {LKV("path", pathInVfs_), LKV("bytes", 0)});
    return Fail(Out(e));
  }
  if (n == 0) return Fail(platform::ErrEOF);
  pos_ += n;
  bRead_ += n;
  return static_cast<size_t>(n);
}

Result<size_t> LocalFile::ReadAt(std::span<std::byte> buf, int64_t off) {
  if (buf.empty()) return size_t{0};
  std::shared_lock lk(fdMu_);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n =
        ::pread(fd_.Get(), buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = PathErr("read", pathInVfs_, errno);
      Log(Severity::Error, "file.ReadAt", "fail", e, {LKV("path", pathInVfs_), LKV("bytes", got)});
      return Fail(Out(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bRead_ += static_cast<int64_t>(got);
  if (got == 0) return Fail(platform::ErrEOF);
  return got;
}

Result<size_t> LocalFile::Write(std::span<const std::byte> buf) {
  std::shared_lock lk(fdMu_);
  if (aborted_) return Fail(ErrWriteAborted);
  int64_t before = pos_.load();
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd_.Get(), buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = PathErr("write", pathInVfs_, errno);
      if (done && !appendOnly_) LowerWater(before);
      pos_ += static_cast<int64_t>(done);
      Log(Severity::Error, "file.Write", "fail", e, {LKV("path", pathInVfs_), LKV("bytes", done)});
      return Fail(Out(e));
    }
    done += static_cast<size_t>(n);
  }
  if (done && !appendOnly_) LowerWater(before);
  pos_ += static_cast<int64_t>(done);
  bWrit_ += static_cast<int64_t>(done);
  return done;
}

Result<size_t> LocalFile::WriteAt(std::span<const std::byte> buf, int64_t off) {
  std::shared_lock lk(fdMu_);
  if (aborted_) return Fail(ErrWriteAborted);
  // The mark moves only once bytes have landed: a write that wrote nothing
  // replaced nothing, and an abort must keep what it did not replace. (An
  // abort waits for this write, so it never judges the mark too early.)
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n =
        ::pwrite(fd_.Get(), buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = PathErr("write", pathInVfs_, errno);
      if (done) LowerWater(off);
      Log(Severity::Error, "file.WriteAt", "fail", e,
          {LKV("path", pathInVfs_), LKV("bytes", done)});
      return Fail(Out(e));
    }
    done += static_cast<size_t>(n);
  }
  if (done) LowerWater(off);
  bWrit_ += static_cast<int64_t>(done);
  return done;
}

Result<int64_t> LocalFile::Seek(int64_t offset, int whence) {
  std::shared_lock lk(fdMu_);
  off_t r = ::lseek(fd_.Get(), offset, whence);
  if (r < 0) {
    Error e = PathErr("seek", pathInVfs_, errno);
    Log(Severity::Error, "file.Seek", "fail", e, {LKV("path", pathInVfs_)});
    return Fail(Out(e));
  }
  offset_ = r;
  pos_ = r;
  Log(Severity::Debug, "file.Seek", "success", Error(), {LKV("path", pathInVfs_)});
  return static_cast<int64_t>(r);
}

Result<FileInfo> LocalFile::Stat() {
  struct stat st;
  std::shared_lock lk(fdMu_);
  if (::fstat(fd_.Get(), &st) != 0) {
    Error e = PathErr("stat", pathInVfs_, errno);
    Log(Severity::Error, "file.Stat", "fail", e, {LKV("path", pathInVfs_)});
    return Fail(Out(e));
  }
  Log(Severity::Debug, "file.Stat", "success", Error(), {LKV("path", pathInVfs_)});
  return kitbag::FileInfoFromStat(kitbag::diskpath::Base(pathInVfs_), st);
}

Status LocalFile::Close() {
  std::unique_lock lk(fdMu_);
  if (aborted_) return Ok();
  Error err = fd_ ? kitbag::CloseFile(fd_, pathInVfs_) : PathErr("close", pathInVfs_, EBADF);
  lk.unlock();
  Log(err ? Severity::Error : Severity::Debug, "file.Close", "closed", err,
      {LKV("path", pathInVfs_), LKV("bytesRead", bRead_.load()),
       LKV("bytesWritten", bWrit_.load())},
      tstart_);
  if (err) return Fail(Out(err));
  return Ok();
}

namespace {

// A reader over [0, size) of a descriptor: one it owns (and closes), or
// the borrowed descriptor of the file being written.
class FdReader final : public ReadCloser {
 public:
  FdReader(platform::UniqueFd owned, int64_t size)
      : owned_(std::move(owned)), fd_(owned_.Get()), size_(size) {}
  FdReader(int borrowed, int64_t size) : fd_(borrowed), size_(size) {}

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (pos_ >= size_) return Fail(platform::ErrEOF);
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - pos_));
    ssize_t n = ::pread(fd_, buf.data(), want, pos_);
    if (n < 0) return Fail(kitbag::Errno(errno));
    if (n == 0) return Fail(platform::ErrUnexpectedEOF);
    pos_ += n;
    return static_cast<size_t>(n);
  }
  Status Close() override {
    if (!owned_) return Ok();
    fd_ = -1;
    int f = owned_.Release();
    if (::close(f) != 0 && errno != EINTR) return Fail(kitbag::Errno(errno));
    return Ok();
  }

 private:
  platform::UniqueFd owned_;
  int fd_;
  int64_t size_, pos_ = 0;
};

}  // namespace

Result<ReopenedContent> LocalFile::ReopenContent(const Ctx&) {
  if (!writes_ || aborted_) return Fail(ErrNotSupported);
  std::shared_lock lk(fdMu_);
  struct stat st;
  if (::fstat(fd_.Get(), &st) != 0) return Fail(Out(PathErr("stat", pathInVfs_, errno)));
  if (readable_)
    return ReopenedContent{std::make_unique<FdReader>(fd_.Get(), st.st_size), st.st_size};
  platform::UniqueFd rfd(::open(pathInVfs_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!rfd) {
    Error e = PathErr("open", pathInVfs_, errno);
    Log(Severity::Error, "file.ReopenContent", "fail", e, {LKV("path", pathInVfs_)});
    return Fail(Out(e));
  }
  struct stat rst;
  if (::fstat(rfd.Get(), &rst) != 0 || rst.st_dev != st.st_dev || rst.st_ino != st.st_ino) {
    Error e = platform::errors::New("the file being written is no longer the one at its path");
    Log(Severity::Error, "file.ReopenContent", "fail", e, {LKV("path", pathInVfs_)});
    return Fail(e);
  }
  return ReopenedContent{std::make_unique<FdReader>(std::move(rfd), st.st_size), st.st_size};
}

Status LocalFile::Abort(const Error& cause) {
  if (!writes_) return Close();
  bool expected = false;
  if (!aborted_.compare_exchange_strong(expected, true)) return Ok();
  // From here every new write fails; wait for those in flight.
  std::unique_lock lk(fdMu_);
  platform::UniqueFd fd = std::move(fd_);
  lk.unlock();
  struct stat id {};
  bool haveId = fd && ::fstat(fd.Get(), &id) == 0;
  int64_t low = lowWater_.load();
  bool keep = !staged_ && existed_ && sizeAtOpen_ > 0 && low >= sizeAtOpen_;
  int64_t keptSize = keep ? sizeAtOpen_ : 0;
  std::vector<Error> errs;
  if (fd) {
    if (::ftruncate(fd.Get(), keptSize) != 0)
      errs.push_back(PathErr("truncate", pathInVfs_, errno));
    if (Error e = kitbag::CloseFile(fd, pathInVfs_)) errs.push_back(e);
  } else {
    errs.push_back(PathErr("close", pathInVfs_, EBADF));
  }
  if (!keep) {
    struct stat now;
    if (::lstat(pathInVfs_.c_str(), &now) == 0) {
      if (haveId && now.st_dev == id.st_dev && now.st_ino == id.st_ino &&
          ::unlink(pathInVfs_.c_str()) != 0 && errno != ENOENT)
        errs.push_back(PathErr("remove", pathInVfs_, errno));
    }
  }
  Error joined = platform::errors::Join(errs);
  Log(joined ? Severity::Error : Severity::Info, "file.Abort", "aborted", joined,
      {LKV("path", pathInVfs_), LKV("cause", cause ? cause.Message() : std::string()),
       LKV("keptSize", keptSize), LKV("removed", !keep), LKV("bytesWritten", bWrit_.load())},
      tstart_);
  if (joined) return Fail(Out(joined));
  return Ok();
}

// ------------------------------------------------------------ listings

namespace {

class LocalFsDirReader final : public DirReader {
 public:
  LocalFsDirReader(std::shared_ptr<const LocalFS> parent, std::string path, std::vector<FileInfo> e)
      : parent_(std::move(parent)), path_(std::move(path)), cache_(std::move(e)) {}
  void AddToList(const std::vector<FileInfo>& entries) override {
    cache_.insert(cache_.end(), entries.begin(), entries.end());
    Log("AddToList", "added", {LKV("count", entries.size())});
  }
  int64_t Count() const override { return static_cast<int64_t>(cache_.size()); }
  Result<std::vector<FileInfo>> List(int64_t skip, int64_t limit) override {
    Log("List", "skip", {LKV("skip", skip), LKV("limit", limit)});
    if (skip < 0) skip = 0;
    if (skip >= Count()) return std::vector<FileInfo>{};
    int64_t end = limit <= 0 ? Count() : std::min(Count(), skip + limit);
    return std::vector<FileInfo>(cache_.begin() + skip, cache_.begin() + end);
  }
  std::vector<FileInfo> ListAll() override {
    Log("ListAll", "cache", {LKV("count", cache_.size())});
    return cache_;
  }
  void RemoveFromList(const std::vector<std::string>& names) override {
    auto [keep, n] = RemoveNamed(std::move(cache_), names);
    cache_ = std::move(keep);
    Log("RemoveFromList", "removed", {LKV("count", n)});
  }
  void Sort(DirSortBy by, DirSortDirection dir) override {
    SortFileInfos(cache_, by, dir);
    Log("Sort", "sorted", {LKV("count", cache_.size())});
  }
  std::string SvcName() const override { return "vfs-localfs-dir"; }

 private:
  void Log(const char* fn, const char* tag, std::vector<LogKV> kv) const {
    if (parent_) parent_->Log(Severity::Debug, SvcName(), fn, tag, Error(), {}, 0, 0, kv);
  }
  std::shared_ptr<const LocalFS> parent_;
  std::string path_;
  std::vector<FileInfo> cache_;
};

FileInfo FallbackLinkInfo(const FileInfo& entry) {
  return NewFileInfo(entry.Name(), false, 0, entry.ModTime());
}

FileInfo FollowedInfo(const std::string& full, const FileInfo& entry) {
  struct stat st;
  if (::stat(full.c_str(), &st) != 0) return FallbackLinkInfo(entry);
  return NewFileInfo(entry.Name(), S_ISDIR(st.st_mode), st.st_size, kitbag::ToSysTime(st.st_mtim));
}

}  // namespace

FileInfo LocalFS::linkEntryInfo(const std::string& dir, const FileInfo& entry) const {
  std::string full = kitbag::diskpath::Join(dir, entry.Name());
  if (Policy() != SymlinkFollow) {
    Result<std::string> rel = kitbag::RelPath(Root(), full);
    if (!rel || rel->starts_with("..")) return FallbackLinkInfo(entry);
    auto walk = kitbag::ResolveLinksUnder(Root(), *rel, linkVisitor());
    if (!walk) return FallbackLinkInfo(entry);
  }
  return FollowedInfo(full, entry);
}

void sweepLeftovers(const LocalFS* fs, const std::string& path,
                    const std::vector<std::string>& names) {
  std::string dir = path;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) dir = kitbag::diskpath::Dir(path);
  auto cutoff = std::chrono::system_clock::now() - staging::kLeftoverAge;
  int removed = 0;
  for (const std::string& n : names) {
    if (removed >= staging::kSweepCap) break;
    if (!staging::IsTempName(n)) continue;
    std::string p = kitbag::diskpath::Join(dir, n);
    struct stat fst;
    if (::lstat(p.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
    if (kitbag::ToSysTime(fst.st_mtim) >= cutoff) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  if (removed > 0 && fs)
    fs->LogFn(Severity::Info, "sweepLeftovers", "removed", Error(),
              {LKV("dir", dir), LKV("count", removed)});
}

Result<std::vector<FileInfo>> listVisible(const Ctx& ctx, const LocalFS* fs,
                                          const std::string& path) {
  Result<std::vector<FileInfo>> list = kitbag::BufferedReadDirContext(ctx, path);
  if (!list) return Fail(list.error());
  auto [visible, leftovers] = staging::Filter(std::move(*list), std::chrono::system_clock::now());
  if (!leftovers.empty()) sweepLeftovers(fs, path, leftovers);
  return std::move(visible);
}

Result<DirReaderPtr> NewLocalFsDirReaderContext(const Ctx& ctxIn,
                                                std::shared_ptr<const LocalFS> parent,
                                                const std::string& pathIn) {
  Ctx ctx = ctxIn ? ctxIn : platform::Background();
  std::string_view t = pathIn;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  std::string path = "/" + std::string(t);
  auto logErr = [&](const char* tag, const Error& e) {
    if (parent)
      parent->Log(Severity::Error, "vfs-localfs-dir", "NewLocalFsDirReader", tag, e, {}, 0, 0,
                  {LKV("path", path)});
  };
  Result<std::vector<FileInfo>> entries = listVisible(ctx, parent.get(), path);
  if (!entries) {
    logErr("kitbag.BufferedReadDir", entries.error());
    return Fail(entries.error());
  }
  std::string dir =
      kitbag::HasWildcards(kitbag::diskpath::Base(path)) ? kitbag::diskpath::Dir(path) : path;
  for (FileInfo& fi : *entries) {
    if (!(fi.Mode() & ModeSymlink)) continue;
    if (Error e = kitbag::ctxDone(ctx)) {
      logErr("linkEntryInfo", e);
      return Fail(e);
    }
    fi = parent ? parent->linkEntryInfo(dir, fi)
                : FollowedInfo(kitbag::diskpath::Join(dir, fi.Name()), fi);
    kitbag::ReportProgress(ctx);
  }
  if (parent)
    parent->Log(Severity::Debug, "vfs-localfs-dir", "NewLocalFsDirReader", "read", Error(), {}, 0,
                0, {LKV("path", path)});
  return DirReaderPtr(
      std::make_unique<LocalFsDirReader>(std::move(parent), path, std::move(*entries)));
}

// ---------------------------------------------------------------- digests

Result<std::string> getHashForLocalFS(const std::string& path, const std::string& algo,
                                      int64_t from, int64_t to) {
  const EVP_MD* md = nullptr;
  bool crc = false;
  if (algo == "md5")
    md = EVP_md5();
  else if (algo == "sha1")
    md = EVP_sha1();
  else if (algo == "crc32")
    crc = true;
  else if (algo == "sha256")
    md = EVP_sha256();
  else if (algo == "sha384")
    md = EVP_sha384();
  else if (algo == "sha512")
    md = EVP_sha512();
  else if (algo == "sha3-256")
    md = EVP_sha3_256();
  else if (algo == "sha3-384")
    md = EVP_sha3_384();
  else if (algo == "sha3-512")
    md = EVP_sha3_512();
  else
    return Fail(platform::errors::Errorf("unsupported hash type: %v", algo));

  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathErr("open", path, errno));
  if (from > 0 && ::lseek(fd.Get(), from, SEEK_SET) < 0) return Fail(PathErr("seek", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mctx(nullptr, EVP_MD_CTX_free);
  if (md) {
    mctx.reset(EVP_MD_CTX_new());
    if (!mctx || EVP_DigestInit_ex(mctx.get(), md, nullptr) != 1)
      return Fail(platform::errors::New("digest initialisation failed"));
  }
  uint32_t crcValue = 0;
  std::vector<unsigned char> buf(1 << 16);
  bool bounded = to > 0;
  int64_t left = bounded ? std::max<int64_t>(0, to - from) : 0;
  while (!bounded || left > 0) {
    size_t want =
        bounded ? static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())))
                : buf.size();
    ssize_t n = ::read(fd.Get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErr("read", path, errno));
    }
    if (n == 0) {
      if (bounded) return Fail(platform::ErrEOF);
      break;
    }
    if (crc)
      crcValue = platform::Crc32(
          std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n)),
          crcValue);
    else
      EVP_DigestUpdate(mctx.get(), buf.data(), static_cast<size_t>(n));
    if (bounded) left -= n;
  }
  if (crc) {
    const uint8_t b[4] = {static_cast<uint8_t>(crcValue >> 24),
                          static_cast<uint8_t>(crcValue >> 16), static_cast<uint8_t>(crcValue >> 8),
                          static_cast<uint8_t>(crcValue)};
    return platform::HexEncode(std::span<const uint8_t>(b));
  }
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(mctx.get(), out, &len) != 1)
    return Fail(platform::errors::New("digest finalisation failed"));
  return platform::HexEncode(std::span<const uint8_t>(out, len));
}

Result<int64_t> treeSize(const Ctx& ctx, const std::string& path) {
  int64_t total = 0;
  Error err = kitbag::WalkContext(
      ctx, path, [&](const std::string&, const FileInfo* fi, const Error& e) -> Error {
        if (e) return e;
        if (fi && !fi->IsDir()) total += fi->Size();
        return Error();
      });
  if (err) return Fail(err);
  return total;
}

bool isFileInUseError(const Error& err) {
  int e = kitbag::ErrnoOf(err);
  return e == EBUSY || e == ETXTBSY;
}

// ------------------------------------------------------ cross-volume moves

namespace {

Status CopyTree(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return Fail(PathErr("lstat", src, errno));
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(dst.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST)
      return Fail(PathErr("mkdir", dst, errno));
    auto list = kitbag::readDirectory(platform::Background(), src);
    if (!list) return Fail(list.error());
    for (const FileInfo& e : *list)
      if (auto s = CopyTree(kitbag::diskpath::Join(src, e.Name()),
                            kitbag::diskpath::Join(dst, e.Name()));
          !s)
        return s;
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathErr("readlink", src, errno));
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), dst.c_str()) != 0) return Fail(PathErr("symlink", dst, errno));
    return Ok();
  } else if (S_ISREG(st.st_mode)) {
    platform::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return Fail(PathErr("open", src, errno));
    platform::UniqueFd out(
        ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (!out) return Fail(PathErr("open", dst, errno));
    std::vector<char> buf(1 << 20);
    Error err;
    while (true) {
      ssize_t n = ::read(in.Get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = PathErr("read", src, errno);
        break;
      }
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out.Get(), buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          err = PathErr("write", dst, errno);
          break;
        }
        off += w;
      }
      if (err) break;
    }
    in.Reset();
    if (Error e = kitbag::CloseFile(out, dst); e && !err) err = e;
    if (err) return Fail(err);
  } else {
    return Ok();  // special files are not copied
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return Ok();
}

}  // namespace

Status LocalFS::moveAcrossDevices(const std::string& src, const std::string& dst,
                                  bool dstExisted) const {
  if (auto st = CopyTree(src, dst); !st) {
    if (!dstExisted) (void)kitbag::RemoveAllContext(platform::Background(), dst);
    return Fail(platform::errors::Errorf("copying to the target device: %w", st.error()));
  }
  if (Error e = kitbag::RemoveAllContext(platform::Background(), src))
    return Fail(platform::errors::Errorf("removing the source after copying it: %w", e));
  return Ok();
}

}  // namespace storlay::localfs
