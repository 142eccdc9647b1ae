#include "kitbag/human_code.h"

#include <cstdint>
#include <span>

#include "platform/random.h"

namespace kitbag {

std::string RandomHumanCode(int groups, int groupLength) {
  static constexpr char kAlphabet[] = "ABCDEFGHJKMNPQRSTVWXYZ23456789";
  static_assert(sizeof kAlphabet - 1 == 30);
  if (groups < 1) groups = 1;
  if (groupLength < 1) groupLength = 1;
  size_t need = size_t(groups) * size_t(groupLength);
  std::string chars;
  chars.reserve(need);
  uint8_t buf[64];
  while (chars.size() < need) {
    platform::RandomFill(std::span<uint8_t>(buf));
    for (uint8_t b : buf) {
      // 240 is the largest multiple of 30 below 256: skipping the bytes
      // above it keeps every character equally likely.
      if (b >= 240) continue;
      chars += kAlphabet[b % 30];
      if (chars.size() == need) break;
    }
  }
  std::string out;
  out.reserve(need + size_t(groups) - 1);
  for (size_t i = 0; i < need; ++i) {
    if (i > 0 && i % size_t(groupLength) == 0) out += '-';
    out += chars[i];
  }
  return out;
}

}  // namespace kitbag
