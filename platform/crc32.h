// CRC-32 (IEEE 802.3 polynomial, as zlib and gzip compute it).
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// The checksum of data, continuing from crc (0 to start).
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

}  // namespace platform
