#include "kitbag/pathlex.h"

#include "platform/ascii.h"

namespace kitbag::lexpath {

namespace {

bool IsSlashWin(char c) { return c == '\\' || c == '/'; }

// Whether p begins with prefix (letters compared without case, the two
// separators alike) followed by the end or a separator.
bool HasPrefixFold(std::string_view p, std::string_view prefix) {
  if (p.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = p[i], b = prefix[i];
    if (IsSlashWin(a) && IsSlashWin(b)) continue;
    if (platform::ToLowerASCII(a) != platform::ToLowerASCII(b)) return false;
  }
  return p.size() == prefix.size() || IsSlashWin(p[prefix.size()]);
}

size_t UncLen(std::string_view p, size_t prefixLen) {
  int count = 0;
  for (size_t i = prefixLen; i < p.size(); ++i) {
    if (IsSlashWin(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

size_t VolumeLen(PathStyle s, std::string_view p) {
  if (s == PathStyle::Posix) return 0;
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.empty() || !IsSlashWin(p[0])) return 0;
  if (HasPrefixFold(p, "\\\\.\\UNC")) return UncLen(p, 8);
  if (HasPrefixFold(p, "\\\\.") || HasPrefixFold(p, "\\\\?") || HasPrefixFold(p, "\\??")) {
    if (p.size() == 3) return 3;
    std::string_view rest = p.substr(4);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (IsSlashWin(rest[i])) return 4 + i;
    }
    return p.size();
  }
  if (p.size() >= 2 && IsSlashWin(p[1])) return UncLen(p, 2);
  return 0;
}

std::string FromSlash(PathStyle s, std::string str) {
  if (s == PathStyle::Windows) {
    for (char& c : str)
      if (c == '/') c = '\\';
  }
  return str;
}

}  // namespace

char Separator(PathStyle s) { return s == PathStyle::Windows ? '\\' : '/'; }

bool IsSeparator(PathStyle s, char c) { return s == PathStyle::Windows ? IsSlashWin(c) : c == '/'; }

std::string_view VolumeName(PathStyle s, std::string_view p) {
  return p.substr(0, VolumeLen(s, p));
}

bool IsAbs(PathStyle s, std::string_view p) {
  if (s == PathStyle::Posix) return !p.empty() && p[0] == '/';
  size_t l = VolumeLen(s, p);
  if (l == 0) return false;
  if (IsSlashWin(p[0]) && IsSlashWin(p[1])) return true;
  p = p.substr(l);
  return !p.empty() && IsSlashWin(p[0]);
}

std::string Clean(PathStyle s, std::string_view original) {
  size_t volLen = VolumeLen(s, original);
  std::string_view path = original.substr(volLen);
  std::string vol(original.substr(0, volLen));
  if (path.empty()) {
    if (volLen > 1 && IsSeparator(s, original[0]) && IsSeparator(s, original[1]))
      return FromSlash(s, std::string(original));
    return FromSlash(s, std::string(original) + ".");
  }
  const char sep = Separator(s);
  bool rooted = IsSeparator(s, path[0]);
  size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(s, path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(s, path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || IsSeparator(s, path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      while (r < n && !IsSeparator(s, path[r])) out.push_back(path[r++]);
    }
  }
  if (out.empty()) out = ".";
  if (s == PathStyle::Windows && volLen == 0 && !rooted) {
    // Keep a first element holding a colon from reading as a drive.
    size_t end = out.find(sep);
    if (std::string_view(out).substr(0, end).find(':') != std::string_view::npos)
      out.insert(out.begin(), {'.', sep});
  }
  return FromSlash(s, vol + out);
}

std::string Join(PathStyle s, const std::vector<std::string_view>& elems) {
  std::string b;
  if (s == PathStyle::Posix) {
    for (std::string_view e : elems) {
      if (e.empty()) continue;
      if (!b.empty()) b.push_back('/');
      b += e;
    }
    return b.empty() ? std::string() : Clean(s, b);
  }
  char last = 0;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (b.empty()) {
    } else if (IsSlashWin(last)) {
      while (!e.empty() && IsSlashWin(e[0])) e.remove_prefix(1);
      if (e.empty()) continue;
    } else if (last == ':') {
    } else {
      b.push_back('\\');
    }
    b += e;
    last = e.back();
  }
  return b.empty() ? std::string() : Clean(s, b);
}

std::pair<std::string, std::string> Split(PathStyle s, std::string_view p) {
  size_t vol = VolumeLen(s, p);
  size_t i = p.size();
  while (i > vol && !IsSeparator(s, p[i - 1])) --i;
  return {std::string(p.substr(0, i)), std::string(p.substr(i))};
}

std::string Dir(PathStyle s, std::string_view p) {
  size_t vol = VolumeLen(s, p);
  size_t i = p.size();
  while (i > vol && !IsSeparator(s, p[i - 1])) --i;
  std::string dir = Clean(s, p.substr(vol, i - vol));
  if (dir == "." && vol > 2) return std::string(p.substr(0, vol));  // UNC root
  return std::string(p.substr(0, vol)) + dir;
}

std::string Base(PathStyle s, std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSeparator(s, p.back())) p.remove_suffix(1);
  p = p.substr(VolumeLen(s, p));
  size_t i = p.size();
  while (i > 0 && !IsSeparator(s, p[i - 1])) --i;
  p = p.substr(i);
  if (p.empty()) return std::string(1, Separator(s));
  return std::string(p);
}

}  // namespace kitbag::lexpath
