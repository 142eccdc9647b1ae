#include "kx-shared/util/text.h"

#include <gtest/gtest.h>

#include "kx-shared/util/paths.h"
#include "platform/testing/temp_dir.h"

namespace kxshared::util {
namespace {

TEST(TextChecks, Cases) {
  for (const char* ok : {"...", "a-b.c", "10.0.0.1"}) EXPECT_TRUE(IsHostname(ok)) << ok;
  for (const char* bad : {"", "a_b", "a b", "ä"}) EXPECT_FALSE(IsHostname(bad)) << bad;

  EXPECT_TRUE(IsValidSSH2SoftwareID("Srv_{1.0}[x]%-"));
  EXPECT_TRUE(IsValidSSH2SoftwareID(std::string(128, 'a')));
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a b")}) {
    EXPECT_FALSE(IsValidSSH2SoftwareID(bad)) << bad;
  }

  for (const char* ok : {"a@b.c", "Jo Doe <jo@x.org>", "\"Doe, Jo\" <jo@x.org>", "<jo@x.org>",
                         " jo.doe+tag@x.org ", "\"odd local\"@x.org", "jo@[10.0.0.1]"}) {
    EXPECT_TRUE(IsValidEmail(ok)) << ok;
  }
  for (const char* bad :
       {"", "jo", "jo@", "@x.org", "jo@x..org", "Jo <jo@x.org", "a@b, c@d", "jo doe@x.org"}) {
    EXPECT_FALSE(IsValidEmail(bad)) << bad;
  }

  EXPECT_TRUE(IsStringInSlice("b", {"a", "b"}));
  EXPECT_FALSE(IsStringInSlice("B", {"a", "b"}));
  EXPECT_EQ(GetSliceFromCommaDelimited(" a, ,b ,, c,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(GetSliceFromCommaDelimited(" , ").empty());
  EXPECT_EQ(LongUID().size(), 54u);
}

TEST(SanitizeString, ReplacesEachRunOfDisallowedCharacters) {
  struct Case {
    const char* in;
    int kind;
    const char* want;
  } cases[] = {
      {"a b.c", kSanitizeName, "a_b_c"},
      {"a b.c", kSanitizeFileName, "a_b.c"},
      {"a  \t*b", kSanitizeName, "a_b"},
      {"näme.txt", kSanitizeFileName, "n_me.txt"},
      {"a<b>(c)\"d\"", kSanitizeText, "a_b_(c)\"d\""},
      {"abc", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeString(c.in, "_", c.kind), c.want) << c.in;
}

TEST(RootBasedPaths, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},           {"/", "/"},      {".", "/"},        {"a/..", "/"},
      {"//a//b/", "/a/b"}, {"a/b", "/a/b"}, {"../a", "/../a"}, {"/a/./b/../c", "/a/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnsureCleanRootBasedPosixPath(c.in), c.want) << c.in;

  EXPECT_EQ(GetDirsForPath("a/../b/c"), (std::vector<std::string>{"/b/c", "/b", "/"}));
  EXPECT_EQ(GetDirsForPath("/"), (std::vector<std::string>{"/"}));
}

TEST(LocalFiles, FolderAndFileTests) {
  platform::testing::TempDir d;
  std::string f = d.Write("f.txt", "x");
  EXPECT_TRUE(LocalDirExists("."));
  EXPECT_TRUE(LocalDirExists(d.path()));
  EXPECT_FALSE(LocalDirExists(f));
  EXPECT_TRUE(LocalFileExists(f));
  EXPECT_FALSE(LocalFileExists(d.path()));
  EXPECT_FALSE(LocalFileExists(""));
  EXPECT_FALSE(LocalFileExists(d.Path("missing")));
}

}  // namespace
}  // namespace kxshared::util
