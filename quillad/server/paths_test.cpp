#include "quillad/server/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

  char tmpl[] = "/tmp/quillad_paths_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/f") << "x";
  EXPECT_TRUE(FileExists(dir + "/f"));
  EXPECT_FALSE(FileExists(dir));  // a folder is no file
  EXPECT_FALSE(FileExists(dir + "/missing"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillad::server
