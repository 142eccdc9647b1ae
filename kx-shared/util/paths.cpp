#include "kx-shared/util/paths.h"

#include <sys/stat.h>

#include "kitbag/pathlex.h"

namespace kxshared::util {

std::string EnsureCleanRootBasedPosixPath(std::string_view text) {
  if (text.empty() || text == "/" || text == ".") return "/";
  std::string clean = kitbag::slashpath::Clean(text);
  if (clean == "." || clean == "/") return "/";
  if (clean.front() == '/') return clean;
  return "/" + clean;
}

std::vector<std::string> GetDirsForPath(std::string_view text) {
  std::string p(text);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  p = kitbag::slashpath::Clean(p);
  std::vector<std::string> out{p};
  while (p != "/") {
    p = kitbag::slashpath::Dir(p);
    out.push_back(p);
  }
  return out;
}

bool LocalDirExists(const std::string& path) {
  if (path == ".") return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool LocalFileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace kxshared::util
