#include "storlay/tempname.h"

#include <cctype>

#include "platform/random.h"

namespace storlay::tempname {

namespace {
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
}  // namespace

std::string New(std::string_view prefix, std::string_view suffix, int digits) {
  static const char hex[] = "0123456789abcdef";
  std::string bytes = platform::RandomBytes(static_cast<size_t>(digits / 2));
  std::string out(prefix);
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  out += suffix;
  return out;
}

bool Is(std::string_view name, std::string_view prefix, std::string_view suffix, int digits,
        bool fold) {
  if (digits < 0 || name.size() != prefix.size() + static_cast<size_t>(digits) + suffix.size())
    return false;
  std::string_view p = name.substr(0, prefix.size());
  std::string_view s = name.substr(name.size() - suffix.size());
  if (fold ? !(EqualFold(p, prefix) && EqualFold(s, suffix)) : (p != prefix || s != suffix))
    return false;
  for (char c : name.substr(prefix.size(), static_cast<size_t>(digits)))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace storlay::tempname
