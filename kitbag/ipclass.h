// Address classes of an IPAddr (IPv4 addresses and their IPv4-mapped IPv6
// forms are judged alike, since IPAddr keeps IPv4 in the mapped form).
//
// Thread-safety: pure functions.
#pragma once

#include "kitbag/ipaddr.h"

namespace kitbag::ipclass {

inline bool IsUnspecified(const IPAddr& ip) {
  if (ip.Has4()) return ip.To4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  for (uint8_t b : ip.bytes)
    if (b != 0) return false;
  return true;
}

// 127.0.0.0/8, ::1.
inline bool IsLoopback(const IPAddr& ip) {
  if (ip.Has4()) return ip.bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[15] == 1;
}

// 224.0.0.0/4, ff00::/8.
inline bool IsMulticast(const IPAddr& ip) {
  if (ip.Has4()) return (ip.bytes[12] & 0xf0) == 0xe0;
  return ip.bytes[0] == 0xff;
}

// 169.254.0.0/16, fe80::/10.
inline bool IsLinkLocalUnicast(const IPAddr& ip) {
  if (ip.Has4()) return ip.bytes[12] == 169 && ip.bytes[13] == 254;
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7.
inline bool IsPrivate(const IPAddr& ip) {
  if (ip.Has4()) {
    const uint8_t a = ip.bytes[12], b = ip.bytes[13];
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
  }
  return (ip.bytes[0] & 0xfe) == 0xfc;
}

inline bool IsBroadcast4(const IPAddr& ip) {
  return ip.Has4() && ip.To4() == std::array<uint8_t, 4>{255, 255, 255, 255};
}

// Neither unspecified, loopback, multicast, link-local nor the IPv4
// broadcast address (private addresses count as global unicast).
inline bool IsGlobalUnicast(const IPAddr& ip) {
  return !IsUnspecified(ip) && !IsLoopback(ip) && !IsMulticast(ip) && !IsLinkLocalUnicast(ip) &&
         !IsBroadcast4(ip);
}

}  // namespace kitbag::ipclass
