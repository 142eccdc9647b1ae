#include "platform/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace platform {

void RandomFill(std::span<uint8_t> out) {
  size_t off = 0;
  while (off < out.size()) {
    size_t n = std::min<size_t>(out.size() - off, 1 << 20);
    if (RAND_bytes(out.data() + off, static_cast<int>(n)) != 1) {
      std::fputs("fatal: the cryptographic random source failed\n", stderr);
      std::abort();
    }
    off += n;
  }
}

void RandomFill(std::span<std::byte> out) {
  RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  return s;
}

uint64_t RandomBelow(uint64_t bound) {
  if (bound <= 1) return 0;
  // Rejection sampling keeps the result uniform.
  uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
  for (;;) {
    uint64_t v;
    RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
    if (v < limit) return v % bound;
  }
}

}  // namespace platform
