#include "kitbag/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace kitbag {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"KX_INSTALL_DIR", "KX_DATA_DIR"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FoldersTest, FoldersComeFromTheEnvironmentWithDefaults) {
  ::unsetenv("KX_INSTALL_DIR");
  ::setenv("KX_DATA_DIR", "", 1);
  EXPECT_EQ(InstallDir(), "/opt/korvalith/server");
  EXPECT_EQ(DataDir(), "/var/lib/korvalith/server");
  ::setenv("KX_INSTALL_DIR", "/srv/kx//", 1);
  ::setenv("KX_DATA_DIR", "/", 1);
  EXPECT_EQ(InstallDir(), "/srv/kx");
  EXPECT_EQ(DataDir(), "/");
}

TEST_F(FoldersTest, ComponentNamesMapToProgramFiles) {
  struct Case {
    const char* component;
    const char* program;
  } cases[] = {
      {"quillad", "quillad"},
      {"kx-quillad", "quillad"},
      {"quillad.EXE", "quillad"},
      {"kx-webrest", "kx-ziderer"},
      {"kx-ziderer.exe", "kx-ziderer"},
      {"kx-wrk-site1", "kx-wrk"},
      {"kx-wrk", "kx-wrk"},
      {"kx-setup", "kx-setup"},
      {"../x", ""},
      {"", ""},
      {".exe", ""},
      {"a\\b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgramName(c.component), c.program) << c.component;

  platform::testing::TempDir tmp("folders");
  const std::string& dir = tmp.path();
  ::setenv("KX_INSTALL_DIR", dir.c_str(), 1);
  fs::create_directories(dir + "/quillad");
  std::ofstream(dir + "/quillad/quillad") << "x";
  std::ofstream(dir + "/kx-ziderer") << "x";
  EXPECT_EQ(ProgramFile("kx-quillad").value(), dir + "/quillad/quillad");
  EXPECT_EQ(ProgramFile("kx-webrest").value(), dir + "/kx-ziderer");
  auto missing = ProgramFile("kx-wrk-a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "program file of \"kx-wrk-a\" not found in " + dir);
  EXPECT_EQ(ProgramFile("../etc").error().Message(), "unknown component \"../etc\"");
}

}  // namespace
}  // namespace kitbag
