#include "platform/crc32.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Crc32, MatchesZlibCheckValueAndContinues) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32("56789", Crc32("1234")), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
}

}  // namespace
}  // namespace platform
