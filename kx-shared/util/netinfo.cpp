#include "kx-shared/util/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kitbag/ipaddr.h"
#include "kitbag/ipclass.h"
#include "platform/net.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace kxshared::util {
namespace {

using platform::Fail;

constexpr std::chrono::milliseconds kTxtTimeout{1500};

// A TXT query for name with recursion desired; empty when the name cannot be
// encoded.
std::string TxtQuery(std::string_view name, uint16_t id) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  for (size_t start = 0; start <= name.size();) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return "";
    q += static_cast<char>(len);
    q.append(name.substr(start, len));
    start = dot + 1;
  }
  q += std::string("\x00\x00\x10\x00\x01", 5);  // root, type TXT, class IN
  return q;
}

struct Answer {
  bool done = false;  // a definite answer (records or a name error)
  platform::Error err;
  std::string text;  // the first non-empty record text
};

Answer ParseTxtAnswer(std::string_view name, const unsigned char* buf, int len, uint16_t id) {
  Answer a;
  ns_msg msg;
  if (ns_initparse(buf, len, &msg) != 0 || ns_msg_id(msg) != id) {
    a.err = platform::errors::Errorf("lookup %s: cannot unmarshal DNS message", name);
    return a;
  }
  int rcode = ns_msg_getflag(msg, ns_f_rcode);
  if (rcode == ns_r_nxdomain) {
    a.done = true;
    a.err = platform::errors::Errorf("lookup %s: no such host", name);
    return a;
  }
  if (rcode != ns_r_noerror) {
    a.err = platform::errors::Errorf("lookup %s: server misbehaving", name);
    return a;
  }
  a.done = true;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_txt) continue;
    const unsigned char* p = ns_rr_rdata(rr);
    const unsigned char* end = p + ns_rr_rdlen(rr);
    std::string text;
    while (p < end) {
      size_t n = *p++;
      if (n > static_cast<size_t>(end - p)) break;
      text.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
    if (!text.empty()) {
      a.text = std::move(text);
      return a;
    }
  }
  a.err = platform::errors::Errorf("no TXT record found for %s", name);
  return a;
}

bool ParseServer(const std::string& server, sockaddr_storage& ss, socklen_t& len) {
  auto hp = platform::SplitHostPort(server);
  if (!hp) return false;
  int port = std::atoi(hp->second.c_str());
  ss = {};
  if (auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      inet_pton(AF_INET, hp->first.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, hp->first.c_str(), &s6->sin6_addr) != 1) return false;
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(static_cast<uint16_t>(port));
  len = sizeof(sockaddr_in6);
  return true;
}

// The system's name servers as "ip:port".
std::vector<std::string> SystemServers() {
  std::vector<std::string> out;
  struct __res_state st {};
  if (res_ninit(&st) != 0) return out;
  for (int i = 0; i < st.nscount; ++i) {
    char ip[INET6_ADDRSTRLEN] = {};
    if (st.nsaddr_list[i].sin_family == AF_INET) {
      inet_ntop(AF_INET, &st.nsaddr_list[i].sin_addr, ip, sizeof ip);
      out.push_back(platform::JoinHostPort(ip, std::to_string(ntohs(st.nsaddr_list[i].sin_port))));
    } else if (st._u._ext.nsaddrs[i] != nullptr) {
      inet_ntop(AF_INET6, &st._u._ext.nsaddrs[i]->sin6_addr, ip, sizeof ip);
      out.push_back(
          platform::JoinHostPort(ip, std::to_string(ntohs(st._u._ext.nsaddrs[i]->sin6_port))));
    }
  }
  res_nclose(&st);
  return out;
}

std::optional<std::string> UDPLocalAddr(int family, const char* ip) {
  platform::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!ParseServer(platform::JoinHostPort(ip, "9"), ss, len)) return std::nullopt;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &llen) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  const void* src =
      family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
  if (inet_ntop(family, src, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

// The address text when it is global unicast of the wanted family.
std::string GlobalUnicast(const std::string& text, bool v4) {
  auto ip = kitbag::IPAddr::Parse(text);
  if (!ip || ip->Has4() != v4 || !kitbag::ipclass::IsGlobalUnicast(*ip)) return "";
  return ip->String();
}

}  // namespace

bool IsIPAddr(std::string_view text) { return kitbag::IPAddr::Parse(text).has_value(); }

platform::Result<std::string> FindDnsTxtRecord(std::string_view name) {
  return internal::FindDnsTxtRecordVia(name, SystemServers(), kTxtTimeout);
}

namespace internal {

platform::Result<std::string> FindDnsTxtRecordVia(std::string_view name,
                                                  const std::vector<std::string>& servers,
                                                  std::chrono::milliseconds timeout) {
  const uint16_t id = static_cast<uint16_t>(platform::RandomBelow(65536));
  const std::string query = TxtQuery(name, id);
  if (query.empty()) return Fail(platform::errors::Errorf("lookup %s: no such host", name));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::Error last = platform::errors::Errorf("lookup %s: no name server", name);
  for (const auto& server : servers) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!ParseServer(server, ss, len)) continue;
    platform::UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::send(fd.Get(), query.data(), query.size(), 0) < 0) {
      last = platform::errors::Errorf("lookup %s: %w", name, platform::ErrnoErr(errno));
      continue;
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Fail(platform::errors::Errorf("lookup %s: %w", name,
                                             platform::ErrnoErr(ETIMEDOUT, "read udp")));
      }
      pollfd p{fd.Get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;  // the deadline check above ends it
      unsigned char buf[4096];
      ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
      if (n < 0) {
        last = platform::errors::Errorf("lookup %s: %w", name, platform::ErrnoErr(errno));
        break;
      }
      Answer a = ParseTxtAnswer(name, buf, static_cast<int>(n), id);
      if (a.done) {
        if (a.err) return Fail(a.err);
        return a.text;
      }
      last = a.err;
      break;
    }
  }
  return Fail(last);
}

}  // namespace internal

platform::Result<std::vector<std::string>> GetLocalIPs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(platform::ErrnoErr(errno, "getifaddrs"));
  std::vector<std::string> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    if (auto ip = kitbag::IPAddr::Parse(text)) out.push_back(ip->String());
  }
  ::freeifaddrs(list);
  return out;
}

PrimaryIPs PrimaryLocalIPs() {
  PrimaryIPs out;
  if (auto a = UDPLocalAddr(AF_INET, "203.0.113.1")) out.v4 = GlobalUnicast(*a, true);
  if (auto a = UDPLocalAddr(AF_INET6, "2001:db8::1")) out.v6 = GlobalUnicast(*a, false);
  if (out.v4.empty() || out.v6.empty()) {
    if (auto ips = GetLocalIPs()) {
      for (const auto& ip : *ips) {
        if (out.v4.empty()) out.v4 = GlobalUnicast(ip, true);
        if (out.v6.empty()) out.v6 = GlobalUnicast(ip, false);
      }
    }
  }
  return out;
}

}  // namespace kxshared::util
