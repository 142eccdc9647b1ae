#include "kitbag/hashes.h"

#include <openssl/sha.h>

#include "platform/hex.h"

namespace kitbag {

std::string SHA256Hex(std::span<const uint8_t> data) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), md);
  return platform::HexEncode(std::span<const uint8_t>(md));
}

std::string SHA256Hex(std::string_view data) {
  return SHA256Hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace kitbag
