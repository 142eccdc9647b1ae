// White space as the package's text rules see it: blank, tab, line feed,
// carriage return, vertical tab and form feed.
#pragma once

#include <string_view>

namespace kitbag::pgpx {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace kitbag::pgpx
