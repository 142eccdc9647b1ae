// Addresses: literal IP checks, DNS TXT look-ups and the local machine's
// addresses.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kxshared::util {

// An IPv4 address in dotted decimal or an IPv6 address (no brackets, zone
// or prefix length). (An address or a CIDR network: kitbag::IsIPorNetwork.)
bool IsIPAddr(std::string_view text);

// The first non-empty TXT text of name (the character strings of one record
// joined), asked of the system's name servers with an overall time-out of
// 1.5 s. Fails with "lookup <name>: no such host" (and the resolver's other
// failures), or "no TXT record found for <name>" when no record has text.
platform::Result<std::string> FindDnsTxtRecord(std::string_view name);

// The addresses of every interface that is up, interface by interface in the
// system's order (IPv4 dotted, IPv6 compressed). Fails when the interfaces
// cannot be listed.
platform::Result<std::vector<std::string>> GetLocalIPs();

struct PrimaryIPs {
  std::string v4;  // empty when none
  std::string v6;
};
// The addresses the system would send from towards the documentation
// networks 203.0.113.1 and 2001:db8::1 (a connected UDP socket sends
// nothing), kept when global unicast; an empty family then takes the first
// global unicast address of that family from GetLocalIPs.
PrimaryIPs PrimaryLocalIPs();

namespace internal {
// FindDnsTxtRecord asking the given servers ("ip:port" texts) in turn
// within timeout.
platform::Result<std::string> FindDnsTxtRecordVia(std::string_view name,
                                                  const std::vector<std::string>& servers,
                                                  std::chrono::milliseconds timeout);
}  // namespace internal

}  // namespace kxshared::util
