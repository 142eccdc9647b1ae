#include "platform/numeric.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Numeric, ClampsToInt64WithoutOverflow) {
  EXPECT_EQ(ClampToInt64(1e300), INT64_MAX);
  EXPECT_EQ(ClampToInt64(-1e300), INT64_MIN);
  EXPECT_EQ(ClampToInt64(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(ClampToInt64(-2.9), -2);
  EXPECT_EQ(ClampToInt64(0.0 / 0.0), 0);
}

}  // namespace
}  // namespace platform
