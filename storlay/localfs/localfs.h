// The local-disk backend: a folder of the machine (or a mounted share)
// served as a virtual tree. Every operation maps its virtual path onto a disk
// path below the root (cleaned, checked against the mount point and the
// root, names refused while they are staged-upload temporary names, spelled
// as stored), walks symbolic links by the link policy, and checks the
// permissions at the virtual path and, where a followed link leads elsewhere
// inside the root, at that place as well.
//
// Link policies: SymlinkFollow follows links anywhere (also out of the
// root); SymlinkInsideRoot only while they stay inside the root;
// SymlinkNowhere never. Links are checked when a path is resolved; a user
// who can swap path elements between that check and the open is not
// stopped by it.
//
// Errors returned to callers name virtual paths, never the server's disk
// paths; the log callback gets the disk paths.
//
// Thread-safety: after New returns the backend is read-only and safe for
// concurrent use. Files and listings it hands out are used by one task at a
// time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/pathcase.h"
#include "storlay/endpoint_breaker.h"
#include "storlay/vfs.h"

namespace storlay::localfs {

class LocalFS;
using Option = std::function<void(LocalFS&)>;

Option WithRoot(std::string root);
Option WithVirtualMountpoint(std::string mountPoint);
Option WithPermissionChecker(PermissionCheckerPtr perms);
Option WithRootAutoCreate(bool create);
Option WithSymlinkPolicy(SymlinkPolicy policy);
Option WithLogCallback(LogCB cb);
Option WithName(std::string name);
// Names compare without regard to case (the Windows behaviour); off on
// Linux unless a case-folding volume is served.
Option WithCaseInsensitive(bool on);
// The endpoint breaker consulted at construction (the process-wide one
// unless set).
Option WithBreaker(EndpointBreaker* breaker);
// Replaces the rename used to publish staged uploads and to move files:
// returns 0 or an errno value. For tests of failure handling.
Option WithRenameFunc(std::function<int(const std::string& from, const std::string& to)> fn);

// Builds the backend. Fails (and builds nothing) when the breaker refuses
// the root, its server does not answer, or the root cannot be created or is
// not a folder.
Result<std::shared_ptr<LocalFS>> New(std::vector<Option> options);

// The target payload of a local file system given to the scripting engine.
struct LocalFsPayload {
  std::string EncryptionPass;  // "encryption_pass"
};
// Text that is not JSON gives an empty payload (no error).
LocalFsPayload ValidLocalFsPayloadFromString(std::string_view text);

// Checks a value (a user name, a description) before it is inserted into a
// storage root: empty values, "." and "..", separators, drive colons, NUL
// and control characters are refused, so the value can never move the root.
Status CheckRootPlaceholderValue(std::string_view value);

// Where a virtual path lies on disk.
struct Location {
  std::string abs;         // root + path below the mount point, stored spelling
  std::string target;      // the disk path through which the item is reached
  std::string virt;        // cleaned rooted virtual path, stored spelling
  std::string virtTarget;  // virtual path a followed link leads to (inside root)
  bool isRoot = false;
  bool linkFree = false;
};

// The outcome of resolving a path: the disk path (set also when nothing
// exists there), its information when it exists, and the error.
struct Resolved {
  std::string disk;
  FileInfo info;
  bool exists = false;
  Error err;
};

class LocalFS final : public BaseFS,
                      public PathSpeller,
                      public StorageLocator,
                      public Stager,
                      public std::enable_shared_from_this<LocalFS> {
 public:
  LocalFS();

  // ---- VirtualFS
  Result<std::string> AbsPath(const std::string& path) override;
  Result<std::string> AbsPathInTargetFS(const std::string& path) override;
  Result<std::string> AbsPathInVFS(const std::string& path) override;
  Status Chmod(const Ctx& ctx, const std::string& path, FileMode mode) override;
  Status Chown(const Ctx& ctx, const std::string& path, int uid, int gid) override;
  Status Chtimes(const Ctx& ctx, const std::string& path, SysTime atime, SysTime mtime) override;
  Status CopyToVFS(const std::string& src, VirtualFS& target, const std::string& dst) override;
  Status ExportFile(const std::string& path, const std::string& localPath) override;
  Status ExportToWriter(const std::string& path, Writer& sink) override;
  Result<int64_t> GetFreeSpace(const Ctx& ctx, const std::string& path) override;
  Result<std::string> Hash(const Ctx& ctx, const std::string& path, const std::string& algo,
                           int64_t from, int64_t to) override;
  Status ImportFile(const std::string& localPath, const std::string& path) override;
  Status ImportFromReader(Reader& src, const std::string& path) override;
  Result<FileInfo> Lstat(const Ctx& ctx, const std::string& path) override;
  Status Mkdir(const Ctx& ctx, const std::string& path) override;
  Status MkdirAll(const Ctx& ctx, const std::string& path) override;
  Status MoveToVFS(const std::string& src, VirtualFS& target, const std::string& dst) override;
  Result<FilePtr> Open(const Ctx& ctx, const std::string& path, int64_t offset) override;
  Result<FilePtr> OpenFile(const Ctx& ctx, const std::string& path, int flags) override;
  Result<DirReaderPtr> ReadDir(const Ctx& ctx, const std::string& path) override;
  Status Remove(const Ctx& ctx, const std::string& path) override;
  Status RemoveAll(const Ctx& ctx, const std::string& path) override;
  Status Rename(const Ctx& ctx, const std::string& oldPath, const std::string& newPath) override;
  Status Rmdir(const Ctx& ctx, const std::string& path) override;
  Result<FileInfo> Stat(const Ctx& ctx, const std::string& path) override;
  Result<storlay::StatVFS> StatVFS(const Ctx& ctx, const std::string& path) override;
  bool SupportsAppend() const override { return true; }
  bool SupportsCombine() const override { return true; }
  std::string SvcName() const override;
  Status Symlink(const Ctx& ctx, const std::string& target, const std::string& link) override;
  Result<int64_t> TreeSize(const Ctx& ctx, const std::string& path) override;
  Status Truncate(const Ctx& ctx, const std::string& path, int64_t size) override;

  // ---- capabilities
  Result<std::string> CanonicalPath(const std::string& path) override;
  bool CaseInsensitive() const override { return caseInsensitive_; }
  Result<std::string> StoredAt(const std::string& path) override;
  Result<FilePtr> OpenStaged(const Ctx& ctx, const std::string& path, int flags,
                             bool replace) override;

  // Checks that the root is reachable and a folder, telling the breaker.
  Status Probe(const Ctx& ctx);

  // ---- path mapping (exposed for the encrypted variant and tests)
  Result<Location> locate(const std::string& path, Error* spellErr) const;
  Error followLinks(Location& loc, bool noFollowLast) const;
  Resolved resolvePath(const std::string& path, bool noFollowLast,
                       const std::vector<int>& ids) const;
  Status checkContainerPerms(const std::string& path, const std::vector<int>& ids) const;
  Status checkRenamePerms(const std::string& oldPath, const std::string& newPath, bool isDir) const;
  std::string virtualOf(const std::string& disk) const;

  const std::string& Root() const { return root_; }
  const std::string& RealRoot() const { return realRoot_; }
  SymlinkPolicy Policy() const { return symlinks_; }
  // The information to list for a link entry of a listed folder.
  FileInfo linkEntryInfo(const std::string& dir, const FileInfo& entry) const;
  // The error with the server's disk paths replaced by virtual ones: paths
  // below the root by their virtual paths, any other disk path named by the
  // error (a link target outside the root) by virt, the virtual path of the
  // operation.
  Error Scrub(const Error& err, const std::string& virt = "") const;
  // Renames through the configured rename function; 0 or an errno value.
  int RenameDisk(const std::string& from, const std::string& to) const;
  // Moves a tree to another volume: copy (keeping times) then remove.
  Status moveAcrossDevices(const std::string& src, const std::string& dst, bool dstExisted) const;
  void LogFn(Severity sev, const std::string& fn, const std::string& tag, const Error& err,
             const std::vector<LogKV>& kvs, platform::TimePoint start = {}, int64_t recv = 0,
             int64_t sent = 0) const {
    Log(sev, SvcName(), fn, tag, err, start, recv, sent, kvs);
  }

 private:
  friend Option WithRoot(std::string);
  friend Option WithVirtualMountpoint(std::string);
  friend Option WithPermissionChecker(PermissionCheckerPtr);
  friend Option WithRootAutoCreate(bool);
  friend Option WithSymlinkPolicy(SymlinkPolicy);
  friend Option WithLogCallback(LogCB);
  friend Option WithName(std::string);
  friend Option WithCaseInsensitive(bool);
  friend Option WithBreaker(EndpointBreaker*);
  friend Option WithRenameFunc(std::function<int(const std::string&, const std::string&)>);
  friend Result<std::shared_ptr<LocalFS>> New(std::vector<Option>);

  kitbag::LinkCallback linkVisitor() const;
  Error linkWalkError(const Error& err) const;
  Status checkPermsAt(const std::vector<int>& ids, const Location& loc) const;
  Status checkContainerPermsAt(const std::vector<int>& ids, const Location& loc) const;
  Result<FilePtr> openWith(const Ctx& ctx, const std::string& path, int flags, const char* fn);

  std::shared_ptr<const std::string> name_;
  mutable std::mutex nameMu_;
  std::string virtualMountPoint_;
  PermissionCheckerPtr perms_;
  bool caseInsensitive_ = false;
  std::string root_;
  std::string realRoot_;
  bool autoCreateRoot_ = false;
  SymlinkPolicy symlinks_ = SymlinkFollow;
  EndpointBreaker* breaker_ = nullptr;
  std::function<int(const std::string&, const std::string&)> rename_;
};

}  // namespace storlay::localfs
