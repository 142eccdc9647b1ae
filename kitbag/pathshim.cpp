#include "kitbag/pathshim.h"

#include "kitbag/pathlex.h"
#include "platform/utf8.h"

namespace kitbag::pathshim {

namespace {

platform::Result<std::string> CleanStable(PathStyle style, std::string p, const char* what) {
  for (int pass = 0; pass < 101; ++pass) {
    std::string c = lexpath::Clean(style, p);
    if (c == p) return c;
    p = std::move(c);
  }
  return platform::Fail(platform::errors::New(std::string("cleaning the ") + what +
                                              " path does not settle: infinite loop"));
}

bool Match(std::string_view pat, std::string_view name) {
  // Iterative glob with one backtrack point for the last "*".
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starN = n;
      continue;
    }
    if (p < pat.size() && pat[p] == '?' && name[n] != '/') {
      auto [cp, len] = platform::DecodeRune(name.substr(n));
      (void)cp;
      n += len ? len : 1;
      ++p;
      continue;
    }
    if (p < pat.size() && pat[p] != '?' && pat[p] == name[n]) {
      ++p;
      ++n;
      continue;
    }
    if (starP != std::string_view::npos && name[starN] != '/') {
      auto [cp, len] = platform::DecodeRune(name.substr(starN));
      (void)cp;
      starN += len ? len : 1;
      p = starP + 1;
      n = starN;
      continue;
    }
    return false;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace

platform::Result<std::string> CleanVirtual(std::string_view in) {
  std::string p(in);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty() || p[0] != '/') p = "/" + p;
  return CleanStable(PathStyle::Posix, p, "virtual");
}

platform::Result<std::string> CleanDisk(std::string_view in) {
  std::string p(in);
  if (!lexpath::IsAbs(kNativeStyle, p)) p = std::string(1, lexpath::Separator(kNativeStyle)) + p;
  return CleanStable(kNativeStyle, p, "disk");
}

bool HasWildcards(std::string_view s) { return s.find_first_of("*?") != s.npos; }

bool MatchWildcard(std::string_view pattern, std::string_view name) {
  if (!HasWildcards(pattern)) return pattern == name;
  return Match(pattern, name);
}

}  // namespace kitbag::pathshim
