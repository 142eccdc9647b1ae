// Host names and addresses: validators and normalisers for host names and
// host:port texts from settings and requests, the host and port of a
// connection's address, and the machine's own names and addresses.
//
// Thread-safety: all functions are safe for concurrent use; none keeps
// state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kitbag/ipaddr.h"
#include "platform/errors.h"
#include "platform/net.h"

namespace kitbag {

// "not a valid host name"
inline const platform::Error ErrInvalidHostName =
    platform::Error::Sentinel("not a valid host name");
// "the host name must be given in its ASCII (punycode) form"
inline const platform::Error ErrHostNameNotASCII =
    platform::Error::Sentinel("the host name must be given in its ASCII (punycode) form");

// A host name, IP address, "host:port", "ip:port", "[ipv6]" or
// "[ipv6]:port": printable ASCII without / \ ? # @ " ', at most 255 bytes,
// ports 1-65535, host names of letters, digits and inner hyphens in labels
// of 1-63 bytes (253 in all; one trailing dot allowed).
bool IsValidHostPort(std::string_view text);

// A loopback IP literal (bracketed or not; IPv4-mapped forms too),
// "localhost" or a name ending in ".localhost", ignoring case, surrounding
// blanks and one trailing dot.
bool IsLoopbackHost(std::string_view text);

// The lower-case form of a host name without surrounding blanks and one
// trailing dot. Fails with ErrInvalidHostName or ErrHostNameNotASCII.
platform::Result<std::string> CanonicalHostName(std::string_view text);

// The host (IPv6 without brackets) and port of an address; "0.0.0.0" and 0
// when there is none or it does not split; port 0 when it does not parse.
std::pair<std::string, int64_t> AddrHostPort(const platform::Addr& addr);

// The machine's host name and, when a look-up within 2 seconds finds one,
// its DNS canonical name: lower case, without a trailing dot, without
// "localhost" and repeats, the host name first. Empty when the host name
// cannot be read.
std::vector<std::string> LocalHostNames();

// The addresses of the network interfaces that are global unicast and not
// loopback (link-local, multicast and unspecified left out; private kept),
// in the order the system lists them. Empty when they cannot be read.
std::vector<IPAddr> NonLoopbackIPs();

namespace detail {
bool IsValidPort(std::string_view text);
bool IsValidHostname(std::string_view text);
// LocalHostNames with the host name and the canonical-name look-up given
// (tests); lookup gets the name and the time allowed.
std::vector<std::string> LocalHostNamesFrom(
    const std::string& hostname,
    const std::function<platform::Result<std::string>(const std::string&,
                                                      platform::Clock::duration)>& lookup);
}  // namespace detail

}  // namespace kitbag
