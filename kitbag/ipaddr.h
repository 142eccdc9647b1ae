// IPAddr: an IP address as 16 bytes, IPv4 held in its IPv4-mapped form, with
// the parsing and canonical text rules the lists and address helpers share.
//
// Parse accepts dotted decimal IPv4 (four fields, no leading zeros) and
// RFC 4291 IPv6 text (embedded IPv4 allowed); no brackets, zones or ports.
// String writes dotted decimal for addresses with an IPv4 form and RFC 5952
// text (lower case, longest run of two or more zero groups compressed, the
// first on ties) otherwise.
//
// Thread-safety: a value type; no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kitbag {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};

  static std::optional<IPAddr> Parse(std::string_view text);
  static IPAddr FromV4(const std::array<uint8_t, 4>& v4);

  // An IPv4 address or an IPv4-mapped IPv6 address.
  bool Has4() const;
  // The 4-byte form; meaningful only when Has4().
  std::array<uint8_t, 4> To4() const;
  std::string String() const;

  bool operator==(const IPAddr&) const = default;
};

}  // namespace kitbag
