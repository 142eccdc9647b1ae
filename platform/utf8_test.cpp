#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Utf8, SpaceRunes) {
  for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t(0x85), char32_t(0xA0),
                      char32_t(0x1680), char32_t(0x2000), char32_t(0x200A), char32_t(0x2028),
                      char32_t(0x2029), char32_t(0x202F), char32_t(0x205F), char32_t(0x3000)}) {
    EXPECT_TRUE(IsSpaceRune(cp)) << static_cast<uint32_t>(cp);
  }
  for (char32_t cp : {U'a', U'0', char32_t(0x1F), char32_t(0x200B), char32_t(0x200C),
                      char32_t(0xFEFF), char32_t(0x180E), kRuneError}) {
    EXPECT_FALSE(IsSpaceRune(cp)) << static_cast<uint32_t>(cp);
  }
}

TEST(Utf8, DecodeAndRepair) {
  EXPECT_EQ(DecodeRune("é").first, U'é');
  EXPECT_EQ(DecodeRune("\xC0\xAF").second, 1u) << "overlong forms are invalid";
  EXPECT_EQ(DecodeRune("\xED\xA0\x80").second, 1u) << "surrogates are invalid";
  EXPECT_FALSE(ValidUTF8("a\xFFz"));
  EXPECT_EQ(ToValidUTF8("a\xFFz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(Utf8Count("aé\xFF"), 3u);
  EXPECT_EQ(EncodeRune(0xD800), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace platform
