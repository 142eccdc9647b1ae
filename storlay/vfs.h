// The storage contracts every backend fulfils: VirtualFS (36 operations on a
// virtual "/" tree), File (an open file), DirReader (a listing held in
// memory), PermissionChecker, the optional capabilities found on files and
// backends at run time, the value types that cross them, the library's
// sentinel errors and the permission-denial family, and BaseFS, which every
// backend derives from and which answers what a backend does not implement.
//
// Thread-safety: a backend may be used by several tasks at once unless its
// header says otherwise; files and listings are used by one task at a time.
// Errors returned to callers never carry the server's disk paths.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/fileinfo.h"
#include "kitbag/oserror.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/format.h"

namespace storlay {

using kitbag::FileInfo;
using kitbag::FileMode;
using kitbag::SysTime;
using platform::Ctx;
using platform::Error;
using platform::Result;
using platform::Status;

using kitbag::ModeCharDevice;
using kitbag::ModeDevice;
using kitbag::ModeDir;
using kitbag::ModeIrregular;
using kitbag::ModeNamedPipe;
using kitbag::ModePerm;
using kitbag::ModeSocket;
using kitbag::ModeSymlink;
using kitbag::ModeType;

// ------------------------------------------------------------- open flags
inline constexpr int OpenReadOnly = 0;
inline constexpr int OpenWriteOnly = 1;
inline constexpr int OpenReadWrite = 2;
inline constexpr int OpenAccessMask = 3;
inline constexpr int OpenCreate = 0x40;
inline constexpr int OpenTruncate = 0x200;
inline constexpr int OpenAppend = 0x400;

// --------------------------------------------------------------- logging
// Severities of the logging library: 0 none ... 5 error.
enum class Severity : int { None = 0, Trace = 1, Debug = 2, Info = 3, Warning = 4, Error = 5 };

struct LogKV {
  std::string Key;
  std::string Value;  // the value in its natural text form
};

template <class V>
LogKV LKV(std::string key, V&& value) {
  return LogKV{std::move(key), platform::ToText(platform::FmtArg(std::forward<V>(value)))};
}

// The log callback: severity, service, function, tag (failed step or
// outcome word), error, start time (zero when not timed), bytes received
// from and sent to storage, key-value pairs. Must be safe from any task.
using LogCB =
    std::function<void(Severity sev, const std::string& svc, const std::string& fn,
                       const std::string& tag, const Error& err, platform::TimePoint start,
                       int64_t bytesRecv, int64_t bytesSent, const std::vector<LogKV>& kvs)>;

// 2 (debug) for a not-found error, 5 (error) otherwise.
Severity LookupSeverity(const Error& err);
// 5 for an error, 2 for none.
Severity OutcomeSeverity(const Error& err);

// ---------------------------------------------------------------- sorting
enum DirSortBy : int {
  DirSortByNameDirsFirst = 0,
  DirSortByName = 1,
  DirSortBySize = 2,
  DirSortByTime = 3,
};
enum DirSortDirection : int { Ascending = 0, Descending = 1 };

// How the local-disk backend treats symbolic links on a path.
enum SymlinkPolicy : int { SymlinkFollow = 0, SymlinkInsideRoot = 1, SymlinkNowhere = 2 };
// "insideRoot" -> 1, "nowhere" -> 2, anything else -> 0.
SymlinkPolicy SymlinkPolicyFromSetting(std::string_view setting);

// ------------------------------------------------------------ permissions
namespace perm {
inline constexpr int dirList = 0;
inline constexpr int dirMake = 1;
inline constexpr int dirEditMetadata = 2;
inline constexpr int dirRename = 3;
inline constexpr int dirDelete = 4;
inline constexpr int fileGet = 5;
inline constexpr int filePut = 6;
inline constexpr int fileModify = 7;
inline constexpr int fileEditMetadata = 8;
inline constexpr int fileRename = 9;
inline constexpr int fileDelete = 10;
inline constexpr int symlink = 11;
inline constexpr int kCount = 12;
}  // namespace perm

// The configuration name of a permission id ("dirList"...), empty for others.
std::string_view PermissionName(int id);
// The id of a configuration name, -1 when unknown.
int PermissionFromName(std::string_view name);

namespace detail {
Error Denial(const char* what);
}

// The permission-denial family: each is a value of its own and wraps the
// generic permission-denied error ("permission denied: cannot ...").
inline const Error ErrDeniedDirList = detail::Denial("cannot list the contents of the directory");
inline const Error ErrDeniedDirMake = detail::Denial("cannot make a new directory");
inline const Error ErrDeniedDirEditMetadata = detail::Denial("cannot edit the directory metadata");
inline const Error ErrDeniedDirRename = detail::Denial("cannot rename the directory");
inline const Error ErrDeniedDirDelete = detail::Denial("cannot delete the directory");
inline const Error ErrDeniedFileGet = detail::Denial("cannot get/download the file");
inline const Error ErrDeniedFilePut = detail::Denial("cannot put/upload the file");
inline const Error ErrDeniedFileModify = detail::Denial("cannot overwrite/append to the file");
inline const Error ErrDeniedFileEditMetadata = detail::Denial("cannot edit the file metadata");
inline const Error ErrDeniedFileRename = detail::Denial("cannot rename the file");
inline const Error ErrDeniedFileDelete = detail::Denial("cannot delete the file");
inline const Error ErrDeniedSymlink = detail::Denial("cannot create symbolic links");
inline const Error ErrUnknownPermission = detail::Denial("unknown permission");
inline const Error ErrReservedName = detail::Denial("the name is reserved for uploads in progress");
inline const Error ErrLinkNotFollowed =
    detail::Denial("the path leads through a symbolic link the file system does not follow");

// The denial error of a permission id; ErrUnknownPermission for others.
Error PermissionError(int id);

// --------------------------------------------------------------- sentinels
#define STORLAY_SENTINEL(name, text) inline const Error name = Error::Sentinel(text)
STORLAY_SENTINEL(ErrMethodNotSupported,
                 "this method is not supported by the current virtual file system");
STORLAY_SENTINEL(ErrNotADirectory, "target file-system object is not a directory");
STORLAY_SENTINEL(ErrNotAFile, "target file-system object is not a file");
STORLAY_SENTINEL(ErrSymlinkTargetMissing, "the target of a symbolic link must exist");
STORLAY_SENTINEL(ErrSymlinkNameExists, "the name of the symbolic link already exists");
STORLAY_SENTINEL(ErrDirectoryExists, "the directory already exists");
STORLAY_SENTINEL(ErrInvalidFlag, "invalid flag");
STORLAY_SENTINEL(ErrNotSupported, "operation not supported");
STORLAY_SENTINEL(ErrAppendNotSupported, "appending to files in this VFS type is not supported");
STORLAY_SENTINEL(ErrEncryptedNotReadable, "unable to read encrypted file");
STORLAY_SENTINEL(ErrEncryptedNotWritable, "unable to write encrypted file");
STORLAY_SENTINEL(ErrMkdirTargetExists, "cannot mkdir, target exists and is not a directory");
STORLAY_SENTINEL(ErrOutsideMountPoint,
                 "path is outside the virtual mount point, possible directory traversal attempt");
STORLAY_SENTINEL(
    ErrRetriesExceeded,
    "maximum number of retries exceeded, operation failed, remote SFTP server may be down");
STORLAY_SENTINEL(ErrDetached, "virtual file system is detached");
STORLAY_SENTINEL(ErrSFTPHostNotSet, "SFTP host not set");
STORLAY_SENTINEL(ErrSFTPUserNotSet, "SFTP user not set");
STORLAY_SENTINEL(ErrSFTPNoCredentials, "at least one of password or private key must be set");
STORLAY_SENTINEL(ErrHostKeyMismatch,
                 "SFTP server host key does not match the expected fingerprint");
STORLAY_SENTINEL(
    ErrBadHostKeyFingerprint,
    "the configured SFTP host key fingerprint is not a valid SHA256 or MD5 fingerprint");
STORLAY_SENTINEL(ErrObjectNotADirectory, "object exists and is not a directory");
STORLAY_SENTINEL(ErrBucketNameEmpty, "bucket name cannot be empty");
STORLAY_SENTINEL(ErrDirectoryNotEmpty, "directory not empty");
STORLAY_SENTINEL(ErrAccountNameEmpty, "account name cannot be empty");
STORLAY_SENTINEL(ErrAccountKeyEmpty, "account key cannot be empty");
STORLAY_SENTINEL(ErrContainerNameEmpty, "container name cannot be empty");
STORLAY_SENTINEL(ErrZL4TClientNil, "ZL4T client cannot be nil");
STORLAY_SENTINEL(ErrVFSNameEmpty, "VFS name cannot be empty");
STORLAY_SENTINEL(ErrPermCheckerNil, "permission-checker option cannot be nil");
STORLAY_SENTINEL(ErrStorageEndpointUnavailable, "storage endpoint unavailable");
STORLAY_SENTINEL(ErrOutsideRoot,
                 "path is outside the file system root, possible directory traversal attempt");
STORLAY_SENTINEL(ErrWriteAborted, "the write was aborted and its content discarded");
STORLAY_SENTINEL(ErrContentHasGaps, "the content written so far has gaps and cannot be read back");
STORLAY_SENTINEL(ErrCannotStage, "this file system cannot stage this upload");
#undef STORLAY_SENTINEL

// ---------------------------------------------------------- value records

// Volume statistics (the SFTP "statvfs" extension record).
struct StatVFS {
  uint32_t ID = 0;
  uint64_t Bsize = 0, Frsize = 0, Blocks = 0, Bfree = 0, Bavail = 0, Files = 0, Ffree = 0,
           Favail = 0, Fsid = 0, Flag = 0, Namemax = 0;
  bool operator==(const StatVFS&) const = default;
};

// The library's own file information: mode 0x800001ED (directory, 0755) or
// 0644; a zero time becomes the Unix epoch; Sys is an empty platform record.
FileInfo NewFileInfo(std::string name, bool isDir, int64_t size, SysTime modTime = {});

// ---------------------------------------------------------- byte streams
class Reader {
 public:
  virtual ~Reader() = default;
  // Some bytes (never 0 for a non-empty buffer), or platform::ErrEOF at the
  // end, or another error.
  virtual Result<size_t> Read(std::span<std::byte> buf) = 0;
};
class ReadCloser : public Reader {
 public:
  virtual Status Close() = 0;
};
class Writer {
 public:
  virtual ~Writer() = default;
  // All bytes, or an error.
  virtual Result<size_t> Write(std::span<const std::byte> buf) = 0;
};

// ------------------------------------------------------------------- File
class File : public Reader, public Writer {
 public:
  // Reads end with platform::ErrEOF.
  Result<size_t> Read(std::span<std::byte> buf) override = 0;
  virtual Result<size_t> ReadAt(std::span<std::byte> buf, int64_t off) = 0;
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Result<FileInfo> Stat() = 0;
  Result<size_t> Write(std::span<const std::byte> buf) override = 0;
  virtual Result<size_t> WriteAt(std::span<const std::byte> buf, int64_t off) = 0;
  virtual Status Close() = 0;
};
using FilePtr = std::unique_ptr<File>;

// -------------------------------------------------------------- DirReader
class DirReader {
 public:
  virtual ~DirReader() = default;
  virtual void AddToList(const std::vector<FileInfo>& entries) = 0;
  virtual int64_t Count() const = 0;
  // A window: a negative skip counts as 0, a skip at or past the end gives
  // an empty window, a limit of 0 or less means all the rest.
  virtual Result<std::vector<FileInfo>> List(int64_t skip, int64_t limit) = 0;
  virtual std::vector<FileInfo> ListAll() = 0;
  virtual void RemoveFromList(const std::vector<std::string>& names) = 0;
  virtual void Sort(DirSortBy by, DirSortDirection dir) = 0;
  virtual std::string SvcName() const = 0;
};
using DirReaderPtr = std::unique_ptr<DirReader>;

// ------------------------------------------------------- PermissionChecker
class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  virtual void AddPath(const std::string& path, std::vector<int> ids) = 0;
  virtual Status CheckPerms(const std::string& path, const std::vector<int>& ids) const = 0;
  virtual Status CheckPermsForContainer(const std::string& path,
                                        const std::vector<int>& ids) const = 0;
  virtual void IgnoreCase() = 0;
  virtual void RemovePath(const std::string& path) = 0;
};
using PermissionCheckerPtr = std::shared_ptr<PermissionChecker>;

// -------------------------------------------------------------- VirtualFS
class VirtualFS;
using VirtualFSPtr = std::shared_ptr<VirtualFS>;

class VirtualFS {
 public:
  virtual ~VirtualFS() = default;
  virtual Result<std::string> AbsPath(const std::string& path) = 0;
  virtual Result<std::string> AbsPathInTargetFS(const std::string& path) = 0;
  virtual Result<std::string> AbsPathInVFS(const std::string& path) = 0;
  virtual Status Chmod(const Ctx& ctx, const std::string& path, FileMode mode) = 0;
  virtual Status Chown(const Ctx& ctx, const std::string& path, int uid, int gid) = 0;
  virtual Status Chtimes(const Ctx& ctx, const std::string& path, SysTime atime, SysTime mtime) = 0;
  virtual Status CopyToVFS(const std::string& src, VirtualFS& target, const std::string& dst) = 0;
  virtual Status Detach() = 0;
  virtual Status ExportFile(const std::string& path, const std::string& localPath) = 0;
  virtual Status ExportToWriter(const std::string& path, Writer& sink) = 0;
  virtual Result<int64_t> GetFreeSpace(const Ctx& ctx, const std::string& path) = 0;
  virtual Result<std::string> Hash(const Ctx& ctx, const std::string& path, const std::string& algo,
                                   int64_t from, int64_t to) = 0;
  virtual Status ImportFile(const std::string& localPath, const std::string& path) = 0;
  virtual Status ImportFromReader(Reader& src, const std::string& path) = 0;
  virtual void Log(Severity sev, const std::string& svc, const std::string& fn,
                   const std::string& tag, const Error& err, platform::TimePoint start,
                   int64_t bytesRecv, int64_t bytesSent, const std::vector<LogKV>& kvs) const = 0;
  virtual Result<FileInfo> Lstat(const Ctx& ctx, const std::string& path) = 0;
  virtual Status Mkdir(const Ctx& ctx, const std::string& path) = 0;
  virtual Status MkdirAll(const Ctx& ctx, const std::string& path) = 0;
  virtual Status MoveToVFS(const std::string& src, VirtualFS& target, const std::string& dst) = 0;
  virtual Result<FilePtr> Open(const Ctx& ctx, const std::string& path, int64_t offset) = 0;
  virtual Result<FilePtr> OpenFile(const Ctx& ctx, const std::string& path, int flags) = 0;
  virtual Result<DirReaderPtr> ReadDir(const Ctx& ctx, const std::string& path) = 0;
  virtual Result<std::string> RelPath(const std::string& path) = 0;
  virtual Status Remove(const Ctx& ctx, const std::string& path) = 0;
  virtual Status RemoveAll(const Ctx& ctx, const std::string& path) = 0;
  virtual Status Rename(const Ctx& ctx, const std::string& oldPath, const std::string& newPath) = 0;
  virtual Status Rmdir(const Ctx& ctx, const std::string& path) = 0;
  virtual void SetLogCB(LogCB cb) = 0;
  virtual Result<FileInfo> Stat(const Ctx& ctx, const std::string& path) = 0;
  virtual Result<storlay::StatVFS> StatVFS(const Ctx& ctx, const std::string& path) = 0;
  virtual bool SupportsAppend() const = 0;
  virtual bool SupportsCombine() const = 0;
  virtual std::string SvcName() const = 0;
  virtual Status Symlink(const Ctx& ctx, const std::string& target, const std::string& link) = 0;
  virtual Result<int64_t> TreeSize(const Ctx& ctx, const std::string& path) = 0;
  virtual Status Truncate(const Ctx& ctx, const std::string& path, int64_t size) = 0;
};

// Answers every operation a backend does not implement: SvcName "vfs-base",
// Detach succeeds, SupportsAppend/SupportsCombine false, Log forwards to the
// installed callback, everything else ErrMethodNotSupported. RemoveAll and
// TreeSize have no default: every backend implements them.
class BaseFS : public VirtualFS {
 public:
  Result<std::string> AbsPath(const std::string&) override;
  Result<std::string> AbsPathInTargetFS(const std::string&) override;
  Result<std::string> AbsPathInVFS(const std::string&) override;
  Status Chmod(const Ctx&, const std::string&, FileMode) override;
  Status Chown(const Ctx&, const std::string&, int, int) override;
  Status Chtimes(const Ctx&, const std::string&, SysTime, SysTime) override;
  Status CopyToVFS(const std::string&, VirtualFS&, const std::string&) override;
  Status Detach() override { return platform::Ok(); }
  Status ExportFile(const std::string&, const std::string&) override;
  Status ExportToWriter(const std::string&, Writer&) override;
  Result<int64_t> GetFreeSpace(const Ctx&, const std::string&) override;
  Result<std::string> Hash(const Ctx&, const std::string&, const std::string&, int64_t,
                           int64_t) override;
  Status ImportFile(const std::string&, const std::string&) override;
  Status ImportFromReader(Reader&, const std::string&) override;
  void Log(Severity sev, const std::string& svc, const std::string& fn, const std::string& tag,
           const Error& err, platform::TimePoint start, int64_t bytesRecv, int64_t bytesSent,
           const std::vector<LogKV>& kvs) const override;
  Result<FileInfo> Lstat(const Ctx&, const std::string&) override;
  Status Mkdir(const Ctx&, const std::string&) override;
  Status MkdirAll(const Ctx&, const std::string&) override;
  Status MoveToVFS(const std::string&, VirtualFS&, const std::string&) override;
  Result<FilePtr> Open(const Ctx&, const std::string&, int64_t) override;
  Result<FilePtr> OpenFile(const Ctx&, const std::string&, int) override;
  Result<DirReaderPtr> ReadDir(const Ctx&, const std::string&) override;
  Result<std::string> RelPath(const std::string&) override;
  Status Remove(const Ctx&, const std::string&) override;
  Status Rename(const Ctx&, const std::string&, const std::string&) override;
  Status Rmdir(const Ctx&, const std::string&) override;
  void SetLogCB(LogCB cb) override { logCB_ = std::move(cb); }
  Result<FileInfo> Stat(const Ctx&, const std::string&) override;
  Result<storlay::StatVFS> StatVFS(const Ctx&, const std::string&) override;
  bool SupportsAppend() const override { return false; }
  bool SupportsCombine() const override { return false; }
  std::string SvcName() const override { return "vfs-base"; }
  Status Symlink(const Ctx&, const std::string&, const std::string&) override;
  Status Truncate(const Ctx&, const std::string&, int64_t) override;

 protected:
  // Shorthand for a record under this backend's service name.
  void LogAs(Severity sev, const std::string& fn, const std::string& tag, const Error& err,
             const std::vector<LogKV>& kvs, platform::TimePoint start = {}, int64_t recv = 0,
             int64_t sent = 0) const {
    Log(sev, SvcName(), fn, tag, err, start, recv, sent, kvs);
  }

 private:
  LogCB logCB_;
};

// ----------------------------------------------------- optional capabilities
class Aborter {
 public:
  virtual ~Aborter() = default;
  // Discards what was written instead of publishing it.
  virtual Status Abort(const Error& cause) = 0;
};

struct ReopenedContent {
  std::unique_ptr<ReadCloser> reader;  // must be closed
  int64_t size = 0;
};
class ContentReopener {
 public:
  virtual ~ContentReopener() = default;
  // Reads back what was written through this handle.
  virtual Result<ReopenedContent> ReopenContent(const Ctx& ctx) = 0;
};
class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual File* Unwrap() = 0;
};
class StorageLocator {
 public:
  virtual ~StorageLocator() = default;
  virtual Result<std::string> StoredAt(const std::string& path) = 0;
};
class Stager {
 public:
  virtual ~Stager() = default;
  // An upload under a temporary name, published when the file is closed.
  virtual Result<FilePtr> OpenStaged(const Ctx& ctx, const std::string& path, int flags,
                                     bool replace) = 0;
};
class PathSpeller {
 public:
  virtual ~PathSpeller() = default;
  virtual Result<std::string> CanonicalPath(const std::string& path) = 0;
  virtual bool CaseInsensitive() const = 0;
};

// The outermost layer of f (unwrapping through Unwrapper) that offers the
// capability; nullptr when none does.
ContentReopener* ReopenerOf(File* f);
Aborter* AborterOf(File* f);

}  // namespace storlay
