#include "platform/ascii.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ToLowerASCII("HeLLo-Ä"), "hello-Ä");
  EXPECT_EQ(ToUpperASCII("abc-ä"), "ABC-ä");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("Ä", "ä"));
  EXPECT_FALSE(EqualFoldASCII("ab", "abc"));
  EXPECT_TRUE(HasPrefixFoldASCII("FILE.TXT", "file"));
  EXPECT_TRUE(HasSuffixFoldASCII("FILE.TXT", ".txt"));
  EXPECT_FALSE(HasSuffixFoldASCII("t", ".txt"));
}

}  // namespace
}  // namespace platform
