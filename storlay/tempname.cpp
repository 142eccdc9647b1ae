#include "storlay/tempname.h"

#include "platform/ascii.h"
#include "platform/hex.h"
#include "platform/random.h"

namespace storlay::tempname {

std::string New(std::string_view prefix, std::string_view suffix, int digits) {
  std::string out(prefix);
  out += platform::HexEncode(platform::RandomBytes(static_cast<size_t>(digits / 2)));
  out += suffix;
  return out;
}

bool Is(std::string_view name, std::string_view prefix, std::string_view suffix, int digits,
        bool fold) {
  if (digits < 0 || name.size() != prefix.size() + static_cast<size_t>(digits) + suffix.size())
    return false;
  std::string_view p = name.substr(0, prefix.size());
  std::string_view s = name.substr(name.size() - suffix.size());
  if (fold ? !(platform::EqualFoldASCII(p, prefix) && platform::EqualFoldASCII(s, suffix))
           : (p != prefix || s != suffix))
    return false;
  for (char c : name.substr(prefix.size(), static_cast<size_t>(digits)))
    if (platform::HexDigitValue(c) < 0) return false;
  return true;
}

}  // namespace storlay::tempname
