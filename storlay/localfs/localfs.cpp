#include "storlay/localfs/localfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kitbag/pathcase.h"
#include "kitbag/pathclean.h"
#include "kitbag/pathlex.h"
#include "kitbag/wildcard.h"
#include "platform/ascii.h"
#include "storlay/permchecker.h"
#include "storlay/staging/names.h"

namespace storlay::localfs {

using kitbag::diskpath::Join;
using platform::Fail;
using platform::Ok;

namespace {

// An error whose text has the server's disk paths replaced; the original
// stays reachable as its cause, so identity tests still work.
class ScrubbedError final : public platform::ErrorNode {
 public:
  ScrubbedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Unwrap() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

// Replaces prefix (a whole path: followed by a separator, the end or a
// character that cannot continue a path element) by repl throughout text.
bool ReplacePathPrefix(std::string& text, const std::string& prefix, const std::string& repl) {
  if (prefix.empty() || prefix == "/") return false;
  bool changed = false;
  size_t pos = 0;
  while ((pos = text.find(prefix, pos)) != std::string::npos) {
    size_t end = pos + prefix.size();
    bool whole = end == text.size() || text[end] == '/' || text[end] == ':' || text[end] == ' ' ||
                 text[end] == '"' || text[end] == '\'' || text[end] == '\n';
    if (!whole) {
      pos = end;
      continue;
    }
    std::string r = repl;
    if (end < text.size() && text[end] == '/' && !r.empty() && r.back() == '/') r.pop_back();
    text.replace(pos, prefix.size(), r);
    pos += r.size();
    changed = true;
  }
  return changed;
}

}  // namespace

LocalFS::LocalFS() : name_(std::make_shared<const std::string>("vfs-localfs")) {}

std::string LocalFS::SvcName() const {
  std::lock_guard lk(nameMu_);
  return *name_;
}

Option WithRoot(std::string root) {
  return [root = std::move(root)](LocalFS& fs) { fs.root_ = root; };
}
Option WithVirtualMountpoint(std::string mp) {
  return [mp = std::move(mp)](LocalFS& fs) { fs.virtualMountPoint_ = mp == "/" ? "" : mp; };
}
Option WithPermissionChecker(PermissionCheckerPtr perms) {
  return [perms = std::move(perms)](LocalFS& fs) { fs.perms_ = perms; };
}
Option WithRootAutoCreate(bool create) {
  return [create](LocalFS& fs) { fs.autoCreateRoot_ = create; };
}
Option WithSymlinkPolicy(SymlinkPolicy policy) {
  return [policy](LocalFS& fs) { fs.symlinks_ = policy; };
}
Option WithLogCallback(LogCB cb) {
  return [cb = std::move(cb)](LocalFS& fs) { fs.SetLogCB(cb); };
}
Option WithName(std::string name) {
  return [name = std::move(name)](LocalFS& fs) {
    std::lock_guard lk(fs.nameMu_);
    fs.name_ = std::make_shared<const std::string>(name);
  };
}
Option WithCaseInsensitive(bool on) {
  return [on](LocalFS& fs) { fs.caseInsensitive_ = on; };
}
Option WithBreaker(EndpointBreaker* breaker) {
  return [breaker](LocalFS& fs) { fs.breaker_ = breaker; };
}
Option WithRenameFunc(std::function<int(const std::string&, const std::string&)> fn) {
  return [fn = std::move(fn)](LocalFS& fs) { fs.rename_ = fn; };
}

LocalFsPayload ValidLocalFsPayloadFromString(std::string_view text) {
  LocalFsPayload p;
  try {
    auto j = nlohmann::json::parse(text);
    if (j.is_object()) {
      for (auto& [k, v] : j.items()) {
        if (platform::EqualFoldASCII(k, "encryption_pass") && v.is_string())
          p.EncryptionPass = v.get<std::string>();
      }
    }
  } catch (const std::exception&) {
    return LocalFsPayload{};
  }
  return p;
}

Status CheckRootPlaceholderValue(std::string_view v) {
  auto refuse = [&](const char* why) {
    return Fail(platform::errors::Errorf("%w: %q cannot be part of a storage root: %s",
                                         platform::ErrInvalidArgument, std::string(v), why));
  };
  if (v.empty()) return refuse("it is empty");
  if (v == "." || v == "..") return refuse("it names a relative folder");
  for (unsigned char c : v) {
    if (c == '/' || c == '\\') return refuse("it holds a path separator");
    if (c == ':') return refuse("it holds a drive or stream separator");
    if (c < 0x20 || c == 0x7f) return refuse("it holds a control character");
  }
  return Ok();
}

Result<std::shared_ptr<LocalFS>> New(std::vector<Option> options) {
  auto fs = std::make_shared<LocalFS>();
  for (auto& o : options)
    if (o) o(*fs);
  const char* fn = "NewLocalFS";
  auto fail = [&](const std::string& tag, Error err, std::vector<LogKV> kv = {}) {
    fs->LogFn(Severity::Error, fn, tag, err, kv);
    return Fail(err);
  };
  // Clean, then make absolute against the current folder.
  std::string root = kitbag::diskpath::Clean(fs->root_);
  if (!kitbag::diskpath::IsAbs(root)) {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf))
      return fail("filepath.Abs", kitbag::PathErr("getwd", "", errno));
    root = kitbag::diskpath::Join(buf, root);
  }
  fs->root_ = root;
  EndpointBreaker& breaker = fs->breaker_ ? *fs->breaker_ : EndpointBreaker::Global();
  auto allow = breaker.Allows(root);
  if (!allow.allowed) {
    Error err = allow.err;
    if (!err.Is(ErrStorageEndpointUnavailable))
      err = platform::errors::Errorf("%w: %v", ErrStorageEndpointUnavailable, err);
    return fail("endpointBreaker", err, {LKV("root", root)});
  }
  auto probe = breaker.ProbeEndpoint(root);
  if (!probe) {
    breaker.ReportHost(root, allow.probeKey, probe.error());
    return fail("probeEndpoint", probe.error(), {LKV("root", root)});
  }
  if (*probe)
    fs->LogFn(Severity::Debug, fn, "probeEndpoint", Error(),
              {LKV("root", root),
               LKV("verdict",
                   "the host is an Active Directory domain, so the root is a domain based DFS "
                   "namespace: not dialed, left to the endpoint breaker")});
  if (fs->autoCreateRoot_) {
    std::error_code ec;
    Error err;
    std::filesystem::create_directories(root, ec);
    struct stat st;
    if (::stat(root.c_str(), &st) != 0)
      err = kitbag::PathErr("mkdir", root, errno);
    else if (!S_ISDIR(st.st_mode))
      err = kitbag::PathErr("mkdir", root, ENOTDIR);
    breaker.Report(root, allow.probeKey, err);
    if (err) return fail("os.MkdirAll", err, {LKV("root", root)});
  } else {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) {
      Error err = kitbag::PathErr("stat", root, errno);
      breaker.Report(root, allow.probeKey, err);
      return fail("os.Stat", err, {LKV("root", root)});
    }
    breaker.Report(root, allow.probeKey, Error());
    if (!S_ISDIR(st.st_mode))
      return fail("IsDir", kitbag::PathErr("stat", root, ENOENT), {LKV("root", root)});
  }
  fs->realRoot_ = root;
  if (auto r = kitbag::ResolveLinks(root); r && !r->path.empty()) fs->realRoot_ = r->path;
  if (!fs->perms_) fs->perms_ = NewPermissionCheckerDirListOnly();
  if (fs->caseInsensitive_) fs->perms_->IgnoreCase();
  fs->LogFn(Severity::Info, fn, "created", Error(),
            {LKV("root", root), LKV("virtualMountpoint", fs->virtualMountPoint_)});
  return fs;
}

Status LocalFS::Probe(const Ctx&) {
  EndpointBreaker& breaker = breaker_ ? *breaker_ : EndpointBreaker::Global();
  struct stat st;
  Error err;
  if (::stat(root_.c_str(), &st) != 0) err = kitbag::PathErr("stat", root_, errno);
  breaker.Report(root_, "", err);
  if (!err && !S_ISDIR(st.st_mode)) err = ErrNotADirectory;
  LogFn(err ? Severity::Error : Severity::Debug, "Probe", "os.Stat", err, {LKV("root", root_)});
  if (err) return Fail(Scrub(err));
  return Ok();
}

namespace {
// The disk paths that path and link errors of the tree name.
void CollectPaths(const Error& err, std::vector<std::string>& out) {
  if (!err) return;
  if (auto* pe = dynamic_cast<const kitbag::PathError*>(err.Node())) out.push_back(pe->Path());
  if (auto* le = dynamic_cast<const kitbag::LinkError*>(err.Node())) {
    out.push_back(le->Old());
    out.push_back(le->New());
  }
  for (const Error& c : err.Node()->Unwrap()) CollectPaths(c, out);
}
}  // namespace

Error LocalFS::Scrub(const Error& err, const std::string& virt) const {
  if (!err) return err;
  std::string text = err.Message();
  std::string mount = virtualMountPoint_.empty() ? "/" : virtualMountPoint_;
  bool changed = false;
  // Longest prefix first, so a real root below the root is taken whole.
  const std::string* first = &root_;
  const std::string* second = &realRoot_;
  if (realRoot_.size() > root_.size()) std::swap(first, second);
  changed |= ReplacePathPrefix(text, *first, mount);
  if (*second != *first) changed |= ReplacePathPrefix(text, *second, mount);
  std::vector<std::string> paths;
  CollectPaths(err, paths);
  for (const std::string& p : paths) {
    if (p.empty() || p[0] != '/' || kitbag::IsPathInsideRoot(root_, p) ||
        kitbag::IsPathInsideRoot(realRoot_, p))
      continue;
    changed |= ReplacePathPrefix(text, p, virt.empty() ? kitbag::diskpath::Base(p) : virt);
  }
  if (!changed) return err;
  return Error(std::make_shared<ScrubbedError>(std::move(text), err));
}

int LocalFS::RenameDisk(const std::string& from, const std::string& to) const {
  if (rename_) return rename_(from, to);
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// ------------------------------------------------------------ mapping

Result<std::string> LocalFS::AbsPathInVFS(const std::string& path) {
  const std::string& m = virtualMountPoint_;
  auto under = [&](const std::string& p) { return p == m || p.starts_with(m + "/"); };
  const char* fn = "AbsPathInVFS";
  if (!m.empty() && !under(path)) {
    LogFn(Severity::Error, fn, "HasPrefix.1", ErrOutsideMountPoint,
          {LKV("path", path), LKV("virtualMountPoint", m)});
    return Fail(ErrOutsideMountPoint);
  }
  std::string p = path;
  if (p.empty() || p[0] != '/') p = kitbag::slashpath::Join("/", p);
  p = kitbag::slashpath::Clean(p);
  if (p == "." || p == ".." || p.empty()) p = "/";
  if (p != "/" && p[0] != '/') p = kitbag::slashpath::Join("/", p);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  if (!m.empty() && !under(p)) {
    LogFn(Severity::Error, fn, "HasPrefix.2", ErrOutsideMountPoint,
          {LKV("path", path), LKV("virtualMountPoint", m)});
    return Fail(ErrOutsideMountPoint);
  }
  LogFn(Severity::Debug, fn, "cleaned", Error(), {LKV("path", path), LKV("result", p)});
  return p;
}

Result<std::string> LocalFS::AbsPathInTargetFS(const std::string& path) {
  Resolved r = resolvePath(path, false, {});
  if (r.err) {
    LogFn(Severity::Error, "AbsPathInTargetFS", "resolvePath", r.err, {LKV("name", path)});
    return Fail(Scrub(r.err));
  }
  LogFn(Severity::Debug, "AbsPathInTargetFS", "resolved", Error(),
        {LKV("name", path), LKV("result", r.disk)});
  return r.disk;
}

Result<std::string> LocalFS::AbsPath(const std::string& path) { return AbsPathInTargetFS(path); }

Result<Location> LocalFS::locate(const std::string& path, Error* spellErr) const {
  const char* fn = "locate";
  if (spellErr) *spellErr = Error();
  Result<std::string> cleaned = kitbag::BetterPathCleaner(path);
  if (!cleaned) {
    LogFn(Severity::Error, fn, "BetterFilepathCleaner.1", cleaned.error(), {LKV("path", path)});
    return Fail(cleaned.error());
  }
  std::string c = *cleaned;
  if (c.empty() || c == ".") c = "/";
  Location loc;
  loc.isRoot = c == "/";
  if (!loc.isRoot && c.size() > 1 && c.back() == '/') c.pop_back();
  LogFn(Severity::Trace, fn, "cleaned", Error(), {LKV("name", path), LKV("result", c)});
  if (staging::Reserved(c)) {
    LogFn(Severity::Warning, fn, "Reserved", ErrReservedName, {LKV("path", c)});
    return Fail(ErrReservedName);
  }
  const std::string& m = virtualMountPoint_;
  if (!m.empty() && !(c == m || c.starts_with(m + "/"))) {
    LogFn(Severity::Error, fn, "HasPrefix", ErrOutsideMountPoint,
          {LKV("path", c), LKV("virtualMountPoint", m)});
    return Fail(ErrOutsideMountPoint);
  }
  std::string rest = m.empty() ? c : c.substr(m.size());
  if (rest.empty() || rest == ".") rest = "/";
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  // Disk paths follow the native rules: the root is absolute, so the
  // cleaned join is absolute and stable after one pass.
  const std::string disk = kitbag::diskpath::Clean(Join(root_, rest));
  if (!kitbag::IsPathInsideRoot(root_, disk)) {
    LogFn(Severity::Error, fn, "IsPathInsideRoot", ErrOutsideRoot,
          {LKV("path", disk), LKV("root", root_)});
    return Fail(ErrOutsideRoot);
  }
  Result<std::string> rel = kitbag::RelPath(root_, disk);
  if (!rel) {
    LogFn(Severity::Error, fn, "kitbag.RelPath", rel.error(),
          {LKV("path", disk), LKV("root", root_)});
    return Fail(rel.error());
  }
  if (*rel == ".") {
    loc.abs = loc.target = disk;
    loc.virt = c;
    loc.linkFree = false;
    return loc;
  }
  Result<kitbag::SpelledPath> sp = kitbag::OnDiskSpellingLinks(root_, *rel, caseInsensitive_);
  if (!sp) {
    LogFn(Severity::Error, fn, "onDiskSpelling", sp.error(), {LKV("path", disk)});
    loc.abs = loc.target = disk;
    loc.virt = c;
    if (spellErr) *spellErr = sp.error();
    return loc;
  }
  std::string spelled = sp->path.empty() ? *rel : sp->path;
  if (staging::Reserved(spelled)) {
    LogFn(Severity::Warning, fn, "Reserved.spelled", ErrReservedName, {LKV("path", disk)});
    return Fail(ErrReservedName);
  }
  loc.abs = Join(root_, spelled);
  if (!kitbag::IsPathInsideRoot(root_, loc.abs)) {
    LogFn(Severity::Error, fn, "IsPathInsideRoot.spelled", ErrOutsideRoot,
          {LKV("path", loc.abs), LKV("root", root_)});
    return Fail(ErrOutsideRoot);
  }
  loc.target = loc.abs;
  loc.virt = kitbag::slashpath::Clean("/" + m + "/" + spelled);
  if (loc.virt != c)
    LogFn(Severity::Debug, fn, "spelled", Error(), {LKV("given", c), LKV("stored", loc.virt)});
  loc.linkFree = sp->linkFree;
  return loc;
}

std::string LocalFS::virtualOf(const std::string& disk) const {
  Result<std::string> rel = kitbag::RelPath(root_, disk);
  if (!rel) return "";
  if (rel->starts_with("..")) return "";
  std::string r = *rel == "." ? "" : *rel;
  return kitbag::slashpath::Clean("/" + virtualMountPoint_ + "/" + r);
}

kitbag::LinkCallback LocalFS::linkVisitor() const {
  switch (symlinks_) {
    case SymlinkInsideRoot:
      return [root = root_, real = realRoot_](const std::string& t) -> Error {
        if (kitbag::IsPathInsideRoot(root, t) || kitbag::IsPathInsideRoot(real, t)) return Error();
        return ErrLinkNotFollowed;
      };
    case SymlinkNowhere:
      return [](const std::string&) -> Error { return ErrLinkNotFollowed; };
    default:
      return {};
  }
}

Error LocalFS::linkWalkError(const Error& err) const {
  if (!err) return err;
  if (err == ErrLinkNotFollowed || err.Is(kitbag::ErrTooManyLinks)) return err;
  return symlinks_ == SymlinkFollow ? Error() : err;
}

Error LocalFS::followLinks(Location& loc, bool noFollowLast) const {
  loc.target = loc.abs;
  if (loc.linkFree) return Error();
  Result<std::string> rel = kitbag::RelPath(root_, loc.abs);
  if (!rel || *rel == ".") return Error();
  auto [dirPart, last] = kitbag::lexpath::Split(kitbag::kNativeStyle, *rel);
  std::string dir = kitbag::diskpath::Clean(dirPart);
  auto visitor = linkVisitor();
  if (dir != ".") {
    auto walk = kitbag::ResolveLinksUnder(root_, dir, visitor);
    if (!walk) return linkWalkError(walk.error());
    if (walk->followed) {
      loc.target = Join(walk->path, last);
      if (kitbag::IsPathInsideRoot(root_, loc.target)) loc.virtTarget = virtualOf(loc.target);
    }
  }
  if (!noFollowLast && kitbag::IsPathInsideRoot(root_, loc.target)) {
    Result<std::string> trel = kitbag::RelPath(root_, loc.target);
    if (trel && *trel != ".") {
      auto walk = kitbag::ResolveLinksUnder(root_, *trel, visitor);
      if (!walk) return linkWalkError(walk.error());
      if (walk->followed && walk->inside) loc.virtTarget = virtualOf(walk->path);
    }
  }
  return Error();
}

Status LocalFS::checkPermsAt(const std::vector<int>& ids, const Location& loc) const {
  if (auto st = perms_->CheckPerms(loc.virt, ids); !st) return st;
  if (!loc.virtTarget.empty() && loc.virtTarget != loc.virt)
    return perms_->CheckPerms(loc.virtTarget, ids);
  return Ok();
}

Status LocalFS::checkContainerPermsAt(const std::vector<int>& ids, const Location& loc) const {
  if (auto st = perms_->CheckPermsForContainer(loc.virt, ids); !st) return st;
  if (!loc.virtTarget.empty() && loc.virtTarget != loc.virt)
    return perms_->CheckPermsForContainer(loc.virtTarget, ids);
  return Ok();
}

namespace {
std::string IdsText(const std::vector<int>& ids) {
  std::string s;
  for (int id : ids) {
    if (!s.empty()) s += ",";
    s += std::string(PermissionName(id));
  }
  return s;
}
}  // namespace

Resolved LocalFS::resolvePath(const std::string& path, bool noFollowLast,
                              const std::vector<int>& ids) const {
  Resolved r;
  Error spellErr;
  Result<Location> loc = locate(path, &spellErr);
  if (!loc) {
    r.err = loc.error();
    return r;
  }
  if (!spellErr) {
    if (Error e = followLinks(*loc, noFollowLast)) {
      LogFn(Severity::Error, "resolvePath", "followLinks", e, {LKV("path", path)});
      r.err = e;
      return r;
    }
  }
  if (!ids.empty()) {
    if (auto st = checkPermsAt(ids, *loc); !st) {
      LogFn(Severity::Error, "resolvePath", "CheckPerms", st.error(),
            {LKV("path", loc->virt), LKV("target", loc->virtTarget),
             LKV("requiredPerms", IdsText(ids))});
      r.err = st.error();
      return r;
    }
  }
  if (spellErr) {
    r.err = spellErr;
    return r;
  }
  r.disk = loc->target;
  struct stat st;
  int rc = noFollowLast ? ::lstat(r.disk.c_str(), &st) : ::stat(r.disk.c_str(), &st);
  if (rc != 0) {
    int e = errno;
    if (e == ENAMETOOLONG || e == EILSEQ) e = ENOENT;
    r.err = kitbag::PathErr(noFollowLast ? "lstat" : "stat", r.disk, e);
    if (e != ENOENT && e != ENOTDIR)
      LogFn(Severity::Error, "resolvePath", noFollowLast ? "os.Lstat" : "os.Stat", r.err,
            {LKV("path", r.disk)});
    if (e == ENOTDIR) r.err = kitbag::PathErr("stat", r.disk, ENOENT);
    return r;
  }
  r.exists = true;
  if (loc->isRoot && S_ISDIR(st.st_mode)) {
    r.info = NewFileInfo("/", true, st.st_size, kitbag::ToSysTime(st.st_mtim));
    LogFn(Severity::Debug, "resolvePath", "root.isDir", Error(), {LKV("path", r.disk)});
  } else {
    r.info = kitbag::FileInfoFromStat(kitbag::diskpath::Base(r.disk), st);
    LogFn(Severity::Debug, "resolvePath", "resolved", Error(), {LKV("path", r.disk)});
  }
  return r;
}

Status LocalFS::checkContainerPerms(const std::string& path, const std::vector<int>& ids) const {
  Error spellErr;
  Result<Location> loc = locate(path, &spellErr);
  if (!loc) return Fail(loc.error());
  if (!spellErr) {
    if (Error e = followLinks(*loc, true)) return Fail(e);
  }
  if (auto st = checkContainerPermsAt(ids, *loc); !st) return st;
  if (spellErr) return Fail(spellErr);
  return Ok();
}

Status LocalFS::checkRenamePerms(const std::string& oldPath, const std::string& newPath,
                                 bool isDir) const {
  Error spellOld, spellNew;
  Result<Location> o = locate(oldPath, &spellOld);
  if (!o) return Fail(o.error());
  Result<Location> n = locate(newPath, &spellNew);
  if (!n) return Fail(n.error());
  if (!spellOld)
    if (Error e = followLinks(*o, true)) return Fail(e);
  if (!spellNew)
    if (Error e = followLinks(*n, true)) return Fail(e);
  if (auto st = CheckRenamePerms(*perms_, o->virt, n->virt, isDir); !st) return st;
  if (!o->virtTarget.empty() || !n->virtTarget.empty()) {
    const std::string& ov = o->virtTarget.empty() ? o->virt : o->virtTarget;
    const std::string& nv = n->virtTarget.empty() ? n->virt : n->virtTarget;
    if (auto st = CheckRenamePerms(*perms_, ov, nv, isDir); !st) return st;
  }
  if (spellOld) return Fail(spellOld);
  if (spellNew) return Fail(spellNew);
  return Ok();
}

Result<std::string> LocalFS::CanonicalPath(const std::string& path) {
  Error spellErr;
  Result<Location> loc = locate(path, &spellErr);
  if (!loc) return Fail(loc.error());
  if (spellErr) return Fail(Scrub(spellErr));
  return loc->virt;
}

Result<std::string> LocalFS::StoredAt(const std::string& path) {
  Error spellErr;
  Result<Location> loc = locate(path, &spellErr);
  if (!loc) return Fail(loc.error());
  if (spellErr) return Fail(Scrub(spellErr));
  std::string p = loc->abs;
  if (!loc->linkFree) {
    Result<std::string> rel = kitbag::RelPath(root_, p);
    if (rel && *rel != ".") {
      auto walk = kitbag::ResolveLinksUnder(root_, *rel, linkVisitor());
      if (!walk) {
        if (Error e = linkWalkError(walk.error())) return Fail(e);
      } else {
        p = walk->path;
        if (!walk->inside) {
          if (auto full = kitbag::ResolveLinks(p); full && !full->path.empty()) p = full->path;
        }
      }
    }
  }
  if (!realRoot_.empty() && realRoot_ != root_ && kitbag::IsPathInsideRoot(root_, p)) {
    if (Result<std::string> rel = kitbag::RelPath(root_, p))
      p = Join(realRoot_, *rel == "." ? "" : *rel);
  }
  return p;
}

}  // namespace storlay::localfs
