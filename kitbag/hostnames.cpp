#include "kitbag/hostnames.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kitbag/ipclass.h"
#include "kitbag/resolver.h"
#include "platform/ascii.h"
#include "platform/chan.h"

namespace kitbag {

using platform::Result;

namespace {

constexpr auto kCanonicalLookupTime = std::chrono::seconds(2);

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view DropOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool ParsesAsIP(std::string_view s) { return IPAddr::Parse(s).has_value(); }

// The system resolver's canonical name of host, waiting at most `limit`.
Result<std::string> LookupCanonicalName(const std::string& host, platform::Clock::duration limit) {
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), limit);
  Result<std::string> got =
      ResolverPool::Shared().Run<std::string>(ctx, [host]() -> Result<std::string> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* res = nullptr;
        int r = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (r != 0)
          return platform::Fail(platform::errors::New("lookup " + host + ": " + gai_strerror(r)));
        std::string name = res && res->ai_canonname ? res->ai_canonname : "";
        freeaddrinfo(res);
        return name;
      });
  cancel();
  return got;
}

}  // namespace

namespace detail {

bool IsValidPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  if (neg) v = -v;
  return v >= 1 && v <= 65535;
}

bool IsValidHostname(std::string_view text) {
  text = DropOneDot(text);
  if (text.empty() || text.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::vector<std::string> LocalHostNamesFrom(
    const std::string& hostname,
    const std::function<Result<std::string>(const std::string&, platform::Clock::duration)>&
        lookup) {
  std::vector<std::string> names;
  auto add = [&](std::string_view n) {
    std::string s(DropOneDot(platform::ToLowerASCII(TrimSpace(n))));
    if (s.empty() || s == "localhost") return;
    if (std::find(names.begin(), names.end(), s) != names.end()) return;
    names.push_back(std::move(s));
  };
  if (hostname.empty()) return names;
  add(hostname);
  if (auto cname = lookup(hostname, kCanonicalLookupTime)) add(*cname);
  return names;
}

}  // namespace detail

bool IsValidHostPort(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126) return false;
    if (std::strchr("/\\?#@\"'", c)) return false;
  }
  if (text.front() == '[') {
    if (text.back() == ']') return ParsesAsIP(text.substr(1, text.size() - 2));
    auto hp = platform::SplitHostPort(text);
    if (!hp) return false;
    return detail::IsValidPort(hp->second) && ParsesAsIP(hp->first);
  }
  std::string_view host = text;
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    if (!detail::IsValidPort(text.substr(colon + 1))) return false;
    host = text.substr(0, colon);
  }
  if (host.empty()) return false;
  return ParsesAsIP(host) || detail::IsValidHostname(host);
}

bool IsLoopbackHost(std::string_view text) {
  std::string s = platform::ToLowerASCII(DropOneDot(TrimSpace(text)));
  if (s.empty()) return false;
  std::string_view bare = s;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  if (auto ip = IPAddr::Parse(bare)) return ipclass::IsLoopback(*ip);
  return s == "localhost" || s.ends_with(".localhost");
}

Result<std::string> CanonicalHostName(std::string_view text) {
  std::string_view s = DropOneDot(TrimSpace(text));
  if (s.empty()) return platform::Fail(ErrInvalidHostName);
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 128) return platform::Fail(ErrHostNameNotASCII);
  std::string lower = platform::ToLowerASCII(s);
  if (!detail::IsValidHostname(lower)) return platform::Fail(ErrInvalidHostName);
  return lower;
}

std::pair<std::string, int64_t> AddrHostPort(const platform::Addr& addr) {
  if (addr.Empty()) return {"0.0.0.0", 0};
  auto hp = platform::SplitHostPort(addr.String());
  if (!hp || hp->first.empty()) return {"0.0.0.0", 0};
  int64_t port = 0;
  const std::string& p = hp->second;
  bool digits = !p.empty() && p.size() <= 18 &&
                std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) port = std::stoll(p);
  return {hp->first, port};
}

std::vector<std::string> LocalHostNames() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return detail::LocalHostNamesFrom(buf, LookupCanonicalName);
}

std::vector<IPAddr> NonLoopbackIPs() {
  std::vector<IPAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    IPAddr ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<uint8_t, 4> v4;
      std::memcpy(v4.data(), &sin->sin_addr, 4);
      ip = IPAddr::FromV4(v4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    if (!ipclass::IsLoopback(ip) && ipclass::IsGlobalUnicast(ip)) out.push_back(ip);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace kitbag
