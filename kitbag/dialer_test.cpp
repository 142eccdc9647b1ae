#include "kitbag/dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kitbag/listener_testing.h"

namespace kitbag {
namespace {

using namespace std::chrono_literals;
using platform::Conn;
using platform::Ctx;
using platform::Error;
using platform::Result;

ResolvedIP IP(const char* s) {
  auto ip = IPAddr::Parse(s);
  EXPECT_TRUE(ip.has_value()) << s;
  return {ip.value_or(IPAddr{}), ""};
}

LookupFunc Returns(std::vector<ResolvedIP> ips, std::atomic<int>* calls = nullptr) {
  return [ips, calls](const Ctx&, const std::string&) -> Result<std::vector<ResolvedIP>> {
    if (calls) ++*calls;
    return ips;
  };
}

Error Refused(const std::string& addr) {
  return Error(std::make_shared<platform::OpError>("dial", "tcp", "", addr,
                                                   platform::ErrnoErr(ECONNREFUSED, "connect")));
}

// Records dialled addresses; answers by a per-address plan.
// Always held by a shared pointer: a dial function outlives the dial that
// won (the losing attempts finish on their own threads), so it holds the
// fake.
struct FakeDialer : std::enable_shared_from_this<FakeDialer> {
  std::mutex mu;
  std::vector<std::string> dialled;
  std::vector<std::unique_ptr<Conn>> peers;  // the other ends of connections made
  std::function<Result<std::unique_ptr<Conn>>(const Ctx&, const std::string&)> plan;

  DialFunc Fn() {
    return
        [self = shared_from_this()](const Ctx& ctx, const std::string&, const std::string& addr) {
          {
            std::lock_guard lk(self->mu);
            self->dialled.push_back(addr);
          }
          return self->plan(ctx, addr);
        };
  }
  std::unique_ptr<Conn> Connect() {
    auto [a, b] = platform::Pipe();
    std::lock_guard lk(mu);
    peers.push_back(std::move(b));
    return std::move(a);
  }
};

TEST(AnyDialer, FastAddressWinsAndTheLateConnectionIsClosed) {
  auto fake = std::make_shared<FakeDialer>();
  FakeDialer& fd = *fake;
  // The first address answers only once the dial has returned.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<Conn*> slowPeer;
  std::future<Conn*> slowPeerMade = slowPeer.get_future();
  fd.plan = [&fd, released, &slowPeer](const Ctx&,
                                       const std::string& addr) -> Result<std::unique_ptr<Conn>> {
    if (addr == "192.0.2.1:445") {
      released.wait();
      auto [a, b] = platform::Pipe();
      Conn* peer = b.get();
      {
        std::lock_guard lk(fd.mu);
        fd.peers.push_back(std::move(b));
      }
      slowPeer.set_value(peer);
      return std::move(a);
    }
    return fd.Connect();
  };
  AnyDialer d{.Lookup = Returns({IP("192.0.2.1"), IP("192.0.2.2")}), .Dial = fd.Fn()};
  auto c = d.DialContext(platform::Background(), "tcp", "smb.test:445");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  release.set_value();
  Conn* peer = slowPeerMade.get();
  EXPECT_TRUE(testing::SeesCloseWithoutBytes(*peer)) << "the late connection is closed";
}

TEST(AnyDialer, DeadAddressIsSkippedForTheLiveOne) {
  auto fake = std::make_shared<FakeDialer>();
  FakeDialer& fd = *fake;
  fd.plan = [&](const Ctx&, const std::string& addr) -> Result<std::unique_ptr<Conn>> {
    if (addr == "[2001:db8::1]:445") return platform::Fail(Refused(addr));
    return fd.Connect();
  };
  AnyDialer d{.Lookup = Returns({IP("2001:db8::1"), IP("192.0.2.2")}), .Dial = fd.Fn()};
  EXPECT_TRUE(d.DialContext(platform::Background(), "tcp", "smb.test:445").has_value());
}

TEST(AnyDialer, AllFailingListsEveryAttemptAndTheSkippedCount) {
  auto fake = std::make_shared<FakeDialer>();
  FakeDialer& fd = *fake;
  fd.plan = [](const Ctx&, const std::string& addr) -> Result<std::unique_ptr<Conn>> {
    return platform::Fail(Refused(addr));
  };
  std::vector<ResolvedIP> many;
  for (int i = 0; i < 200; ++i)
    many.push_back(
        IP(("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)).c_str()));
  AnyDialer d{.Lookup = Returns(many), .Dial = fd.Fn()};
  auto r = d.DialContext(platform::Background(), "tcp", "smb.test:445");
  ASSERT_FALSE(r.has_value());
  auto* e = r.error().As<DialAnyError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Attempts.size(), 128u);
  EXPECT_EQ(e->Skipped, 72);
  EXPECT_EQ(fd.dialled.size(), 128u);
  EXPECT_EQ(e->Attempts[0].Addr, "10.0.0.1:445");  // resolution order
  EXPECT_TRUE(r.error().Message().ends_with("; 72 more addresses were not tried"))
      << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with(
      "dial tcp smb.test:445: no address answered: 10.0.0.1: connect: "
      "connection refused; 10.0.0.2: "));
}

TEST(AnyDialer, ErrorTextAndUnwrap) {
  auto fake = std::make_shared<FakeDialer>();
  FakeDialer& fd = *fake;
  Error plain = platform::errors::New("no route");
  fd.plan = [&](const Ctx&, const std::string& addr) -> Result<std::unique_ptr<Conn>> {
    if (addr == "192.0.2.1:22") return platform::Fail(Refused(addr));
    return platform::Fail(plain);
  };
  AnyDialer d{.Lookup = Returns(
                  {IP("192.0.2.1"), IP("192.0.2.1"), IP("::ffff:192.0.2.1"), IP("2001:db8::2")}),
              .Dial = fd.Fn()};
  auto r = d.DialContext(platform::Background(), "tcp", "h.test:22");
  ASSERT_FALSE(r.has_value());
  // Duplicates (the IPv4-mapped form included) are dialled once.
  EXPECT_EQ(r.error().Message(),
            "dial tcp h.test:22: no address answered: 192.0.2.1: connect: connection refused; "
            "2001:db8::2: no route");
  EXPECT_TRUE(r.error().Is(plain));
}

TEST(AnyDialer, FailuresBeforeDialling) {
  auto fake = std::make_shared<FakeDialer>();
  FakeDialer& fd = *fake;
  fd.plan = [&](const Ctx&, const std::string&) {
    return Result<std::unique_ptr<Conn>>(fd.Connect());
  };
  std::atomic<int> lookups{0};
  AnyDialer d{.Lookup = Returns({IP("2001:db8::1")}, &lookups), .Dial = fd.Fn()};

  auto r = d.DialContext(platform::Background(), "tcp4", "v6only.test:22");
  ASSERT_FALSE(r.has_value());
  auto* ae = r.error().As<platform::AddrError>();
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Why(), "no suitable address found");
  EXPECT_EQ(ae->Address(), "v6only.test");
  EXPECT_NE(r.error().As<platform::OpError>(), nullptr);

  r = d.DialContext(platform::Background(), "udp", "h.test:22");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("unknown network udp"), std::string::npos)
      << r.error().Message();

  r = d.DialContext(platform::Background(), "tcp", "no-port");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().As<platform::AddrError>(), nullptr);
  EXPECT_TRUE(fd.dialled.empty());

  // IP literals skip the look-up.
  lookups = 0;
  ASSERT_TRUE(d.DialContext(platform::Background(), "tcp", "[2001:db8::7]:22").has_value());
  ASSERT_TRUE(d.DialContext(platform::Background(), "tcp4", "192.0.2.9:22").has_value());
  EXPECT_EQ(lookups.load(), 0);
  EXPECT_EQ(fd.dialled, (std::vector<std::string>{"[2001:db8::7]:22", "192.0.2.9:22"}));
}

TEST(AnyDialer, CancelledContextFailsEveryAttempt) {
  auto started = std::make_shared<std::latch>(2);
  AnyDialer d{.Lookup = Returns({IP("192.0.2.1"), IP("192.0.2.2")}),
              .Dial = [started](const Ctx& ctx, const std::string&,
                                const std::string&) -> Result<std::unique_ptr<Conn>> {
                started->count_down();
                ctx->Done().Wait();
                return platform::Fail(ctx->Err());
              }};
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  std::jthread canceller([started, cancel = cancel] {
    started->wait();  // both attempts are dialling
    cancel();
  });
  auto r = d.DialContext(ctx, "tcp", "h.test:22");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(platform::ErrCanceled));
  EXPECT_EQ(r.error().As<DialAnyError>()->Attempts.size(), 2u);
}

TEST(AnyDialer, RealLoopbackDialWithTheSystemResolver) {
  auto ln = platform::Listen(platform::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  std::string port = platform::SplitHostPort((*ln)->Addr().String())->second;
  AnyDialer d;
  auto c = d.DialContext(platform::Background(), "tcp", "localhost:" + port);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().String(), "127.0.0.1:" + port);
}

// ------------------------------------------------------------------ rules

TEST(AddressRules, PublicAndNonLoopback) {
  struct Case {
    const char* ip;
    bool isPublic, nonLoopback;
  } cases[] = {
      {"0.0.0.0", false, false},
      {"::", false, false},
      {"127.0.0.1", false, false},
      {"127.255.0.9", false, false},
      {"::1", false, false},
      {"10.1.2.3", false, true},
      {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},
      {"172.32.0.1", true, true},
      {"192.168.1.1", false, true},
      {"fc00::1", false, true},
      {"fd12:3456::1", false, true},
      {"169.254.169.254", false, true},
      {"fe80::1", false, true},
      {"224.0.0.1", false, false},
      {"239.1.1.1", false, false},
      {"ff02::1", false, false},
      {"ff0e::1", false, false},
      {"255.255.255.255", false, true},
      {"8.8.8.8", true, true},
      {"2001:4860::8888", true, true},
      {"::ffff:10.0.0.1", false, true},
      {"::ffff:8.8.4.4", true, true},
      {"100.64.0.1", true, true},
  };
  for (const Case& c : cases) {
    IPAddr ip = IP(c.ip).IP;
    EXPECT_EQ(IsPublicIP(ip), c.isPublic) << c.ip;
    EXPECT_EQ(IsNonLoopbackIP(ip), c.nonLoopback) << c.ip;
  }
}

TEST(VettedDial, RefusesBeforeDiallingAndDialsTheVettedAddress) {
  auto fake = std::make_shared<FakeDialer>();
  FakeDialer& fd = *fake;
  fd.plan = [&](const Ctx&, const std::string&) {
    return Result<std::unique_ptr<Conn>>(fd.Connect());
  };
  std::map<std::string, std::vector<ResolvedIP>> zone = {
      {"hook.example", {IP("203.0.113.5"), IP("2001:db8:1::5")}},
      {"mixed.example", {IP("203.0.113.5"), IP("10.0.0.1")}},
      {"loop.example", {IP("127.0.0.1")}},
      {"empty.example", {}},
  };
  LookupFunc lookup = [&](const Ctx&, const std::string& host) -> Result<std::vector<ResolvedIP>> {
    auto it = zone.find(host);
    if (it == zone.end())
      return platform::Fail(platform::errors::New("lookup " + host + ": no such host"));
    return it->second;
  };
  DialFunc publicOnly = PublicOnlyDialContext(false, lookup, fd.Fn());
  DialFunc publicOrLoop = PublicOnlyDialContext(true, lookup, fd.Fn());
  DialFunc nonLoop = NonLoopbackDialContext(lookup, fd.Fn());
  auto bg = platform::Background();

  struct Case {
    DialFunc* dial;
    const char* network;
    const char* addr;
    const char* wantErr;  // nullptr: dialled
    const char* wantDialled;
  } cases[] = {
      {&publicOnly, "tcp", "hook.example:443", nullptr, "203.0.113.5:443"},
      {&publicOnly, "tcp", "mixed.example:443",
       "address is not a public address: mixed.example resolves to 10.0.0.1"},
      {&publicOnly, "tcp", "loop.example:80",
       "address is not a public address: loop.example resolves to 127.0.0.1"},
      {&publicOrLoop, "tcp", "loop.example:80", nullptr, "127.0.0.1:80"},
      {&publicOnly, "tcp", "127.0.0.1:80",
       "address is not a public address: 127.0.0.1 resolves to 127.0.0.1"},
      {&publicOnly, "tcp", "[::ffff:10.0.0.1]:443",
       "address is not a public address: ::ffff:10.0.0.1 resolves to 10.0.0.1"},
      {&nonLoop, "tcp", "[::1]:443", "address is not a public address: ::1 resolves to ::1"},
      {&nonLoop, "tcp", "10.1.2.3:443", nullptr, "10.1.2.3:443"},
      {&publicOnly, "tcp", "10.1.2.3:443",
       "address is not a public address: 10.1.2.3 resolves to 10.1.2.3"},
      {&publicOnly, "udp", "hook.example:443", "address is not a public address: network \"udp\""},
      {&publicOnly, "tcp", "hook.example",
       "dial \"hook.example\": address hook.example: missing port in address"},
      {&publicOnly, "tcp", "nowhere.example:443",
       "resolve \"nowhere.example\": lookup nowhere.example: no such host"},
      {&publicOnly, "tcp", "empty.example:443", "resolve \"empty.example\": no addresses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    fd.dialled.clear();
    auto r = (*c.dial)(bg, c.network, c.addr);
    if (c.wantErr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.wantErr);
      EXPECT_EQ(r.error().Is(ErrNotPublicAddress),
                std::string_view(c.wantErr).starts_with("address is not"));
      EXPECT_TRUE(fd.dialled.empty());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(fd.dialled, std::vector<std::string>{c.wantDialled});
    }
  }
}

}  // namespace
}  // namespace kitbag
