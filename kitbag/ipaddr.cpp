#include "kitbag/ipaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace kitbag {

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // inet_pton needs a terminated string; addresses are short.
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddr ip;
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> v4;
    if (inet_pton(AF_INET, buf, v4.data()) != 1) return std::nullopt;
    return FromV4(v4);
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

IPAddr IPAddr::FromV4(const std::array<uint8_t, 4>& v4) {
  IPAddr ip;
  ip.bytes[10] = 0xff;
  ip.bytes[11] = 0xff;
  std::memcpy(ip.bytes.data() + 12, v4.data(), 4);
  return ip;
}

bool IPAddr::Has4() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::array<uint8_t, 4> IPAddr::To4() const { return {bytes[12], bytes[13], bytes[14], bytes[15]}; }

std::string IPAddr::String() const {
  char buf[64];
  if (Has4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return buf;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of zero groups (two or more), the first one on ties.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

}  // namespace kitbag
