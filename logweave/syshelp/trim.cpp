#include "logweave/syshelp/trim.h"

#include "platform/utf8.h"

namespace logweave::syshelp {

std::string_view TrimWhiteSpace(std::string_view s) {
  size_t first = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = platform::DecodeRune(s.substr(i));
    if (!platform::IsSpaceRune(cp)) {  // an invalid byte decodes as U+FFFD: not a space
      if (first == s.size()) first = i;
      end = i + n;
    }
    i += n;
  }
  return first == s.size() ? std::string_view() : s.substr(first, end - first);
}

}  // namespace logweave::syshelp
