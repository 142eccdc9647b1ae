// Outgoing connections: a dialer that tries every address of a host at
// once and keeps the first that answers, and vetted dial functions that
// resolve a host themselves, refuse it when any of its addresses falls
// outside an allowed class, and then connect to the vetted address (never
// to a second look-up of the name).
//
// Thread-safety: AnyDialer's fields are read only, so one value serves any
// number of concurrent dials; the dial functions are safe for concurrent
// use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/ipaddr.h"
#include "platform/context.h"
#include "platform/net.h"

namespace kitbag {

// "address is not a public address": every refusal of a vetted dial wraps
// it (the non-loopback rule's too).
inline const platform::Error ErrNotPublicAddress =
    platform::Error::Sentinel("address is not a public address");

// A resolved address: the IP and, for IPv6 link-local addresses, a zone.
struct ResolvedIP {
  IPAddr IP;
  std::string Zone;
  std::string String() const { return Zone.empty() ? IP.String() : IP.String() + "%" + Zone; }
  bool operator==(const ResolvedIP&) const = default;
};

using LookupFunc = std::function<platform::Result<std::vector<ResolvedIP>>(
    const platform::Ctx&, const std::string& host)>;
using DialFunc = std::function<platform::Result<std::unique_ptr<platform::Conn>>(
    const platform::Ctx&, const std::string& network, const std::string& address)>;

// The system resolver's addresses of host; ends early with ctx's error.
platform::Result<std::vector<ResolvedIP>> LookupIPAddr(const platform::Ctx& ctx,
                                                       const std::string& host);

struct DialAttempt {
  std::string Addr;  // the host:port dialled
  platform::Error Err;
};

// Every attempt of an AnyDialer failed. Message: "dial tcp h:443: no address
// answered: 192.0.2.1: connect: connection refused; 192.0.2.2: i/o
// timeout; 72 more addresses were not tried". Unwrap gives the attempts'
// errors in order, so Is(err, X) holds when any attempt failed with X.
class DialAnyError final : public platform::ErrorNode {
 public:
  std::string Network;
  std::string Address;
  std::vector<DialAttempt> Attempts;  // in resolution order
  int64_t Skipped = 0;                // addresses not tried (MaxAddrs)

  std::string Message() const override;
  std::vector<platform::Error> Unwrap() const override;
};

struct AnyDialer {
  // Unset: LookupIPAddr.
  LookupFunc Lookup;
  // Unset: platform::Dial.
  DialFunc Dial;
  // Most addresses tried; less than 1: 128.
  int MaxAddrs = 0;

  // Dials every address of the host of "host:port" at once ("tcp", "tcp4"
  // or "tcp6"; IP-literal hosts skip the look-up) and returns the first
  // connection made; connections made later are closed. Only a network,
  // split or resolution failure returns before dialling (as a dial
  // OpError); otherwise the result is a connection or a DialAnyError.
  platform::Result<std::unique_ptr<platform::Conn>> DialContext(const platform::Ctx& ctx,
                                                                std::string_view network,
                                                                std::string_view address) const;
};

// Not unspecified, loopback, private (RFC 1918, fc00::/7), link-local,
// multicast or the IPv4 broadcast address. IPv4-mapped addresses are judged
// as IPv4.
bool IsPublicIP(const IPAddr& ip);
// The non-loopback rule: anything but unspecified, loopback and multicast.
bool IsNonLoopbackIP(const IPAddr& ip);

using AddressRule = std::function<bool(const IPAddr&)>;

// Resolves host (an IP literal, brackets allowed, is its own single
// candidate) and applies rule to every address; returns the first one.
// Errors: "resolve %q: %w", "resolve %q: no addresses", and, wrapping
// ErrNotPublicAddress, "address is not a public address: <host> resolves to
// <ip>" at the first refused address.
platform::Result<ResolvedIP> VetHost(const platform::Ctx& ctx, const LookupFunc& lookup,
                                     const AddressRule& rule, const std::string& host);

// A dial function that vets the host with VetHost and dials the first
// candidate with dialer. lookup and dialer default to LookupIPAddr and
// platform::Dial. Other errors: "%w: network %q" (ErrNotPublicAddress) for a
// network other than tcp, tcp4, tcp6; "dial %q: %w" when the address does
// not split.
DialFunc vettedDialContext(LookupFunc lookup, AddressRule rule, DialFunc dialer);
// The vetted dial with the public-only rule (loopback allowed on request).
DialFunc PublicOnlyDialContext(bool allowLoopback, LookupFunc lookup = nullptr,
                               DialFunc dialer = nullptr);
// The vetted dial with the non-loopback rule.
DialFunc NonLoopbackDialContext(LookupFunc lookup = nullptr, DialFunc dialer = nullptr);

// The rule of the public-only client.
AddressRule PublicOnlyRule(bool allowLoopback);

}  // namespace kitbag
