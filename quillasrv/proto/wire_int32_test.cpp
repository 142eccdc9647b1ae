#include "quillasrv/proto/wire_int32.h"

#include <gtest/gtest.h>

namespace quillasrv::proto {
namespace {

TEST(ClampToInt32, KeepsInRangeValuesAndSaturatesOutside) {
  struct Case {
    int64_t in;
    int32_t want;
  } cases[] = {
      {0, 0},
      {-7, -7},
      {INT32_MAX, INT32_MAX},
      {INT32_MIN, INT32_MIN},
      {int64_t(INT32_MAX) + 1, INT32_MAX},
      {int64_t(INT32_MIN) - 1, INT32_MIN},
      {INT64_MAX, INT32_MAX},
      {INT64_MIN, INT32_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(ClampToInt32(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillasrv::proto
