#include "kx-shared/model/bytesize.h"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <vector>

#include "kx-shared/model/textutil.h"
#include "platform/ascii.h"

namespace kxshared::model {
namespace {

constexpr uint64_t Pow(uint64_t base, int n) {
  uint64_t v = 1;
  for (int i = 0; i < n; ++i) v *= base;
  return v;
}

const std::map<std::string, uint64_t, std::less<>>& UnitTable() {
  static const auto* table = new std::map<std::string, uint64_t, std::less<>>{
      {"", 1},
      {"b", 1},
      {"k", Pow(1000, 1)},
      {"kb", Pow(1000, 1)},
      {"m", Pow(1000, 2)},
      {"mb", Pow(1000, 2)},
      {"g", Pow(1000, 3)},
      {"gb", Pow(1000, 3)},
      {"t", Pow(1000, 4)},
      {"tb", Pow(1000, 4)},
      {"p", Pow(1000, 5)},
      {"pb", Pow(1000, 5)},
      {"e", Pow(1000, 6)},
      {"eb", Pow(1000, 6)},
      {"ki", Pow(1024, 1)},
      {"kib", Pow(1024, 1)},
      {"mi", Pow(1024, 2)},
      {"mib", Pow(1024, 2)},
      {"gi", Pow(1024, 3)},
      {"gib", Pow(1024, 3)},
      {"ti", Pow(1024, 4)},
      {"tib", Pow(1024, 4)},
      {"pi", Pow(1024, 5)},
      {"pib", Pow(1024, 5)},
      {"ei", Pow(1024, 6)},
      {"eib", Pow(1024, 6)},
  };
  return *table;
}

}  // namespace

platform::Result<uint64_t> ParseByteSize(std::string_view text) {
  size_t numEnd = 0;
  while (numEnd < text.size() && (std::isdigit(static_cast<unsigned char>(text[numEnd])) ||
                                  text[numEnd] == '.' || text[numEnd] == ',')) {
    ++numEnd;
  }
  std::string digits;  // all digits of the number, the decimal point removed
  size_t fracDigits = 0;
  bool seenPoint = false;
  for (char c : text.substr(0, numEnd)) {
    if (c == ',') continue;
    if (c == '.') {
      if (seenPoint) return platform::Fail(platform::errors::New("invalid size number"));
      seenPoint = true;
      continue;
    }
    digits.push_back(c);
    if (seenPoint) ++fracDigits;
  }
  if (digits.empty()) return platform::Fail(platform::errors::New("invalid size number"));

  std::string unit = platform::ToLowerASCII(TrimASCIISpace(text.substr(numEnd)));
  auto it = UnitTable().find(unit);
  if (it == UnitTable().end()) {
    return platform::Fail(platform::errors::Errorf("unhandled size name: %v", unit));
  }

  // Exact product of the decimal digits and the unit, as a little-endian
  // base-10 big number; the last fracDigits digits are the fraction.
  std::vector<uint8_t> product;
  unsigned __int128 carry = 0;
  for (auto d = digits.rbegin(); d != digits.rend(); ++d) {
    carry += static_cast<unsigned __int128>(*d - '0') * it->second;
    product.push_back(static_cast<uint8_t>(carry % 10));
    carry /= 10;
  }
  while (carry > 0) {
    product.push_back(static_cast<uint8_t>(carry % 10));
    carry /= 10;
  }
  uint64_t value = 0;
  for (size_t i = product.size(); i-- > fracDigits;) {
    if (value > (UINT64_MAX - product[i]) / 10) {
      return platform::Fail(platform::errors::New("too large"));
    }
    value = value * 10 + product[i];
  }
  return value;
}

std::string FormatMetricBytes(uint64_t value) {
  static const char* const kPrefixes[] = {"", "k", "M", "G", "T", "P", "E"};
  int exp = 0;
  uint64_t scale = 1;
  while (exp < 6 && value / scale >= 1000) {
    scale *= 1000;
    ++exp;
  }
  double scaled = static_cast<double>(value) / static_cast<double>(scale);
  return fmt::format("{:.6f} {}", scaled, kPrefixes[exp]);
}

}  // namespace kxshared::model
