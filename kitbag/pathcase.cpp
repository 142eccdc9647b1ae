#include "kitbag/pathcase.h"

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>

#include "kitbag/oserror.h"
#include "platform/utf8.h"

namespace kitbag {

namespace {

locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [cp, n] = platform::DecodeRune(s);
    if (cp == platform::kRuneError && n <= 1) {
      out.push_back(s[0]);  // keep invalid bytes as they are
      s.remove_prefix(1);
      continue;
    }
    char32_t m = map(cp);
    if (m == cp)
      out.append(s.substr(0, n));
    else
      out += platform::EncodeRune(m);
    s.remove_prefix(n);
  }
  return out;
}

char32_t Upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  locale_t l = Utf8Locale();
  return l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l)) : c;
}

char32_t Lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t l = Utf8Locale();
  return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
}

bool EqualWord(PathStyle s, std::string_view a, std::string_view b) {
  if (s == PathStyle::Posix) return a == b;
  return a == b || FoldPathLower(a) == FoldPathLower(b);
}

bool HasWildcardChars(std::string_view s) { return s.find_first_of("*?<>\"") != s.npos; }

std::vector<std::string> SplitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t i = s.find(sep, pos);
    out.emplace_back(s.substr(pos, i == s.npos ? s.npos : i - pos));
    if (i == s.npos) break;
    pos = i + 1;
  }
  return out;
}

bool MissingErrno(int e) { return e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG || e == EILSEQ; }

}  // namespace

std::string FoldPathCase(std::string_view s) { return MapRunes(s, Upper); }
std::string FoldPathLower(std::string_view s) { return MapRunes(s, Lower); }

std::string FoldPathWin32(std::string_view p) {
  std::vector<std::string> elems = SplitAt(p, '/');
  std::string joined;
  for (size_t i = 0; i < elems.size(); ++i) {
    std::string_view e = elems[i];
    std::string_view cut = e.substr(0, e.find(':'));
    while (!cut.empty() && (cut.back() == '.' || cut.back() == ' ')) cut.remove_suffix(1);
    if (i) joined.push_back('/');
    joined += cut.empty() ? e : cut;
  }
  return FoldPathCase(joined);
}

bool IsInvalidName(const Error& err) {
  int e = ErrnoOf(err);
  return e == ENAMETOOLONG || e == EILSEQ || e == EINVAL;
}

std::string LongPathPrefix(std::string_view path) {
  if (path.size() < 248 || path.starts_with("\\\\?\\")) return std::string(path);
  if (path.starts_with("\\\\")) return "\\\\?\\UNC\\" + std::string(path.substr(2));
  return "\\\\?\\" + std::string(path);
}

// ---------------------------------------------------------------- look-ups

Result<StoredEntry> StoredEntryOnDisk(const std::string& fullPath, bool foldCase) {
  std::string base = diskpath::Base(fullPath);
  if (HasWildcardChars(base)) return platform::Fail(PathErr("lstat", fullPath, ENOENT));
  struct stat st;
  if (::lstat(fullPath.c_str(), &st) == 0) return StoredEntry{base, S_ISLNK(st.st_mode)};
  int e = errno;
  if (!MissingErrno(e) && e != EINVAL) return platform::Fail(PathErr("lstat", fullPath, e));
  if (foldCase && e == ENOENT) {
    std::string dir = diskpath::Dir(fullPath);
    std::string want = FoldPathCase(base);
    if (DIR* d = ::opendir(dir.c_str())) {
      std::string found;
      while (struct dirent* de = ::readdir(d)) {
        if (FoldPathCase(de->d_name) == want) {
          found = de->d_name;
          break;
        }
      }
      ::closedir(d);
      if (!found.empty()) {
        std::string p = diskpath::Join(dir, found);
        if (::lstat(p.c_str(), &st) == 0) return StoredEntry{found, S_ISLNK(st.st_mode)};
      }
    }
  }
  return platform::Fail(PathErr("lstat", fullPath, ENOENT));
}

Result<SpelledPath> spellAndCheckElements(PathStyle style, std::string_view root,
                                          std::string_view rel, const EntryLookup& lookup) {
  std::string cleaned = lexpath::Clean(style, rel);
  if (cleaned == "." || cleaned.empty()) return SpelledPath{"", true};
  const char sep = lexpath::Separator(style);
  std::vector<std::string> elems = SplitAt(cleaned, sep);
  std::string current(root);
  bool checking = true, linkFree = true;
  std::vector<std::string> out;
  for (const std::string& e : elems) {
    if (!checking) {
      out.push_back(e);
      continue;
    }
    if (e.empty() || e == "." || e == ".." || HasWildcardChars(e)) {
      out.push_back(e);
      checking = false;
      linkFree = false;
      continue;
    }
    Result<StoredEntry> se = lookup(lexpath::Join(style, current, e));
    if (!se) {
      if (IsNotExist(se.error()) || IsInvalidName(se.error())) {
        out.push_back(e);
        checking = false;
        continue;
      }
      return platform::Fail(se.error());
    }
    std::string name = se->name.empty() ? e : se->name;
    out.push_back(name);
    current = lexpath::Join(style, current, name);
    if (se->isLink) linkFree = false;
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined.push_back(sep);
    joined += out[i];
  }
  return SpelledPath{std::move(joined), linkFree};
}

Result<SpelledPath> OnDiskSpellingLinks(std::string_view root, std::string_view rel,
                                        bool foldCase) {
  return spellAndCheckElements(kNativeStyle, root, rel, [foldCase](const std::string& p) {
    return StoredEntryOnDisk(p, foldCase);
  });
}

// ----------------------------------------------------------- containment

bool IsPathInsideRoot(std::string_view root, std::string_view path, PathStyle style) {
  if (root.empty() || path.empty()) return false;
  std::string r = lexpath::Clean(style, root), p = lexpath::Clean(style, path);
  if (style == PathStyle::Windows) {
    r = FoldPathLower(r);
    p = FoldPathLower(p);
  }
  if (r == p) return true;
  const char sep = lexpath::Separator(style);
  if (!r.empty() && r.back() == sep) r.pop_back();
  r.push_back(sep);
  return p.starts_with(r);
}

// ---------------------------------------------------------- relative paths

std::vector<std::string> splitPathElements(PathStyle style, std::string_view rel) {
  std::string c = lexpath::Clean(style, rel);
  std::vector<std::string> out;
  if (c == "." || c.empty()) return out;
  for (std::string& e : SplitAt(c, lexpath::Separator(style))) {
    if (!e.empty() && e != ".") out.push_back(std::move(e));
  }
  return out;
}

namespace {

struct RelParts {
  std::string baseVol, targVol, base, targ;
};

RelParts RelRests(PathStyle style, std::string_view basepath, std::string_view targpath,
                  bool substitute) {
  RelParts r;
  r.baseVol = std::string(lexpath::VolumeName(style, basepath));
  r.targVol = std::string(lexpath::VolumeName(style, targpath));
  std::string base = lexpath::Clean(style, basepath), targ = lexpath::Clean(style, targpath);
  r.base = base.substr(std::min(r.baseVol.size(), base.size()));
  r.targ = targ.substr(std::min(r.targVol.size(), targ.size()));
  if (substitute) {
    if (r.base == ".")
      r.base.clear();
    else if (r.base.empty() && r.baseVol.size() > 2)
      r.base = std::string(1, lexpath::Separator(style));
  }
  return r;
}

Error RelError(std::string_view basepath, std::string_view targpath) {
  return platform::errors::New("Rel: can't make " + std::string(targpath) + " relative to " +
                               std::string(basepath));
}

}  // namespace

bool relNeverReturns(PathStyle style, std::string_view basepath, std::string_view targpath) {
  std::string base = lexpath::Clean(style, basepath), targ = lexpath::Clean(style, targpath);
  if (EqualWord(style, base, targ)) return false;
  if (base.size() < lexpath::VolumeName(style, basepath).size() ||
      targ.size() < lexpath::VolumeName(style, targpath).size())
    return false;
  RelParts r = RelRests(style, basepath, targpath, true);
  // The target's rest without substitution.
  r.targ = targ.substr(r.targVol.size());
  const char sep = lexpath::Separator(style);
  bool bs = !r.base.empty() && r.base[0] == sep, ts = !r.targ.empty() && r.targ[0] == sep;
  if (bs != ts || !EqualWord(style, r.baseVol, r.targVol)) return false;
  size_t bi = 0, ti = 0, b0 = 0, t0 = 0;
  const size_t bl = r.base.size(), tl = r.targ.size();
  while (true) {
    while (bi < bl && r.base[bi] != sep) ++bi;
    while (ti < tl && r.targ[ti] != sep) ++ti;
    if (!EqualWord(style, std::string_view(r.targ).substr(t0, ti - t0),
                   std::string_view(r.base).substr(b0, bi - b0)))
      return false;
    bool bEnd = bi >= bl, tEnd = ti >= tl;
    if (bEnd && tEnd) return true;
    if (bEnd != tEnd) return false;
    ++bi;
    ++ti;
    b0 = bi;
    t0 = ti;
  }
}

Result<std::string> RelPath(std::string_view basepath, std::string_view targpath, PathStyle style) {
  if (relNeverReturns(style, basepath, targpath)) return std::string(".");
  std::string base = lexpath::Clean(style, basepath), targ = lexpath::Clean(style, targpath);
  if (EqualWord(style, base, targ)) return std::string(".");
  RelParts r = RelRests(style, basepath, targpath, true);
  const char sep = lexpath::Separator(style);
  bool bs = !r.base.empty() && r.base[0] == sep, ts = !r.targ.empty() && r.targ[0] == sep;
  if (bs != ts || !EqualWord(style, r.baseVol, r.targVol))
    return platform::Fail(RelError(basepath, targpath));
  const std::string& b = r.base;
  const std::string& t = r.targ;
  const size_t bl = b.size(), tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && b[bi] != sep) ++bi;
    while (ti < tl && t[ti] != sep) ++ti;
    if (!EqualWord(style, std::string_view(t).substr(t0, ti - t0),
                   std::string_view(b).substr(b0, bi - b0)))
      break;
    if (bi >= bl && ti >= tl) {  // both ran out together: the same place
      b0 = bi;
      t0 = ti;
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(b).substr(b0, bi - b0) == "..")
    return platform::Fail(RelError(basepath, targpath));
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i)
      if (b[i] == sep) ++seps;
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) {
      out.push_back(sep);
      out += "..";
    }
    if (t0 != tl) {
      out.push_back(sep);
      out += t.substr(t0);
    }
    return out;
  }
  return t.substr(std::min(t0, tl));
}

// ------------------------------------------------------------ link walking

const LinkOps& DiskLinkOps() {
  static const LinkOps ops{[](const std::string& p) -> Result<bool> {
                             Result<StoredEntry> e = StoredEntryOnDisk(p);
                             if (!e) return platform::Fail(e.error());
                             return e->isLink;
                           },
                           [](const std::string& p) -> Result<std::string> {
                             std::string buf(256, '\0');
                             while (true) {
                               ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
                               if (n < 0) return platform::Fail(PathErr("readlink", p, errno));
                               if (static_cast<size_t>(n) < buf.size()) {
                                 buf.resize(n);
                                 return buf;
                               }
                               buf.resize(buf.size() * 2);
                             }
                           }};
  return ops;
}

Result<ResolvedPath> resolveLinksUnder(PathStyle style, std::string_view rootIn,
                                       std::string_view rel, const LinkCallback& cb,
                                       const LinkOps& ops) {
  const std::string root = lexpath::Clean(style, rootIn);
  std::vector<std::string> elems = splitPathElements(style, rel);
  if (!elems.empty() && elems.front() == "..")
    return platform::Fail(platform::errors::Errorf(
        "%w: %s climbs above %s", platform::ErrInvalidArgument, std::string(rel), root));
  std::string current = root;
  int hops = 0;
  bool followed = false;
  size_t i = 0;
  auto joinRest = [&](std::string base, size_t from) {
    std::vector<std::string_view> parts{base};
    for (size_t k = from; k < elems.size(); ++k) parts.push_back(elems[k]);
    return lexpath::Join(style, parts);
  };
  while (i < elems.size()) {
    std::string candidate = lexpath::Join(style, current, elems[i]);
    Result<bool> isLink = ops.isLink(candidate);
    if (!isLink) {
      if (IsNotExist(isLink.error()) || IsInvalidName(isLink.error()))
        return ResolvedPath{joinRest(current, i), true, followed};
      return platform::Fail(isLink.error());
    }
    if (!*isLink) {
      current = std::move(candidate);
      ++i;
      continue;
    }
    if (++hops > kMaxLinkHops) return platform::Fail(ErrTooManyLinks);
    Result<std::string> target = ops.readLink(candidate);
    if (!target) return platform::Fail(target.error());
    std::string t = *target;
    if (!lexpath::IsAbs(style, t)) t = lexpath::Join(style, current, t);
    t = lexpath::Clean(style, t);
    if (cb) {
      if (Error e = cb(t)) return platform::Fail(e);
    }
    followed = true;
    if (!IsPathInsideRoot(root, t, style)) return ResolvedPath{joinRest(t, i + 1), false, true};
    Result<std::string> relToRoot = RelPath(root, t, style);
    if (!relToRoot) return platform::Fail(relToRoot.error());
    std::vector<std::string> next = splitPathElements(style, *relToRoot);
    for (size_t k = i + 1; k < elems.size(); ++k) next.push_back(std::move(elems[k]));
    elems = std::move(next);
    i = 0;
    current = root;
  }
  return ResolvedPath{current, true, followed};
}

Result<ResolvedPath> ResolveLinksUnder(std::string_view root, std::string_view rel,
                                       const LinkCallback& cb) {
  return resolveLinksUnder(kNativeStyle, root, rel, cb, DiskLinkOps());
}

Result<ResolvedPath> ResolveLinks(std::string_view path, const LinkCallback& cb) {
  std::string c = diskpath::Clean(path);
  std::string vol(diskpath::VolumeName(c));
  std::string rest = c.substr(vol.size());
  if (!rest.empty() && lexpath::IsSeparator(kNativeStyle, rest[0])) rest.erase(0, 1);
  return resolveLinksUnder(kNativeStyle, vol + diskpath::Separator(), rest, cb, DiskLinkOps());
}

}  // namespace kitbag
