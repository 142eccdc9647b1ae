// Numeric conversions that never invoke undefined behaviour.
//
// Thread-safety: pure functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace platform {

// d truncated toward zero, clamped to the int64 range; NaN gives 0.
constexpr int64_t ClampToInt64(double d) {
  if (d != d) return 0;
  // 2^63 is exactly representable; every double below it converts safely.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace platform
