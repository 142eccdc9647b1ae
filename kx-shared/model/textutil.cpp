#include "kx-shared/model/textutil.h"

#include <algorithm>

#include "platform/utf8.h"

namespace kxshared::model {
namespace {

// The code point that ends at position end of s (s[0..end)), and its size.
std::pair<char32_t, size_t> LastRune(std::string_view s) {
  size_t start = s.size();
  for (size_t i = 0; i < 4 && start > 0; ++i) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  auto [cp, n] = platform::DecodeRune(s.substr(start));
  if (start + n != s.size()) return {platform::kRuneError, 1};
  return {cp, n};
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = platform::DecodeRune(s);
    if (!platform::IsSpaceRune(cp) || (cp == platform::kRuneError)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto [cp, n] = LastRune(s);
    if (!platform::IsSpaceRune(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimASCIISpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::vector<std::string> SplitString(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace kxshared::model
