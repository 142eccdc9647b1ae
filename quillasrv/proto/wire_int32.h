// Counts, limits and offsets travel in the protocol's int32 fields while
// both ends hold them as int64: a value outside the int32 range is sent as
// the nearest int32 value, never wrapped.
//
// Thread-safety: pure functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quillasrv::proto {

constexpr int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace quillasrv::proto
