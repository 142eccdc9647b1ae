// Hexadecimal digests.
//
// Thread-safety: pure functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kitbag {

// The SHA-256 digest of data as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);
std::string SHA256Hex(std::span<const uint8_t> data);

}  // namespace kitbag
