#include "kx-shared/util/netinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "kitbag/ipaddr.h"
#include "kitbag/ipclass.h"
#include "platform/unique_fd.h"

namespace kxshared::util {
namespace {

// A name server on 127.0.0.1 that answers TXT questions from a table (a
// missing name: NXDOMAIN) and leaves "slow.test" unanswered.
class FakeDNS {
 public:
  explicit FakeDNS(std::map<std::string, std::vector<std::vector<std::string>>> records)
      : records_(std::move(records)) {
    fd_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~FakeDNS() {
    thread_.request_stop();
    ::shutdown(fd_.Get(), SHUT_RDWR);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_.Get(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) return;
      // The question name: labels from byte 12.
      std::string name;
      size_t i = 12;
      while (i < size_t(n) && q[i] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + i + 1), q[i]);
        i += q[i] + 1;
      }
      size_t qend = i + 5;  // root byte, type, class
      if (name == "slow.test") continue;
      std::string r(reinterpret_cast<char*>(q), qend);
      r[2] = static_cast<char>(0x81);  // response, recursion desired
      auto it = records_.find(name);
      r[3] = static_cast<char>(it == records_.end() ? 0x83 : 0x80);  // NXDOMAIN or no error
      size_t count = it == records_.end() ? 0 : it->second.size();
      r[6] = 0;
      r[7] = static_cast<char>(count);
      r[8] = r[9] = r[10] = r[11] = 0;
      for (size_t k = 0; k < count; ++k) {
        std::string rdata;
        for (const auto& s : it->second[k]) rdata += static_cast<char>(s.size()) + s;
        r += std::string("\xc0\x0c\x00\x10\x00\x01\x00\x00\x00\x3c", 10);
        r += static_cast<char>(rdata.size() >> 8);
        r += static_cast<char>(rdata.size() & 0xff);
        r += rdata;
      }
      ::sendto(fd_.Get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  std::map<std::string, std::vector<std::vector<std::string>>> records_;
  platform::UniqueFd fd_;
  int port_ = 0;
  std::jthread thread_;
};

TEST(FindDnsTxtRecord, TheFirstRecordWithText) {
  FakeDNS dns({{"ok.test", {{""}, {"v=", "1"}, {"second"}}}, {"empty.test", {{""}, {}}}});
  using internal::FindDnsTxtRecordVia;
  const std::vector<std::string> servers{dns.Address()};
  const auto t = std::chrono::milliseconds(1500);
  auto ok = FindDnsTxtRecordVia("ok.test", servers, t);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "v=1");
  auto empty = FindDnsTxtRecordVia("empty.test.", servers, t);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "no TXT record found for empty.test.");
  auto missing = FindDnsTxtRecordVia("missing.test", servers, t);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "lookup missing.test: no such host");
  auto start = std::chrono::steady_clock::now();
  auto slow = FindDnsTxtRecordVia("slow.test", servers, std::chrono::milliseconds(200));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Timeout()) << slow.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(LocalAddresses, LoopbackIsListedAndPrimariesAreGlobalUnicast) {
  auto ips = GetLocalIPs();
  ASSERT_TRUE(ips) << ips.error().Message();
  EXPECT_NE(std::find(ips->begin(), ips->end(), "127.0.0.1"), ips->end());
  PrimaryIPs p = PrimaryLocalIPs();
  for (const auto& [text, v4] : {std::pair{p.v4, true}, std::pair{p.v6, false}}) {
    if (text.empty()) continue;
    auto ip = kitbag::IPAddr::Parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(ip->Has4(), v4) << text;
    EXPECT_TRUE(kitbag::ipclass::IsGlobalUnicast(*ip)) << text;
  }
  EXPECT_TRUE(IsIPAddr("::1"));
  EXPECT_TRUE(IsIPAddr("10.0.0.1"));
  for (const char* bad : {"10.0.0.0/8", "[::1]", "fe80::1%eth0", "host"}) {
    EXPECT_FALSE(IsIPAddr(bad)) << bad;
  }
}

}  // namespace
}  // namespace kxshared::util
