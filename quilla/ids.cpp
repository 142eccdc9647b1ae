#include "quilla/ids.h"

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <span>

#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/hex.h"
#include "platform/random.h"
#include "quilla/errors.h"

namespace quilla {
namespace {

constexpr char kBase62[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int64_t kKSUIDEpoch = 1400000000;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool ParseNum(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ValidIdents(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (i == start) return false;
      start = i + 1;
      continue;
    }
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release sorts above its pre-releases
  if (b.empty()) return -1;
  while (true) {
    size_t ia = a.find('.'), ib = b.find('.');
    std::string_view pa = a.substr(0, ia), pb = b.substr(0, ib);
    uint64_t na = 0, nb = 0;
    bool numA = ParseNum(pa, na), numB = ParseNum(pb, nb);
    int c = 0;
    if (numA && numB) {
      c = na < nb ? -1 : (na > nb ? 1 : 0);
    } else if (numA != numB) {
      c = numA ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    } else {
      c = pa < pb ? -1 : (pa > pb ? 1 : 0);
    }
    if (c != 0) return c;
    bool endA = ia == std::string_view::npos, endB = ib == std::string_view::npos;
    if (endA || endB) return endA == endB ? 0 : (endA ? -1 : 1);
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

}  // namespace

std::string UID() {
  std::array<uint8_t, 20> raw{};
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  uint32_t ts = static_cast<uint32_t>(now - kKSUIDEpoch);
  raw[0] = static_cast<uint8_t>(ts >> 24);
  raw[1] = static_cast<uint8_t>(ts >> 16);
  raw[2] = static_cast<uint8_t>(ts >> 8);
  raw[3] = static_cast<uint8_t>(ts);
  platform::RandomFill(std::span<uint8_t>(raw.data() + 4, 16));
  // Base62 of the 160-bit big-endian number, left-padded with '0' to 27.
  std::array<uint32_t, 5> parts{};
  for (int i = 0; i < 5; ++i) {
    parts[i] = (uint32_t(raw[4 * i]) << 24) | (uint32_t(raw[4 * i + 1]) << 16) |
               (uint32_t(raw[4 * i + 2]) << 8) | uint32_t(raw[4 * i + 3]);
  }
  std::string out(27, '0');
  int pos = 27;
  bool nonZero = true;
  while (nonZero && pos > 0) {
    uint64_t rem = 0;
    nonZero = false;
    for (auto& p : parts) {
      uint64_t cur = (rem << 32) | p;
      p = static_cast<uint32_t>(cur / 62);
      rem = cur % 62;
      if (p != 0) nonZero = true;
    }
    out[--pos] = kBase62[rem];
  }
  return out;
}

std::string UUID() {
  std::array<uint8_t, 16> b{};
  platform::RandomFill(std::span<uint8_t>(b.data(), b.size()));
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out = platform::HexEncode(std::span<const uint8_t>(b.data(), b.size()));
  for (size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
  return out;
}

platform::Result<UIDGenerator> UIDGeneratorByName(std::string_view name) {
  std::string n = platform::ToLowerASCII(Trim(name));
  if (n.empty() || n == "ksuid") return UIDGenerator(&UID);
  if (n == "uuid") return UIDGenerator(&UUID);
  return platform::Fail(NewError(platform::Sprintf("unknown UID generator name: %q", name)));
}

bool SemVersion::Parse(std::string_view s, SemVersion& out) {
  out = {};
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    out.build = std::string(s.substr(plus + 1));
    if (!ValidIdents(out.build)) return false;
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    out.prerelease = std::string(s.substr(dash + 1));
    if (!ValidIdents(out.prerelease)) return false;
    s = s.substr(0, dash);
  }
  uint64_t* fields[3] = {&out.major, &out.minor, &out.patch};
  int n = 0;
  while (true) {
    if (n == 3) return false;
    size_t dot = s.find('.');
    if (!ParseNum(s.substr(0, dot), *fields[n])) return false;
    ++n;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return true;
}

int SemVersion::Compare(const SemVersion& o) const {
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  return ComparePrerelease(prerelease, o.prerelease);
}

bool IsDataLayoutVersionCompatible(std::string_view version) {
  SemVersion v, lo, hi;
  if (!SemVersion::Parse(version, v)) return false;
  SemVersion::Parse("6.0.0", lo);
  SemVersion::Parse("6.1.0", hi);
  return v.Compare(lo) >= 0 && v.Compare(hi) <= 0;
}

}  // namespace quilla
