#include "quillad/server/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"

namespace quillad::server {
namespace {

TEST(Paths, CleanFilePathResolvesLexically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/b/../c", "/a/c"}, {"/a//b/./c/", "/a/b/c"}, {"/../../x", "/x"}, {"/", "/"},
      {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) {
    auto got = CleanFilePath(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (std::string bad : {std::string(), std::string("rel/x"), std::string("/a\0b", 4)}) {
    EXPECT_FALSE(CleanFilePath(bad)) << bad;
  }
}

TEST(Paths, AbsolutePathAndFileExists) {
  auto cwd = std::filesystem::current_path().string();
  EXPECT_EQ(AbsolutePath("").value(), cwd);
  EXPECT_EQ(AbsolutePath("x.yaml").value(), cwd + "/x.yaml");
  EXPECT_EQ(AbsolutePath("/etc/x").value(), "/etc/x");

  platform::testing::TempDir dir("paths");
  EXPECT_TRUE(FileExists(dir.Write("f", "x")));
  EXPECT_FALSE(FileExists(dir.path()));  // a folder is no file
  EXPECT_FALSE(FileExists(dir.Path("missing")));
}

}  // namespace
}  // namespace quillad::server
