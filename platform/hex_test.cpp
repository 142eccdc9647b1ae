#include "platform/hex.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Hex, EncodesBothCasesAndDecodesEither) {
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(HexEncode(std::string("\xab\xff"), HexCase::Upper), "ABFF");
  EXPECT_EQ(*HexDecode("007FabFF"), std::string("\x00\x7f\xab\xff", 4));
  EXPECT_EQ(*HexDecode(""), "");
}

TEST(Hex, RefusesOddLengthAndNonDigits) {
  EXPECT_EQ(HexDecode("abc").error().Message(), "odd length hex string");
  EXPECT_EQ(HexDecode("a0g1").error().Message(), "invalid hex digit \"g\" at byte 2");
  EXPECT_EQ(HexDigitValue('z'), -1);
}

}  // namespace
}  // namespace platform
