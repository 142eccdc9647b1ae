#include "kitbag/ipnetlist.h"

#include <mutex>

#include "kitbag/ipaddr.h"
#include "platform/net.h"

namespace kitbag {

namespace {

// The two halves of a 16-byte address.
void Halves(const IPAddr& ip, uint64_t& hi, uint64_t& lo) {
  hi = lo = 0;
  for (int i = 0; i < 8; ++i) hi = hi << 8 | ip.bytes[i];
  for (int i = 8; i < 16; ++i) lo = lo << 8 | ip.bytes[i];
}

uint64_t MaskBits64(int bits) {  // the top `bits` of 64 set
  if (bits <= 0) return 0;
  if (bits >= 64) return ~uint64_t{0};
  return ~uint64_t{0} << (64 - bits);
}

IPNetList::Net MakeNet4(const IPAddr& ip, int bits) {
  auto v4 = ip.To4();
  uint32_t a = uint32_t(v4[0]) << 24 | uint32_t(v4[1]) << 16 | uint32_t(v4[2]) << 8 | v4[3];
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  IPNetList::Net n;
  n.v4 = true;
  n.bits = uint8_t(bits);
  n.lo = a & mask;
  return n;
}

IPNetList::Net MakeNet6(uint64_t hi, uint64_t lo, int bits) {
  IPNetList::Net n;
  n.v4 = false;
  n.bits = uint8_t(bits);
  n.hi = hi & MaskBits64(bits);
  n.lo = lo & MaskBits64(bits - 64);
  return n;
}

// Parses CIDR text the way the lists always have: the address part must be
// an IP address; the length is decimal digits up to the address family's
// bit length (32 when written as IPv4, 128 when written as IPv6).
//
// The network then behaves as its normalised form: an IPv6-written network
// whose masked address is IPv4-mapped (possible only for lengths of 96 and
// more) is an IPv4 network of length-96 bits; every other IPv6-written
// network holds only addresses without an IPv4 form.
bool ParseCIDR(std::string_view text, IPNetList::Net& out) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  auto ip = IPAddr::Parse(addr);
  if (!ip) return false;
  if (len.empty()) return false;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    if (n > 0xFFFFFF) return false;
  }
  bool writtenV4 = addr.find(':') == std::string_view::npos;
  if (writtenV4) {
    if (n > 32) return false;
    out = MakeNet4(*ip, n);
    return true;
  }
  if (n > 128) return false;
  uint64_t hi, lo;
  Halves(*ip, hi, lo);
  IPNetList::Net six = MakeNet6(hi, lo, n);
  // Masked address IPv4-mapped: ten zero bytes, then 0xffff.
  if (six.hi == 0 && (six.lo >> 32) == 0xffff) {
    out = MakeNet4(*ip, n - 96);
    return true;
  }
  out = six;
  return true;
}

}  // namespace

size_t IPNetList::NetHash::operator()(const Net& n) const noexcept {
  uint64_t h = n.hi * 0x9E3779B97F4A7C15ull ^ n.lo;
  h ^= (uint64_t(n.bits) << 1 | uint64_t(n.v4)) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  return size_t(h);
}

IPNetList::IPNetList() = default;

std::shared_ptr<IPNetList> NewIPNetList() { return std::make_shared<IPNetList>(); }

void IPNetList::IndexNet(const Net& n) {
  ++nets_[n];
  (n.v4 ? v4Lens_[n.bits] : v6Lens_[n.bits])++;
}

void IPNetList::UnindexNet(const Net& n) {
  auto it = nets_.find(n);
  if (it == nets_.end()) return;
  if (--it->second == 0) nets_.erase(it);
  (n.v4 ? v4Lens_[n.bits] : v6Lens_[n.bits])--;
}

void IPNetList::AddLocked(const std::string& text) {
  Net n;
  if (ParseCIDR(text, n)) {
    auto [it, inserted] = cidrs_.try_emplace(text, n);
    if (inserted) IndexNet(n);
    return;
  }
  if (IPAddr::Parse(text)) ips_.insert(text);
}

void IPNetList::ResetLocked() {
  ips_.clear();
  cidrs_.clear();
  nets_.clear();
  v4Lens_.fill(0);
  v6Lens_.fill(0);
}

void IPNetList::Add(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    std::unique_lock lock(mu_);
    AddLocked(t);
  }
}

void IPNetList::AtomicReset(const std::vector<std::string>& texts) {
  std::unique_lock lock(mu_);
  ResetLocked();
  for (const std::string& t : texts) AddLocked(t);
}

void IPNetList::Clear() {
  std::unique_lock lock(mu_);
  ResetLocked();
}

void IPNetList::Remove(const std::vector<std::string>& texts) {
  std::unique_lock lock(mu_);
  for (const std::string& t : texts) {
    ips_.erase(t);
    auto it = cidrs_.find(t);
    if (it != cidrs_.end()) {
      UnindexNet(it->second);
      cidrs_.erase(it);
    }
  }
}

bool IPNetList::IsEmpty() const {
  std::shared_lock lock(mu_);
  return ips_.empty() && cidrs_.empty();
}

bool IPNetList::Contains(std::string_view address) const {
  auto ip = IPAddr::Parse(address);
  if (!ip) return false;
  std::shared_lock lock(mu_);
  if (!ips_.empty() && ips_.find(std::string(address)) != ips_.end()) return true;
  if (nets_.empty()) return false;
  if (ip->Has4()) {
    for (int bits = 0; bits <= 32; ++bits) {
      if (v4Lens_[bits] != 0 && nets_.count(MakeNet4(*ip, bits))) return true;
    }
    return false;
  }
  uint64_t hi, lo;
  Halves(*ip, hi, lo);
  for (int bits = 0; bits <= 128; ++bits) {
    if (v6Lens_[bits] != 0 && nets_.count(MakeNet6(hi, lo, bits))) return true;
  }
  return false;
}

bool IsIPOrCIDR(std::string_view text) {
  IPNetList::Net n;
  return IPAddr::Parse(text).has_value() || ParseCIDR(text, n);
}

bool IsIPorNetwork(std::string_view text) {
  IPNetList::Net n;
  return ParseCIDR(text, n) || IPAddr::Parse(text).has_value();
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CanonicalIP(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return "";
  std::string host(text);
  if (auto hp = platform::SplitHostPort(text)) host = hp->first;
  auto ip = IPAddr::Parse(host);
  return ip ? ip->String() : std::string();
}

std::string SubnetKey(std::string_view address, int v4Bits, int v6Bits) {
  auto ip = IPAddr::Parse(address);
  if (!ip) return "";
  if (ip->Has4()) {
    if (v4Bits < 0 || v4Bits > 32) return "";
    IPNetList::Net n = MakeNet4(*ip, v4Bits);
    uint32_t a = uint32_t(n.lo);
    IPAddr masked =
        IPAddr::FromV4({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)});
    return masked.String() + "/" + std::to_string(v4Bits);
  }
  if (v6Bits < 0 || v6Bits > 128) return "";
  uint64_t hi, lo;
  Halves(*ip, hi, lo);
  IPNetList::Net n = MakeNet6(hi, lo, v6Bits);
  IPAddr masked;
  for (int i = 0; i < 8; ++i) masked.bytes[i] = uint8_t(n.hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) masked.bytes[8 + i] = uint8_t(n.lo >> (56 - 8 * i));
  return masked.String() + "/" + std::to_string(v6Bits);
}

}  // namespace kitbag
