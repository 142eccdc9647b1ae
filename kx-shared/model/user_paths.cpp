// Account paths: which virtual file system serves a path, which permission
// words apply there, which virtual folders a listing shows, and which
// directories are only steps on the way to nested mount points.
#include <algorithm>
#include <set>

#include "kitbag/pathcase.h"
#include "kitbag/pathclean.h"
#include "kitbag/pathlex.h"
#include "kitbag/wildcard.h"
#include "kx-shared/model/textutil.h"
#include "kx-shared/model/user.h"

namespace kxshared::model {
namespace {

constexpr std::string_view kSvc = "Users";

std::string Clean(std::string_view path) {
  auto c = kitbag::BetterPathCleaner(path);
  return c ? *c : std::string("/");
}

// The path comparisons of configured keys against a path. With ignoreCase
// the caller passes the path already folded; keys are folded here.
struct PermPathMatch {
  static bool equal(bool ignoreCase, std::string_view key, std::string_view path) {
    if (!ignoreCase) return key == path;
    return kitbag::FoldPathCase(key) == path;
  }
  static bool contains(bool ignoreCase, std::string_view key, std::string_view path) {
    if (!ignoreCase) {
      return path.size() > key.size() && path[key.size()] == '/' && path.starts_with(key);
    }
    std::string k = kitbag::FoldPathCase(key);
    return path.size() > k.size() && path[k.size()] == '/' && path.starts_with(k);
  }
  static bool wildcard(bool ignoreCase, std::string_view key, std::string_view path) {
    if (!ignoreCase) return kitbag::WildcardMatch(key, path);
    return kitbag::WildcardMatch(kitbag::FoldPathCase(key), path);
  }
};

// The entry whose key equals the path, else the one with the longest key
// that contains it (an earlier key of equal length is kept).
template <class V>
const std::pair<const std::string, V>* closestConfiguredPath(const std::map<std::string, V>& m,
                                                             std::string_view rawPath,
                                                             bool ignoreCase) {
  std::string folded = ignoreCase ? kitbag::FoldPathCase(rawPath) : std::string();
  std::string_view path = ignoreCase ? std::string_view(folded) : rawPath;
  const std::pair<const std::string, V>* best = nullptr;
  for (const auto& entry : m) {
    if (PermPathMatch::equal(ignoreCase, entry.first, path)) return &entry;
    if (PermPathMatch::contains(ignoreCase, entry.first, path) &&
        (best == nullptr || entry.first.size() > best->first.size())) {
      best = &entry;
    }
  }
  return best;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& PermissionWords() {
  static const auto* words = new std::vector<std::pair<std::string, std::string>>{
      {"dirList", "list directories"},
      {"dirMake", "make directories"},
      {"dirEditMetadata", "edit directory metadata"},
      {"dirRename", "rename directories"},
      {"dirDelete", "delete directories"},
      {"fileGet", "download files"},
      {"filePut", "upload files"},
      {"fileModify", "modify files"},
      {"fileEditMetadata", "edit file metadata"},
      {"fileRename", "rename files"},
      {"fileDelete", "delete files"},
      {"symlink", "create symbolic links"},
  };
  return *words;
}

std::string VFSPermissionListToString(const std::vector<std::string>& perms) {
  std::string out;
  for (const auto& [word, text] : PermissionWords()) {
    if (!Contains(perms, word)) continue;
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

bool User::HasPermissionsForPath(const ModelServices& svc, std::string_view path,
                                 std::string_view perm, bool parent) const {
  return HasPermissionsForPathEx(svc, path, perm, parent, false);
}

bool User::HasPermissionsForPathEx(const ModelServices& svc, std::string_view path,
                                   std::string_view perm, bool parent, bool ignoreCase) const {
  std::string p = Clean(path);
  // Wildcard overrides are met in key order; the first that matches decides.
  std::string foldedP;
  for (const auto& [key, o] : PermissionOverride) {
    if (!kitbag::HasWildcards(key)) continue;
    if (ignoreCase && foldedP.empty()) foldedP = kitbag::FoldPathCase(p);
    if (PermPathMatch::wildcard(ignoreCase, key, ignoreCase ? foldedP : p)) {
      bool ok = Contains(o.Permissions, perm);
      LogWithCallback(svc.log, "Trace", kSvc, {}, "permission %s on %s: wildcard override %s -> %t",
                      perm, p, key, ok);
      return ok;
    }
  }
  if (parent) p = kitbag::slashpath::Dir(p);
  if (auto* o = closestConfiguredPath(PermissionOverride, p, ignoreCase)) {
    bool ok = Contains(o->second.Permissions, perm);
    LogWithCallback(svc.log, "Trace", kSvc, {}, "permission %s on %s: override %s -> %t", perm, p,
                    o->first, ok);
    return ok;
  }
  if (auto* f = closestConfiguredPath(VirtualFolders, p, ignoreCase)) {
    bool ok = Contains(f->second.Permissions, perm);
    LogWithCallback(svc.log, "Trace", kSvc, {}, "permission %s on %s: virtual folder %s -> %t",
                    perm, p, f->first, ok);
    return ok;
  }
  bool ok = Contains(Home.Permissions, perm);
  LogWithCallback(svc.log, "Trace", kSvc, {}, "permission %s on %s: home -> %t", perm, p, ok);
  return ok;
}

std::vector<std::string> User::GetPermissionsByPath(std::string_view path) const {
  return GetPermissionsByPathEx(path, false);
}

std::vector<std::string> User::GetPermissionsByPathEx(std::string_view path,
                                                      bool ignoreCase) const {
  std::string p = Clean(path);
  if (auto* o = closestConfiguredPath(PermissionOverride, p, ignoreCase)) {
    return o->second.Permissions;
  }
  if (auto* f = closestConfiguredPath(VirtualFolders, p, ignoreCase)) return f->second.Permissions;
  return Home.Permissions;
}

std::pair<std::string, std::string> User::GetVFSIDForPath(std::string_view path) const {
  const std::pair<const std::string, VirtualFolder>* best = nullptr;
  for (const auto& entry : VirtualFolders) {
    if (std::string_view(path).starts_with(entry.first + "/") &&
        (best == nullptr || entry.first.size() > best->first.size())) {
      best = &entry;
    }
  }
  if (best == nullptr || best->second.VFSID.empty()) return {"/", Home.VFSID};
  return {best->first, best->second.VFSID};
}

platform::Result<std::string> User::GetVirtualFsForPath(const ModelServices& svc,
                                                        std::string_view site,
                                                        std::string_view path,
                                                        VirtualFileSystem& vfs) const {
  if (path.empty() || path == "." || path == "/") {
    if (auto st = VFSLoad(svc, vfs, site, Home.VFSID); !st) return platform::Fail(st.error());
    return std::string("/");
  }
  std::string p = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  if (auto it = VirtualFolders.find(p); it != VirtualFolders.end()) {
    if (auto st = VFSLoad(svc, vfs, site, it->second.VFSID); !st) return platform::Fail(st.error());
    return p;
  }
  auto [mount, id] = GetVFSIDForPath(p);
  if (auto st = VFSLoad(svc, vfs, site, id); !st) return platform::Fail(st.error());
  return mount;
}

std::vector<std::string> User::GetVirtualFoldersInPath(std::string_view dir) const {
  std::set<std::string> names;
  for (const auto& [mount, f] : VirtualFolders) {
    if (!f.Visible) continue;
    for (const auto& d : GetDirsForPath(mount)) {
      if (kitbag::slashpath::Dir(d) == dir) {
        names.insert(kitbag::slashpath::Base(d));
        break;
      }
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

std::vector<std::string> User::mountKeys(bool fold) const {
  std::vector<std::string> out;
  for (const auto& [mount, f] : VirtualFolders) {
    std::string c = Clean(mount);
    out.push_back(fold ? kitbag::FoldPathWin32(c) : c);
  }
  return out;
}

bool User::HasVirtualFolderSteps() const {
  for (const auto& k : mountKeys(false)) {
    if (kitbag::slashpath::Dir(k) != "/") return true;
  }
  return false;
}

bool User::IsVirtualFolderMountPoint(std::string_view path, bool fold) const {
  std::string p = Clean(path);
  if (fold) p = kitbag::FoldPathWin32(p);
  auto keys = mountKeys(fold);
  return std::find(keys.begin(), keys.end(), p) != keys.end();
}

namespace {
bool IsStepAgainst(const std::vector<std::string>& keys, const std::string& p) {
  if (p == "/") return false;
  bool below = false;
  for (const auto& k : keys) {
    if (k == p) return false;
    if (k.starts_with(p + "/")) below = true;
  }
  return below;
}
}  // namespace

bool User::IsVirtualFolderStep(std::string_view path, bool fold) const {
  std::string p = Clean(path);
  if (fold) p = kitbag::FoldPathWin32(p);
  return IsStepAgainst(mountKeys(fold), p);
}

std::string User::servingMountOf(std::string_view path) const {
  if (VirtualFolders.count(std::string(path))) return std::string(path);
  return GetVFSIDForPath(path).first;
}

std::optional<std::string> User::VirtualFolderStepAt(std::string_view path, bool fold) const {
  std::string p = Clean(path);
  std::string serving = servingMountOf(p);
  auto keys = mountKeys(fold);
  while (p != "/" && p != serving) {
    std::string probe = fold ? kitbag::FoldPathWin32(p) : p;
    if (IsStepAgainst(keys, probe)) return p;
    p = kitbag::slashpath::Dir(p);
  }
  return std::nullopt;
}

}  // namespace kxshared::model
