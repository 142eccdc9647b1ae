#include "platform/hex.h"

#include "platform/errors.h"

namespace platform {

std::string HexEncode(std::string_view bytes, HexCase letters) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 15];
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes, HexCase letters) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                   letters);
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(errors::New("odd length hex string"));
  std::string out;
  out.resize(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]);
    int lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      size_t at = hi < 0 ? i : i + 1;
      return Fail(errors::Errorf("invalid hex digit %q at byte %d", std::string(1, text[at]), at));
    }
    out[i / 2] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace platform
