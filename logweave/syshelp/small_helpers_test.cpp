#include "logweave/syshelp/small_helpers.h"

#include <gtest/gtest.h>

namespace logweave::syshelp {
namespace {

using namespace std::chrono_literals;

TEST(SmallHelpers, CommaLists) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {" \"a\",,'b'", {"a", "b"}},
      {"", {}},
      // Quotes go after the white space: a quoted blank stays a blank.
      {" x ,\t\"y z\" , ' ', \"'q'\"", {"x", "y z", " ", "q"}},
      {"\xc2\xa0k\xc2\xa0", {"k"}},  // white space beyond ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(GetSliceFromCommaDelimited(c.in), c.want) << c.in;
}

TEST(SmallHelpers, Jitter) {
  std::chrono::nanoseconds lo = 1h, hi = 0s;
  for (int i = 0; i < 2000; ++i) {
    auto d = Jitter(10min, 0.2);
    ASSERT_GE(d, 8min);
    ASSERT_LT(d, 12min);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_LT(lo, 9min);  // spread over the range, not a constant
  EXPECT_GT(hi, 11min);
  EXPECT_EQ(Jitter(10min, 0), 10min);
  EXPECT_EQ(Jitter(10min, 1.5), 10min);
  EXPECT_EQ(Jitter(-5s, 0.5), -5s);
}

}  // namespace
}  // namespace logweave::syshelp
