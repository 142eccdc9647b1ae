#include "kitbag/hostnames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>

#include "kitbag/ipclass.h"

namespace kitbag {
namespace {

TEST(Hostnames, IsValidHostPort) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"files.example.com", true},
      {"files.example.com:443", true},
      {"192.0.2.1:22", true},
      {"[2001:db8::1]:990", true},
      {"[2001:db8::1]", true},
      {"example.com.", true},
      {"123.456", true},   // labels of digits only
      {"host:+80", true},  // the integer parse takes a sign
      {"host:0", false},
      {"host:65536", false},
      {"host:", false},
      {":22", false},
      {"[files.example.com]:22", false},
      {"2001:db8::1", false},
      {"user@host", false},
      {"host/path", false},
      {"a host", false},
      {"host:123456", false},
      {"-bad.example", false},
      {"[fe80::1%eth0]", false},
      {std::string(256, 'a'), false},
      {"", false},
      {"h\x80st", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidHostPort(c.text), c.want) << c.text;
  // 253 bytes of name plus ":1" is still within 255.
  std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                     std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(IsValidHostPort(name + ":1"));
  EXPECT_FALSE(IsValidHostPort(name + "e"));
}

TEST(Hostnames, IsLoopbackHost) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"LOCALHOST.", true},         {"api.localhost", true}, {" localhost ", true},
      {"127.0.0.5", true},          {"[::1]", true},         {"::ffff:127.0.0.1", true},
      {"localhost.example", false}, {"10.0.0.1", false},     {"", false},
      {"localhostx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.text), c.want) << c.text;
}

TEST(Hostnames, CanonicalHostName) {
  EXPECT_EQ(*CanonicalHostName("  Files.Example.COM. "), "files.example.com");
  // Only one trailing dot is dropped before the check.
  EXPECT_EQ(*CanonicalHostName("a.b.."), "a.b.");
}

TEST(Hostnames, CanonicalHostNameErrors) {
  EXPECT_EQ(CanonicalHostName("").error(), ErrInvalidHostName);
  EXPECT_EQ(CanonicalHostName(" . ").error(), ErrInvalidHostName);
  EXPECT_EQ(CanonicalHostName("b\xC3\xBC"
                              "cher.example")
                .error(),
            ErrHostNameNotASCII);
  EXPECT_EQ(CanonicalHostName("-x.example").error(), ErrInvalidHostName);
  EXPECT_EQ(CanonicalHostName("under_score.example").error(), ErrInvalidHostName);
}

TEST(Hostnames, AddrHostPort) {
  EXPECT_EQ(AddrHostPort(platform::Addr("tcp", "[2001:db8::1]:990")),
            std::make_pair(std::string("2001:db8::1"), int64_t(990)));
  EXPECT_EQ(AddrHostPort(platform::Addr("tcp", "192.0.2.1:22")),
            std::make_pair(std::string("192.0.2.1"), int64_t(22)));
  EXPECT_EQ(AddrHostPort(platform::Addr()), std::make_pair(std::string("0.0.0.0"), int64_t(0)));
  EXPECT_EQ(AddrHostPort(platform::Addr("tcp", "no-port")),
            std::make_pair(std::string("0.0.0.0"), int64_t(0)));
  EXPECT_EQ(AddrHostPort(platform::Addr("tcp", ":22")),
            std::make_pair(std::string("0.0.0.0"), int64_t(0)));
  EXPECT_EQ(AddrHostPort(platform::Addr("tcp", "h:http")),
            std::make_pair(std::string("h"), int64_t(0)));
}

TEST(Hostnames, LocalHostNamesOrderAndFiltering) {
  using platform::Result;
  auto lookupReturns = [](Result<std::string> r) {
    return [r](const std::string&, platform::Clock::duration limit) {
      EXPECT_EQ(limit, std::chrono::seconds(2));
      return r;
    };
  };
  EXPECT_EQ(detail::LocalHostNamesFrom("Node1", lookupReturns(std::string("node1.corp.example."))),
            (std::vector<std::string>{"node1", "node1.corp.example"}));
  EXPECT_EQ(detail::LocalHostNamesFrom("node1", lookupReturns(std::string("NODE1."))),
            (std::vector<std::string>{"node1"}));
  EXPECT_EQ(detail::LocalHostNamesFrom(
                "node1", lookupReturns(platform::Fail(platform::ErrDeadlineExceeded))),
            (std::vector<std::string>{"node1"}));
  EXPECT_EQ(detail::LocalHostNamesFrom("localhost", lookupReturns(std::string("localhost"))),
            (std::vector<std::string>{}));
  EXPECT_TRUE(detail::LocalHostNamesFrom("", lookupReturns(std::string("x"))).empty());
}

TEST(Hostnames, MachineNamesAndAddresses) {
  char host[256] = {0};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string want = host;
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto names = LocalHostNames();
  if (want != "localhost" && !want.empty()) {
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], want);
  }
  for (const auto& n : names) {
    EXPECT_NE(n, "localhost");
    EXPECT_FALSE(n.ends_with("."));
  }
  for (const IPAddr& ip : NonLoopbackIPs()) {
    EXPECT_FALSE(ipclass::IsLoopback(ip)) << ip.String();
    EXPECT_FALSE(ipclass::IsLinkLocalUnicast(ip)) << ip.String();
  }
}

}  // namespace
}  // namespace kitbag
