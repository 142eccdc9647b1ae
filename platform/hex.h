// Hexadecimal text of bytes and back.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error_core.h"

namespace platform {

enum class HexCase { Lower, Upper };

// Two digits per byte, lower case unless asked otherwise.
std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::Lower);
std::string HexEncode(std::span<const uint8_t> bytes, HexCase letters = HexCase::Lower);

// The value of one hexadecimal digit (either case), or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of an even-length text of hexadecimal digits (either case).
// Fails with "odd length hex string" or "invalid hex digit %q at byte N".
Result<std::string> HexDecode(std::string_view text);

}  // namespace platform
