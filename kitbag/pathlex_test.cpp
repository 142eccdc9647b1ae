#include "kitbag/pathlex.h"

#include <gtest/gtest.h>

namespace kitbag {
namespace {

using lexpath::Clean;

TEST(PathLex, CleanWindows) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\a\\..\\b", "C:\\b"},
      {"c:/x//y/./", "c:\\x\\y"},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\", "\\\\host\\share\\"},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:\\..", "C:\\"},
      {"a\\..\\..\\b", "..\\b"},
      {"", "."},
      {"\\a\\", "\\a"},
      {"ab:c\\d", ".\\ab:c\\d"},
      {"\\\\.\\C:\\x\\..", "\\\\.\\C:\\"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Clean(PathStyle::Windows, in), want) << in;
}

TEST(PathLex, CleanPosix) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/../c", "/a/c"},
      {"//x//", "/x"},
      {"/../..", "/"},
      {"a/../../b", "../b"},
      {"", "."},
      {"a\\b", "a\\b"},
      {"/a/./b/.", "/a/b"},
      {"../../x/..", "../.."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Clean(PathStyle::Posix, in), want) << in;
}

TEST(PathLex, VolumeAbsJoinSplit) {
  EXPECT_EQ(lexpath::VolumeName(PathStyle::Windows, "C:\\x"), "C:");
  EXPECT_EQ(lexpath::VolumeName(PathStyle::Windows, "\\\\h\\s\\x"), "\\\\h\\s");
  EXPECT_EQ(lexpath::VolumeName(PathStyle::Windows, "\\x"), "");
  EXPECT_EQ(lexpath::VolumeName(PathStyle::Posix, "/x"), "");
  EXPECT_TRUE(lexpath::IsAbs(PathStyle::Windows, "C:\\x"));
  EXPECT_FALSE(lexpath::IsAbs(PathStyle::Windows, "C:x"));
  EXPECT_FALSE(lexpath::IsAbs(PathStyle::Windows, "\\x"));
  EXPECT_TRUE(lexpath::IsAbs(PathStyle::Windows, "\\\\h\\s"));
  EXPECT_TRUE(lexpath::IsAbs(PathStyle::Posix, "/x"));
  EXPECT_EQ(lexpath::Join(PathStyle::Windows, "C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(lexpath::Join(PathStyle::Windows, "C:", "b"), "C:b");
  EXPECT_EQ(lexpath::Join(PathStyle::Windows, "\\", "\\x"), "\\x") << "no UNC made from parts";
  EXPECT_EQ(lexpath::Join(PathStyle::Posix, "/a", ""), "/a");
  EXPECT_EQ(lexpath::Join(PathStyle::Posix, "", ""), "");
  EXPECT_EQ(lexpath::Dir(PathStyle::Posix, "/a/b"), "/a");
  EXPECT_EQ(lexpath::Dir(PathStyle::Posix, "a"), ".");
  EXPECT_EQ(lexpath::Dir(PathStyle::Windows, "C:\\a"), "C:\\");
  EXPECT_EQ(lexpath::Base(PathStyle::Posix, "/a/b/"), "b");
  EXPECT_EQ(lexpath::Base(PathStyle::Posix, "/"), "/");
  auto [d, f] = lexpath::Split(PathStyle::Posix, "/in/*.csv");
  EXPECT_EQ(d, "/in/");
  EXPECT_EQ(f, "*.csv");
}

}  // namespace
}  // namespace kitbag
