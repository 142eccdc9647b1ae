#include "kitbag/folders.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/ascii.h"

namespace kitbag {

namespace {

std::string FolderFromEnv(const char* var, std::string_view fallback) {
  const char* v = std::getenv(var);
  std::string dir = (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string InstallDir() { return FolderFromEnv("KX_INSTALL_DIR", kDefaultInstallDir); }

std::string DataDir() { return FolderFromEnv("KX_DATA_DIR", kDefaultDataDir); }

std::string ProgramName(std::string_view component) {
  std::string_view name = component;
  if (platform::HasSuffixFoldASCII(name, ".exe")) name.remove_suffix(4);
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos) {
    return {};
  }
  // Service and log names of the programs that differ from the file name.
  if (name == "kx-quillad") return "quillad";
  if (name == "kx-webrest") return "kx-ziderer";
  if (name.starts_with("kx-wrk-")) return "kx-wrk";
  return std::string(name);
}

platform::Result<std::string> ProgramFile(std::string_view component) {
  std::string program = ProgramName(component);
  if (program.empty())
    return platform::Fail(platform::errors::Errorf("unknown component %q", component));
  std::string dir = InstallDir();
  std::string base = dir == "/" ? std::string() : dir;
  std::string flat = base + "/" + program;
  if (IsRegularFile(flat)) return flat;
  std::string nested = flat + "/" + program;
  if (IsRegularFile(nested)) return nested;
  return platform::Fail(
      platform::errors::Errorf("program file of %q not found in %s", component, dir));
}

}  // namespace kitbag
