#include "kitbag/filemode.h"

#include <sys/stat.h>

#include <string>

namespace kitbag {

uint32_t ParseOctalFileMode(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return 0;
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFULL) return 0;
  }
  if (v < 1 || v > 0777) return 0;
  return static_cast<uint32_t>(v);
}

bool IsOctalFileMode(std::string_view text) { return ParseOctalFileMode(text) != 0; }

uint32_t DirModeForFileMode(uint32_t mode) {
  if (mode == 0) return 0;
  uint32_t m = mode & 0777;
  if (m & 0400) m |= 0100;
  if (m & 0040) m |= 0010;
  if (m & 0004) m |= 0001;
  return m;
}

bool DirExists(std::string_view path) {
  if (path.empty()) return false;
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace kitbag
