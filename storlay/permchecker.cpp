#include "storlay/permchecker.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "kitbag/pathcase.h"
#include "kitbag/pathclean.h"
#include "kitbag/pathlex.h"
#include "kitbag/wildcard.h"

namespace storlay {

namespace {

struct Specificity {
  size_t literals = 0, stars = 0;
};

Specificity Measure(std::string_view p) {
  Specificity s;
  for (char c : p) {
    if (c == '*')
      ++s.stars;
    else if (c != '?')
      ++s.literals;
  }
  return s;
}

class PermChecker final : public PermissionChecker {
 public:
  explicit PermChecker(std::vector<int> rootIds) { Set("/", std::move(rootIds)); }

  void AddPath(const std::string& path, std::vector<int> ids) override {
    if (path.empty()) return;
    std::unique_lock lk(mu_);
    Set(Key(path), std::move(ids));
  }

  void RemovePath(const std::string& path) override {
    std::unique_lock lk(mu_);
    std::string k = Key(path);
    if (k == "/") return;
    auto it = perms_.find(k);
    if (it == perms_.end()) return;
    perms_.erase(it);
    RebuildPatterns();
  }

  void IgnoreCase() override {
    std::unique_lock lk(mu_);
    if (ignoreCase_) return;
    ignoreCase_ = true;
    // Keys that differ only in case: the one that sorts first byte-wise
    // keeps its ids. Insertion order follows the sorted walk.
    std::vector<std::pair<std::string, Entry>> sorted(perms_.begin(), perms_.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    perms_.clear();
    for (auto& [k, e] : sorted) {
      std::string up = kitbag::FoldPathCase(k);
      if (perms_.count(up)) continue;
      e.order = nextOrder_++;
      perms_.emplace(std::move(up), std::move(e));
    }
    RebuildPatterns();
  }

  Status CheckPerms(const std::string& path, const std::vector<int>& ids) const override {
    if (ids.empty()) return platform::Ok();
    std::shared_lock lk(mu_);
    const std::vector<int>* allowed = Allowed(Key(path));
    for (int id : ids) {
      if (!allowed || std::find(allowed->begin(), allowed->end(), id) == allowed->end())
        return platform::Fail(PermissionError(id));
    }
    return platform::Ok();
  }

  Status CheckPermsForContainer(const std::string& path,
                                const std::vector<int>& ids) const override {
    return CheckPerms(PermContainer(path), ids);
  }

 private:
  struct Entry {
    std::vector<int> ids;
    uint64_t order = 0;
  };

  std::string Key(std::string_view path) const {
    return ignoreCase_ ? kitbag::FoldPathCase(path) : std::string(path);
  }

  void Set(std::string key, std::vector<int> ids) {
    auto it = perms_.find(key);
    if (it != perms_.end()) {
      it->second.ids = std::move(ids);  // replaced, keeps its place
    } else {
      perms_.emplace(std::move(key), Entry{std::move(ids), nextOrder_++});
    }
    RebuildPatterns();
  }

  // Patterns in the order they are tried: most specific first.
  void RebuildPatterns() {
    patterns_.clear();
    for (auto& [k, e] : perms_)
      if (kitbag::HasWildcards(k)) patterns_.push_back(&*perms_.find(k));
    std::sort(patterns_.begin(), patterns_.end(), [](const auto* a, const auto* b) {
      if (MoreSpecificPattern(a->first, b->first)) return true;
      if (MoreSpecificPattern(b->first, a->first)) return false;
      return a->second.order < b->second.order;
    });
  }

  const std::vector<int>* Allowed(const std::string& key) const {
    for (const auto* p : patterns_)
      if (kitbag::WildcardMatch(p->first, key)) return &p->second.ids;
    std::string k = key;
    while (true) {
      auto it = perms_.find(k);
      if (it != perms_.end()) return &it->second.ids;
      if (k == "/" || k == "." || k.empty()) return nullptr;
      k = kitbag::slashpath::Dir(k);
    }
  }

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> perms_;
  std::vector<const std::pair<const std::string, Entry>*> patterns_;
  bool ignoreCase_ = false;
  uint64_t nextOrder_ = 0;
};

}  // namespace

bool MoreSpecificPattern(std::string_view a, std::string_view b) {
  Specificity sa = Measure(a), sb = Measure(b);
  if (sa.literals != sb.literals) return sa.literals > sb.literals;
  return sa.stars < sb.stars;
}

std::string PermContainer(std::string_view path) {
  if (path.empty() || path == ".") return "/";
  std::string p(path);
  if (p[0] != '/') p = "/" + p;
  return kitbag::slashpath::Dir(kitbag::slashpath::Clean(p));
}

PermissionCheckerPtr NewPermissionChecker(std::vector<int> ids) {
  return std::make_shared<PermChecker>(std::move(ids));
}

PermissionCheckerPtr NewPermissionCheckerFull() {
  std::vector<int> all;
  for (int i = 0; i < perm::kCount; ++i) all.push_back(i);
  return NewPermissionChecker(std::move(all));
}

PermissionCheckerPtr NewPermissionCheckerDirListOnly() {
  return NewPermissionChecker({perm::dirList});
}

Status CheckRenamePerms(const PermissionChecker& checker, const std::string& oldPath,
                        const std::string& newPath, bool isDir) {
  int id = isDir ? perm::dirRename : perm::fileRename;
  if (auto st = checker.CheckPermsForContainer(oldPath, {id}); !st) return st;
  return checker.CheckPermsForContainer(newPath, {id});
}

}  // namespace storlay
