// ASCII-only case handling for protocol tokens, header names, identifiers
// and file-name comparisons where only A-Z and a-z fold. Bytes outside ASCII
// are left as they are.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace platform {

constexpr char ToLowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpperASCII(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// s with A-Z lowered (ToLowerASCII) or a-z raised (ToUpperASCII).
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Lowers A-Z of s in place.
void LowerASCIIInPlace(std::string& s);

// a and b are equal when A-Z and a-z compare equal.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}
// s starts (ends) with prefix (suffix), comparing as EqualFoldASCII does.
constexpr bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}
constexpr bool HasSuffixFoldASCII(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace platform
