#include "platform/ascii.h"

namespace platform {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  LowerASCIIInPlace(out);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

void LowerASCIIInPlace(std::string& s) {
  for (char& c : s) c = ToLowerASCII(c);
}

}  // namespace platform
