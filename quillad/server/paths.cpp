#include "quillad/server/paths.h"

#include <sys/stat.h>

#include <filesystem>

namespace quillad::server {

namespace fs = std::filesystem;
using platform::Fail;
namespace errors = platform::errors;

platform::Result<std::string> AbsolutePath(std::string_view path) {
  std::error_code ec;
  fs::path p = path.empty() ? fs::current_path(ec) : fs::absolute(fs::path(path), ec);
  if (ec) return Fail(errors::New(ec.message()));
  return p.string();
}

platform::Result<std::string> CleanFilePath(std::string_view path) {
  if (path.empty()) return Fail(errors::New("empty path"));
  if (path.find('\0') != std::string_view::npos) {
    return Fail(errors::New("path contains a NUL byte"));
  }
  if (path.front() != '/') return Fail(errors::Errorf("path is not absolute: %s", path));
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool FileExists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace quillad::server
