#include "kitbag/filemode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kitbag/tribool.h"
#include "platform/testing/temp_dir.h"

namespace kitbag {
namespace {

TEST(ParseOctalFileMode, Table) {
  struct Case {
    const char* in;
    uint32_t want;
  };
  const Case cases[] = {{"0644", 0644}, {"777", 0777}, {"0777", 0777}, {"1", 1},
                        {"1000", 0},    {"0", 0},      {"", 0},        {"8", 0},
                        {"-1", 0},      {"0x1ff", 0},  {"+644", 0},    {"44444444444444", 0},
                        {" 644", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParseOctalFileMode(c.in), c.want) << c.in;
    EXPECT_EQ(IsOctalFileMode(c.in), c.want != 0) << c.in;
  }
}

TEST(DirModeForFileMode, AddsExecuteWhereReadable) {
  EXPECT_EQ(DirModeForFileMode(0640), 0750u);
  EXPECT_EQ(DirModeForFileMode(0644), 0755u);
  EXPECT_EQ(DirModeForFileMode(0600), 0700u);
  EXPECT_EQ(DirModeForFileMode(0444), 0555u);
  EXPECT_EQ(DirModeForFileMode(0), 0u);
  EXPECT_EQ(DirModeForFileMode(04644), 0755u);
}

TEST(DirExists, FoldersFilesAndLinks) {
  namespace fs = std::filesystem;
  platform::testing::TempDir tmp("direxists");
  fs::path dir = tmp.path();
  fs::create_directories(dir / "sub");
  {
    FILE* f = std::fopen((dir / "file").c_str(), "w");
    std::fclose(f);
  }
  fs::create_directory_symlink(dir / "sub", dir / "link");
  EXPECT_TRUE(DirExists((dir / "sub").string()));
  EXPECT_TRUE(DirExists((dir / "link").string()));
  EXPECT_FALSE(DirExists((dir / "file").string()));
  EXPECT_FALSE(DirExists((dir / "missing").string()));
  EXPECT_FALSE(DirExists(""));
}

TEST(AtomicTriBool, StatesAndRefusal) {
  AtomicTriBool b;
  EXPECT_TRUE(b.IsUnknown());
  b.SetBool(false);
  EXPECT_TRUE(b.IsFalse());
  EXPECT_FALSE(b.IsUnknown());
  b.SetBool(true);
  EXPECT_TRUE(b.IsTrue());
  EXPECT_TRUE(b.CompareAndSwap(kTriBoolTrue, kTriBoolUnknown));
  EXPECT_TRUE(b.IsUnknown());
  b.Set(kTriBoolFalse);
  EXPECT_EQ(b.Get(), 1);
  EXPECT_DEATH(b.Set(3), "value must be 0 \\(unknown\\), 1 \\(false\\), or 2 \\(true\\)");
  EXPECT_DEATH(b.Set(-1), "value must be");
}

}  // namespace
}  // namespace kitbag
