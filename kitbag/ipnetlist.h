// IPNetList: a set of single IP addresses and CIDR networks with a
// containment test (allow lists, trusted proxies, bans, peer lists), and the
// address helpers callers use to validate and normalise what they put into
// or ask of such a list.
//
// Address texts: dotted decimal IPv4 (no leading zeros), RFC 4291 IPv6 text
// (no brackets, zone or port), CIDR text (address "/" prefix length).
//
// Thread-safety: IPNetList is safe for concurrent use (one read/write lock:
// queries share it, changes take it exclusively). The free functions have
// no state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kitbag {

class IPNetList {
 public:
  IPNetList();
  IPNetList(const IPNetList&) = delete;
  IPNetList& operator=(const IPNetList&) = delete;

  // Adds each text: a CIDR network under its own text, else a single
  // address under its own text; anything else is skipped silently. Each
  // text is added under its own short lock, so a reader may see a batch
  // half added; use AtomicReset to replace a whole list.
  void Add(const std::vector<std::string>& texts);
  // Replaces the whole content under one lock (same rule as Add).
  void AtomicReset(const std::vector<std::string>& texts);
  void Clear();
  // Removes entries added under exactly these texts.
  void Remove(const std::vector<std::string>& texts);
  bool IsEmpty() const;
  // True when the text is an IP address that is listed under that exact
  // text, or that lies in a listed network. A native IPv6 address never
  // matches an IPv4 network; an IPv4-mapped one is tested in its IPv4 form.
  bool Contains(std::string_view address) const;

  // A normalised network: its family, prefix length and masked address.
  struct Net {
    bool v4 = false;
    uint8_t bits = 0;
    uint64_t hi = 0, lo = 0;  // masked address (IPv4: in lo)
    bool operator==(const Net&) const = default;
  };
  struct NetHash {
    size_t operator()(const Net& n) const noexcept;
  };

 private:
  void AddLocked(const std::string& text);
  void IndexNet(const Net& n);
  void UnindexNet(const Net& n);
  void ResetLocked();

  mutable std::shared_mutex mu_;
  std::unordered_set<std::string> ips_;
  std::unordered_map<std::string, Net> cidrs_;
  // Networks indexed by value, counted (several texts may name one
  // network), and the number of networks per prefix length, so that a query
  // does one hash probe per prefix length in use rather than scanning every
  // network.
  std::unordered_map<Net, uint32_t, NetHash> nets_;
  std::array<uint32_t, 33> v4Lens_{};
  std::array<uint32_t, 129> v6Lens_{};
};

// A new, empty list, ready for use.
std::shared_ptr<IPNetList> NewIPNetList();

// True when the text is an IP address or a CIDR network.
bool IsIPOrCIDR(std::string_view text);
// The same answer (tested CIDR first); both names are offered.
bool IsIPorNetwork(std::string_view text);

// The canonical text of an address given alone or as host:port (IPv6 in
// brackets when a port follows), blanks around it ignored: dotted decimal for
// IPv4 and IPv4-mapped IPv6, RFC 5952 text for other IPv6. Empty when the
// text is no address.
std::string CanonicalIP(std::string_view text);

// The CIDR text of the network an address belongs to, with v4Bits (0..32)
// for addresses with an IPv4 form and v6Bits (0..128) for others, such as
// "203.0.113.0/24" or "2001:db8:1::/48". Empty when the address is not an
// IP address or its prefix length is out of range.
std::string SubnetKey(std::string_view address, int v4Bits, int v6Bits);

}  // namespace kitbag
