// Helpers shared by this directory's tests: running the outside tools whose
// output the tests compare against (python3, ssh-keygen, puttygen, ...) and
// reading that output. Not part of the library.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace kxshared::model::testutil {

// Whether a program is on PATH.
inline bool HaveTool(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command and returns its standard output, or nullopt when it
// exits non-zero.
inline std::optional<std::string> RunTool(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) return std::nullopt;
  return out;
}

inline std::string TrimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace kxshared::model::testutil
