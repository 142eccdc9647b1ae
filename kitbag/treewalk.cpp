#include "kitbag/treewalk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kitbag/oserror.h"
#include "kitbag/pathlex.h"

namespace kitbag {

namespace {

Error walkEntry(const Ctx& ctx, const std::string& path, const FileInfo& info,
                const WalkVisitor& visit, const FolderReader& reader) {
  if (Error e = ctxDone(ctx)) return e;
  ReportProgress(ctx);
  if (!info.IsDir()) return visit(path, &info, Error());
  Result<std::vector<FileInfo>> list = reader(ctx, path);
  Error listErr = list ? Error() : list.error();
  std::vector<FileInfo> entries;
  if (list) {
    entries = std::move(*list);
    std::sort(entries.begin(), entries.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.Name() < b.Name(); });
  }
  Error v = visit(path, &info, listErr);
  if (listErr || v) return v;
  for (const FileInfo& e : entries) {
    std::string child = diskpath::Join(path, e.Name());
    Error err = walkEntry(ctx, child, e, visit, reader);
    if (!err) continue;
    if (!e.IsDir() || err != SkipDir) return err;
  }
  return Error();
}

// Not-exist errors: a missing entry, a missing path element, or an
// unreachable network path.
bool GoneErrno(int e) { return e == ENOENT || e == ENOTDIR || e == EHOSTDOWN || e == ENETUNREACH; }
bool Gone(const Error& err) { return GoneErrno(ErrnoOf(err)) || IsNotExist(err); }

// Removes a file or an empty folder: unlink, then rmdir; the error is
// rmdir's unless it says the path is not a folder.
Error RemoveOne(const std::string& p) {
  if (::unlink(p.c_str()) == 0) return Error();
  int e = errno;
  if (::rmdir(p.c_str()) == 0) return Error();
  int e1 = errno;
  if (e1 != ENOTDIR) e = e1;
  return PathErr("remove", p, e);
}

bool EndsWithDot(const std::string& p) {
  return p == "." || p.ends_with("/.") || p.ends_with("\\.");
}

}  // namespace

Error walkWith(const Ctx& ctx, const std::string& root, const WalkVisitor& visit,
               const FolderReader& reader) {
  struct stat st;
  Error err;
  if (::lstat(root.c_str(), &st) != 0) {
    err = visit(root, nullptr, PathErr("lstat", root, errno));
  } else {
    FileInfo info = FileInfoFromStat(diskpath::Base(root), st);
    err = walkEntry(ctx, root, info, visit, reader);
  }
  if (err == SkipDir || err == SkipAll) return Error();
  return err;
}

Error WalkContext(const Ctx& ctx, const std::string& root, const WalkVisitor& visit) {
  return walkWith(ctx, root, visit, readDirectory);
}

Error removeAllWith(const Ctx& ctx, const std::string& pathIn, const FolderReader& reader) {
  if (pathIn.empty()) return Error();
  std::string path = pathIn;
  size_t volLen = diskpath::VolumeName(path).size();
  while (path.size() > volLen + 1 && lexpath::IsSeparator(kNativeStyle, path.back()))
    path.pop_back();
  if (EndsWithDot(path)) return PathErr("RemoveAll", path, EINVAL);
  if (Error e = ctxDone(ctx)) return e;

  Error rmErr = RemoveOne(path);
  if (!rmErr || Gone(rmErr)) {
    ReportProgress(ctx);
    return Error();
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    if (GoneErrno(e)) return Error();
    return PathErr("lstat", path, e);
  }
  if (!S_ISDIR(st.st_mode)) return rmErr;

  Result<std::vector<FileInfo>> list = reader(ctx, path);
  if (!list) {
    if (Gone(list.error())) return Error();
    return list.error();
  }
  Error first;
  for (const FileInfo& e : *list) {
    if (Error c = ctxDone(ctx)) return c;
    Error err = removeAllWith(ctx, diskpath::Join(path, e.Name()), reader);
    if (err && !first) first = err;
  }
  Error dirErr = RemoveOne(path);
  if (!dirErr || Gone(dirErr)) {
    ReportProgress(ctx);
    return Error();
  }
  if (first) return first;
  if (IsPermission(dirErr)) {
    struct stat fst;
    if (::stat(path.c_str(), &fst) == 0 &&
        ::chmod(path.c_str(), (fst.st_mode & 07777) | 0200) == 0) {
      Error again = RemoveOne(path);
      if (!again || Gone(again)) return Error();
      return again;
    }
  }
  return dirErr;
}

Error RemoveAllContext(const Ctx& ctx, const std::string& path) {
  return removeAllWith(ctx, path, readDirectory);
}

}  // namespace kitbag
