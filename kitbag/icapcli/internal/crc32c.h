// CRC-32C (Castagnoli), the checksum that tells an echoed content from a
// modified one. Uses the SSE 4.2 instruction where the processor has it and
// a table otherwise; both give the same values.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kitbag::icapcli::internal {

// The checksum of crc's data followed by data (start with 0).
uint32_t Crc32cUpdate(uint32_t crc, std::span<const std::byte> data);
// The table form, for comparing the two.
uint32_t Crc32cUpdateTable(uint32_t crc, std::span<const std::byte> data);

}  // namespace kitbag::icapcli::internal
