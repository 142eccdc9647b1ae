#include "kitbag/wildcard.h"

#include "platform/utf8.h"

namespace kitbag {
namespace {

// Matches one star-free chunk at the start of s; on success rest is what is
// left of s.
bool MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  for (char c : chunk) {
    if (c == '?') {
      if (s.empty() || s[0] == '/') return false;
      size_t n = platform::DecodeRune(s).second;
      s.remove_prefix(n);
      continue;
    }
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
  }
  rest = s;
  return true;
}

}  // namespace

bool HasWildcards(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  if (!HasWildcards(pattern)) return pattern == name;
  // Chunks are the runs between stars, matched left to right; a star before
  // a chunk lets it start later, never past a "/".
  while (!pattern.empty()) {
    bool star = false;
    while (!pattern.empty() && pattern[0] == '*') {
      pattern.remove_prefix(1);
      star = true;
    }
    size_t end = pattern.find('*');
    std::string_view chunk = pattern.substr(0, end);
    pattern = end == std::string_view::npos ? std::string_view() : pattern.substr(end);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;

    std::string_view rest;
    if (MatchChunk(chunk, name, rest) && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    bool found = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        if (MatchChunk(chunk, name.substr(i + 1), rest)) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace kitbag
