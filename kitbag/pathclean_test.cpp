#include "kitbag/pathclean.h"

#include <gtest/gtest.h>

namespace kitbag {
namespace {

TEST(BetterPathCleaner, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a\\b\\..\\c", "/a/c"},
      {"/../..", "/"},
      {"//x//", "/x"},
      {"..\\..\\etc\\passwd", "/etc/passwd"},
      {"a/./b/", "/a/b"},
      {"/a/b/../../../c", "/c"},
      {"\\\\server\\share", "/server/share"},
      {".", "/"},
  };
  for (const auto& c : cases) {
    auto r = BetterPathCleaner(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(BetterFilepathCleaner, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"C:\\a\\..\\b", "C:\\b"},
      {"a\\..\\..\\b", "\\b"},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"C:/x/./y//z", "C:\\x\\y\\z"},
      {"", "\\"},
      {"C:\\..\\..", "C:\\"},
      {"dir\\file.txt", "\\dir\\file.txt"},
  };
  for (const auto& c : cases) {
    auto r = BetterFilepathCleaner(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(GetFilenameFromContentDisposition, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"attachment", ""},
      {"attachment; filename=report.pdf", "/report.pdf"},
      {"attachment; filename=\"my report.pdf\"", "/my report.pdf"},
      {"attachment; filename=\"../../etc/passwd\"", "/etc/passwd"},
      {"attachment; filename=\"C:\\dir\\a.txt\"", "/C:/dir/a.txt"},
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates.txt", "/\u20ac rates.txt"},
      {"attachment; filename=plain.txt; filename*=utf-8''better.txt", "/better.txt"},
      {"attachment; filename*0=\"part\"; filename*1=\"two.txt\"", "/parttwo.txt"},
      {"attachment; filename*=latin9''x.txt", ""},
      {"attachment; filename=a.txt;", "/a.txt"},
      {"attachment; filename=", ""},
      {"attachment; filename=a.txt; filename=b.txt", ""},
      {"attach/ment/x; filename=a.txt", ""},
      {"attachment; filename=\"\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFilenameFromContentDisposition(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kitbag
