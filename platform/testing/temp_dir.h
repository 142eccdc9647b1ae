// A fresh, private temporary folder for a test, removed with everything in
// it when the owner goes. Header-only so that any component's tests can use
// it; TempDirTest is the fixture form.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace platform::testing {

class TempDir {
 public:
  // A new folder under the system's temporary folder ($TMPDIR), named
  // "kx-<prefix>-XXXXXX", mode 0700.
  explicit TempDir(const std::string& prefix = "test") {
    std::string t = (std::filesystem::temp_directory_path() / ("kx-" + prefix + "-XXXXXX")).string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + t);
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel.
  std::string Path(const std::string& rel) const { return (std::filesystem::path(path_) / rel).string(); }
  // Writes content to path()/rel, making missing folders; returns the path.
  std::string Write(const std::string& rel, const std::string& content = "") const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::string path_;
};

// Fixture: each test gets its own TempDir as dir_.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

}  // namespace platform::testing
