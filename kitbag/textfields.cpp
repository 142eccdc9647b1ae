#include "kitbag/textfields.h"

#include <vector>

#include "platform/utf8.h"

namespace kitbag {
namespace {

struct Range {
  char32_t lo, hi;
};

// Unicode 15.0 general category Cf.
constexpr Range kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

}  // namespace

bool IsFormatChar(char32_t cp) {
  for (const Range& r : kFormat) {
    if (cp < r.lo) return false;
    if (cp <= r.hi) return true;
  }
  return false;
}

bool IsUnicodeSpace(char32_t cp) { return platform::IsSpaceRune(cp); }

std::string SingleLineField(std::string_view text, int maxChars) {
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto [cp, n] = platform::DecodeRune(text.substr(i));
    i += n;
    if (cp == '\t' || cp == '\n' || cp == '\r') {
      cps.push_back(' ');
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || IsFormatChar(cp)) continue;
    cps.push_back(cp);
  }
  auto trim = [&] {
    size_t b = 0, e = cps.size();
    while (b < e && IsUnicodeSpace(cps[b])) ++b;
    while (e > b && IsUnicodeSpace(cps[e - 1])) --e;
    cps = std::vector<char32_t>(cps.begin() + static_cast<ptrdiff_t>(b),
                                cps.begin() + static_cast<ptrdiff_t>(e));
  };
  trim();
  if (maxChars > 0 && cps.size() > static_cast<size_t>(maxChars)) {
    cps.resize(static_cast<size_t>(maxChars));
    trim();
  }
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : cps) out += platform::EncodeRune(cp);
  return out;
}

}  // namespace kitbag
