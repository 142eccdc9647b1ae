#include "storlay/vfs.h"

namespace storlay {

namespace detail {
Error Denial(const char* what) {
  return platform::errors::Errorf("%w: %s", kitbag::ErrPermission, what);
}
}  // namespace detail

Severity LookupSeverity(const Error& err) {
  return kitbag::IsNotExist(err) ? Severity::Debug : Severity::Error;
}

Severity OutcomeSeverity(const Error& err) { return err ? Severity::Error : Severity::Debug; }

SymlinkPolicy SymlinkPolicyFromSetting(std::string_view s) {
  if (s == "insideRoot") return SymlinkInsideRoot;
  if (s == "nowhere") return SymlinkNowhere;
  return SymlinkFollow;
}

namespace {
constexpr std::string_view kPermNames[perm::kCount] = {
    "dirList", "dirMake",    "dirEditMetadata",  "dirRename",  "dirDelete",  "fileGet",
    "filePut", "fileModify", "fileEditMetadata", "fileRename", "fileDelete", "symlink"};
}

std::string_view PermissionName(int id) {
  return id >= 0 && id < perm::kCount ? kPermNames[id] : std::string_view();
}

int PermissionFromName(std::string_view name) {
  for (int i = 0; i < perm::kCount; ++i)
    if (kPermNames[i] == name) return i;
  return -1;
}

Error PermissionError(int id) {
  static const Error* const table[perm::kCount] = {
      &ErrDeniedDirList,    &ErrDeniedDirMake,    &ErrDeniedDirEditMetadata,
      &ErrDeniedDirRename,  &ErrDeniedDirDelete,  &ErrDeniedFileGet,
      &ErrDeniedFilePut,    &ErrDeniedFileModify, &ErrDeniedFileEditMetadata,
      &ErrDeniedFileRename, &ErrDeniedFileDelete, &ErrDeniedSymlink};
  if (id < 0 || id >= perm::kCount) return ErrUnknownPermission;
  return *table[id];
}

FileInfo NewFileInfo(std::string name, bool isDir, int64_t size, SysTime modTime) {
  // A zero time stands for "no time": the Unix epoch, which is what a zero
  // system_clock time point already is.
  FileMode mode = isDir ? (ModeDir | 0755) : 0644;
  return FileInfo(std::move(name), size, mode, modTime, kitbag::StatSys{});
}

// ---------------------------------------------------------------- BaseFS
namespace {
std::unexpected<Error> NS() { return platform::Fail(ErrMethodNotSupported); }
}  // namespace

Result<std::string> BaseFS::AbsPath(const std::string&) { return NS(); }
Result<std::string> BaseFS::AbsPathInTargetFS(const std::string&) { return NS(); }
Result<std::string> BaseFS::AbsPathInVFS(const std::string&) { return NS(); }
Status BaseFS::Chmod(const Ctx&, const std::string&, FileMode) { return NS(); }
Status BaseFS::Chown(const Ctx&, const std::string&, int, int) { return NS(); }
Status BaseFS::Chtimes(const Ctx&, const std::string&, SysTime, SysTime) { return NS(); }
Status BaseFS::CopyToVFS(const std::string&, VirtualFS&, const std::string&) { return NS(); }
Status BaseFS::ExportFile(const std::string&, const std::string&) { return NS(); }
Status BaseFS::ExportToWriter(const std::string&, Writer&) { return NS(); }
Result<int64_t> BaseFS::GetFreeSpace(const Ctx&, const std::string&) { return NS(); }
Result<std::string> BaseFS::Hash(const Ctx&, const std::string&, const std::string&, int64_t,
                                 int64_t) {
  return NS();
}
Status BaseFS::ImportFile(const std::string&, const std::string&) { return NS(); }
Status BaseFS::ImportFromReader(Reader&, const std::string&) { return NS(); }
void BaseFS::Log(Severity sev, const std::string& svc, const std::string& fn,
                 const std::string& tag, const Error& err, platform::TimePoint start,
                 int64_t bytesRecv, int64_t bytesSent, const std::vector<LogKV>& kvs) const {
  if (logCB_) logCB_(sev, svc, fn, tag, err, start, bytesRecv, bytesSent, kvs);
}
Result<FileInfo> BaseFS::Lstat(const Ctx&, const std::string&) { return NS(); }
Status BaseFS::Mkdir(const Ctx&, const std::string&) { return NS(); }
Status BaseFS::MkdirAll(const Ctx&, const std::string&) { return NS(); }
Status BaseFS::MoveToVFS(const std::string&, VirtualFS&, const std::string&) { return NS(); }
Result<FilePtr> BaseFS::Open(const Ctx&, const std::string&, int64_t) { return NS(); }
Result<FilePtr> BaseFS::OpenFile(const Ctx&, const std::string&, int) { return NS(); }
Result<DirReaderPtr> BaseFS::ReadDir(const Ctx&, const std::string&) { return NS(); }
Result<std::string> BaseFS::RelPath(const std::string&) { return NS(); }
Status BaseFS::Remove(const Ctx&, const std::string&) { return NS(); }
Status BaseFS::Rename(const Ctx&, const std::string&, const std::string&) { return NS(); }
Status BaseFS::Rmdir(const Ctx&, const std::string&) { return NS(); }
Result<FileInfo> BaseFS::Stat(const Ctx&, const std::string&) { return NS(); }
Result<storlay::StatVFS> BaseFS::StatVFS(const Ctx&, const std::string&) { return NS(); }
Status BaseFS::Symlink(const Ctx&, const std::string&, const std::string&) { return NS(); }
Status BaseFS::Truncate(const Ctx&, const std::string&, int64_t) { return NS(); }

// ---------------------------------------------------------- capabilities
namespace {
template <class Cap>
Cap* FindCap(File* f) {
  while (f) {
    if (auto* c = dynamic_cast<Cap*>(f)) return c;
    auto* u = dynamic_cast<Unwrapper*>(f);
    if (!u) return nullptr;
    f = u->Unwrap();
  }
  return nullptr;
}
}  // namespace

ContentReopener* ReopenerOf(File* f) { return FindCap<ContentReopener>(f); }
Aborter* AborterOf(File* f) { return FindCap<Aborter>(f); }

}  // namespace storlay
