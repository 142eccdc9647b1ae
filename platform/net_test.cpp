#include "platform/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/blocking_call.h"
#include "platform/testing/refused_address.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::BlockingCall;

std::string ReadN(Conn& c, size_t n) {
  std::string s(n, '\0');
  auto r = ReadFull(c, std::as_writable_bytes(std::span(s.data(), s.size())));
  EXPECT_TRUE(r) << r.error().Message();
  return s;
}

// Asserts that err is the connection time-out error, recognised each way.
void ExpectTimeout(const Error& err) {
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Timeout()) << err.Message();
  EXPECT_TRUE(errors::Is(err, ErrDeadlineExceeded)) << err.Message();
  EXPECT_TRUE(errors::Is(err, ErrIOTimeout)) << err.Message();
  EXPECT_FALSE(errors::Is(err, ErrClosed)) << err.Message();
}

// ------------------------------------------------------------ host:port

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"127.0.0.1:22", "127.0.0.1", "22", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22", ""},
      {"localhost:http", "localhost", "http", ""},
      {":80", "", "80", ""},
      {"[]:80", "", "80", ""},
      {"host:", "host", "", ""},
      {"[::1]:", "::1", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"", "", "", "missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"::1:22", "", "", "address ::1:22: too many colons in address"},
      {"fe80::1%eth0:22", "", "", "address fe80::1%eth0:22: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
      {"[a]]:80", "", "", "address [a]]:80: missing port in address"},
      {"[a][b]:80", "", "", "address [a][b]:80: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_NE(errors::As<AddrError>(r.error()), nullptr);
    }
  }
}

TEST(JoinHostPort, BracketsIPv6AndRoundTrips) {
  struct Case {
    std::string host, port, want;
  };
  const Case cases[] = {
      {"::1", "80", "[::1]:80"},
      {"fe80::1%eth0", "22", "[fe80::1%eth0]:22"},
      {"127.0.0.1", "8080", "127.0.0.1:8080"},
      {"example.com", "https", "example.com:https"},
      {"", "80", ":80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
    auto back = SplitHostPort(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(back->first, c.host);
    EXPECT_EQ(back->second, c.port);
  }
}

// ------------------------------------------------------------ TCP

struct TCPPair {
  std::unique_ptr<Listener> ln;
  std::unique_ptr<Conn> client, server;
};

TCPPair Connect(std::string_view network = "tcp", std::string_view listenAddr = "127.0.0.1:0",
                std::string dialHost = "") {
  TCPPair p;
  auto ln = Listen(Background(), network, listenAddr);
  EXPECT_TRUE(ln) << ln.error().Message();
  if (!ln) return p;
  p.ln = std::move(*ln);
  std::string addr = p.ln->Addr().String();
  if (!dialHost.empty()) addr = JoinHostPort(dialHost, SplitHostPort(addr)->second);
  auto accepted = std::async(std::launch::async, [&] { return p.ln->Accept(); });
  auto c = Dial(Background(), network, addr);
  EXPECT_TRUE(c) << c.error().Message();
  auto s = accepted.get();
  EXPECT_TRUE(s) << s.error().Message();
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

bool HaveIPv6() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(TCP, EchoAndAddressesOverEachFamily) {
  struct Case {
    std::string network, listen, dialHost, wantHostPrefix;
    bool v6;
  };
  const Case cases[] = {
      {"tcp4", "127.0.0.1:0", "", "127.0.0.1:", false},
      {"tcp", "127.0.0.1:0", "", "127.0.0.1:", false},
      {"tcp6", "[::1]:0", "", "[::1]:", true},
      {"tcp", ":0", "127.0.0.1", "127.0.0.1:", true},  // dual-stack listener, IPv4 client
      {"tcp", "localhost:0", "", "127.0.0.1:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.listen);
    if (c.v6 && !HaveIPv6()) continue;
    TCPPair p = Connect(c.network, c.listen, c.dialHost);
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ(p.ln->Addr().Network(), c.network);
    EXPECT_EQ(p.client->RemoteAddr().String().rfind(c.wantHostPrefix, 0), 0u)
        << p.client->RemoteAddr().String();
    EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
    EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());

    ASSERT_TRUE(WriteString(*p.client, "ping"));
    EXPECT_EQ(ReadN(*p.server, 4), "ping");
    ASSERT_TRUE(WriteString(*p.server, "pong!"));
    EXPECT_EQ(ReadN(*p.client, 5), "pong!");

    ASSERT_TRUE(p.client->Close());
    std::byte b[8];
    auto r = p.server->Read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == ErrEOF) << r.error().Message();
  }
}

TEST(TCP, DualStackListenerAddressIsUnspecified) {
  if (!HaveIPv6()) GTEST_SKIP() << "no IPv6";
  auto ln = Listen(Background(), "tcp", ":0");
  ASSERT_TRUE(ln) << ln.error().Message();
  EXPECT_EQ((*ln)->Addr().String().rfind("[::]:", 0), 0u) << (*ln)->Addr().String();
}

// A deadline that has already passed fails the calls it governs at once,
// even with data waiting, and leaves the other direction alone; clearing
// it makes the connection usable again.
TEST(TCP, PastDeadlineFailsAtOnceAndClears) {
  enum Which { kRead, kWrite, kBoth };
  for (Which w : {kRead, kWrite, kBoth}) {
    SCOPED_TRACE(w);
    TCPPair p = Connect();
    ASSERT_TRUE(p.client && p.server);
    ASSERT_TRUE(WriteString(*p.server, "data"));
    TimePoint past = Clock::now() - 1s;
    Status st = w == kRead    ? p.client->SetReadDeadline(past)
                : w == kWrite ? p.client->SetWriteDeadline(past)
                              : p.client->SetDeadline(past);
    ASSERT_TRUE(st);

    std::byte buf[4];
    auto t0 = Clock::now();
    auto r = p.client->Read(buf);
    auto wr = WriteString(*p.client, "x");
    EXPECT_LT(Clock::now() - t0, 2s);
    if (w == kWrite) {
      ASSERT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      ExpectTimeout(r.error());
      EXPECT_EQ(r.error().Message().rfind("read tcp 127.0.0.1:", 0), 0u) << r.error().Message();
      EXPECT_NE(r.error().Message().find("->127.0.0.1:"), std::string::npos) << r.error().Message();
    }
    if (w == kRead) {
      ASSERT_TRUE(wr);
    } else {
      ASSERT_FALSE(wr);
      ExpectTimeout(wr.error());
    }

    ASSERT_TRUE(p.client->SetDeadline(TimePoint{}));
    ASSERT_TRUE(WriteString(*p.client, "y"));
    if (w != kWrite) {
      EXPECT_EQ(ReadN(*p.client, 4), "data");
    }
  }
}

TEST(TCP, ReadDeadlineEndsSilentWait) {
  TCPPair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->SetReadDeadline(Clock::now() + 100ms));
  std::byte buf[1];
  auto t0 = Clock::now();
  auto r = p.client->Read(buf);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  ExpectTimeout(r.error());
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 5s);
  // The connection still works once the deadline is moved.
  ASSERT_TRUE(p.client->SetReadDeadline(Clock::now() + 10s));
  ASSERT_TRUE(WriteString(*p.server, "z"));
  EXPECT_EQ(ReadN(*p.client, 1), "z");
}

TEST(TCP, WriteDeadlineEndsWriteToPeerThatDoesNotRead) {
  TCPPair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->SetWriteDeadline(Clock::now() + 200ms));
  std::vector<std::byte> big(64 << 20);
  auto t0 = Clock::now();
  auto r = p.client->Write(big);
  ASSERT_FALSE(r);
  ExpectTimeout(r.error());
  EXPECT_LT(Clock::now() - t0, 5s);
}

// A deadline moved into the past by another thread ends a call that is
// already blocked.
TEST(TCP, DeadlineSetWhileBlockedTakesEffect) {
  TCPPair p = Connect();
  ASSERT_TRUE(p.client && p.server);
  BlockingCall<Result<size_t>> reader([&] {
    std::byte b[1];
    return p.client->Read(b);
  });
  ASSERT_TRUE(reader.WaitBlocked());
  ASSERT_TRUE(p.client->SetReadDeadline(Clock::now()));
  ASSERT_EQ(reader.Result().wait_for(5s), std::future_status::ready);
  auto r = reader.Result().get();
  ASSERT_FALSE(r);
  ExpectTimeout(r.error());
}

TEST(TCP, CloseUnblocksBlockedReadAndWrite) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    TCPPair p = Connect();
    ASSERT_TRUE(p.client && p.server);
    std::vector<std::byte> big(64 << 20);
    BlockingCall<Result<size_t>> blocked([&]() -> Result<size_t> {
      if (write) return p.client->Write(big);
      std::byte b[1];
      return p.client->Read(b);
    });
    ASSERT_TRUE(blocked.WaitBlocked());
    ASSERT_TRUE(p.client->Close());
    ASSERT_EQ(blocked.Result().wait_for(5s), std::future_status::ready);
    auto r = blocked.Result().get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrClosed)) << r.error().Message();
    EXPECT_FALSE(r.error().Timeout());

    EXPECT_TRUE(p.client->Close());  // idempotent
    std::byte b[1];
    auto again = p.client->Read(b);
    ASSERT_FALSE(again);
    EXPECT_TRUE(errors::Is(again.error(), ErrClosed));
    EXPECT_FALSE(p.client->SetDeadline(Clock::now()));
    // The peer sees the connection end.
    ASSERT_TRUE(p.server->SetReadDeadline(Clock::now() + 10s));
    Result<size_t> pr;
    do {
      std::vector<std::byte> sink(1 << 16);
      pr = p.server->Read(sink);
    } while (pr);
    EXPECT_FALSE(pr.error().Timeout()) << pr.error().Message();
  }
}

TEST(TCP, ListenerCloseWakesAcceptAndReleasesPort) {
  auto ln = Listen(Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Message();
  std::string addr = (*ln)->Addr().String();
  auto acc = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  EXPECT_EQ(acc.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE((*ln)->Close());
  ASSERT_EQ(acc.wait_for(5s), std::future_status::ready);
  auto r = acc.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrClosed)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "accept tcp " + addr + ": use of closed network connection");

  auto again = (*ln)->Accept();
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrClosed));
  EXPECT_TRUE((*ln)->Close());

  auto re = Listen(Background(), "tcp", addr);
  EXPECT_TRUE(re) << re.error().Message();
}

TEST(TCP, DialAndListenFailures) {
  testing::RefusedAddress refused;
  const std::string closedAddr = refused.String();
  auto [canceled, cancel] = WithCancel(Background());
  cancel();
  struct Case {
    std::string name;
    Ctx ctx;
    std::string network, address, want;
    Error is;
  };
  const Case cases[] = {
      {"refused",
       Background(),
       "tcp",
       closedAddr,
       "dial tcp " + closedAddr + ": connect: connection refused",
       {}},
      {"missing port",
       Background(),
       "tcp",
       "127.0.0.1",
       "dial tcp: address 127.0.0.1: missing port in address",
       {}},
      {"bad port",
       Background(),
       "tcp",
       "127.0.0.1:99999",
       "dial tcp: address 127.0.0.1:99999: invalid port",
       {}},
      {"unknown network", Background(), "udp", "127.0.0.1:1", "dial udp: unknown network udp", {}},
      {"family mismatch",
       Background(),
       "tcp6",
       "127.0.0.1:1",
       "dial tcp6: address 127.0.0.1: no suitable address found",
       {}},
      {"canceled", canceled, "tcp", closedAddr, "dial tcp " + closedAddr + ": context canceled",
       ErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Dial(c.ctx, c.network, c.address);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    if (c.is) {
      EXPECT_TRUE(errors::Is(r.error(), c.is));
    }
  }

  auto busy = Listen(Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(busy);
  std::string busyAddr = (*busy)->Addr().String();
  // SO_REUSEADDR does not allow two listeners on one address.
  auto dup = Listen(Background(), "tcp", busyAddr);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "listen tcp " + busyAddr + ": bind: address already in use");
}

// Connecting to a listener whose accept queue is full hangs in the kernel;
// the context's deadline must end the dial.
TEST(TCP, DialHonoursContextDeadline) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Fill the accept queue.
  std::vector<std::unique_ptr<Conn>> fillers;
  bool hung = false;
  for (int i = 0; i < 8 && !hung; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), 300ms);
    auto t0 = Clock::now();
    auto c = Dial(ctx, "tcp", addr);
    if (c) {
      fillers.push_back(std::move(*c));
      continue;
    }
    hung = true;
    EXPECT_TRUE(errors::Is(c.error(), ErrDeadlineExceeded)) << c.error().Message();
    EXPECT_TRUE(c.error().Timeout());
    EXPECT_GE(Clock::now() - t0, 250ms);
    EXPECT_LT(Clock::now() - t0, 5s);
  }
  ::close(lfd);
  if (!hung) GTEST_SKIP() << "this kernel completed every connection to a full accept queue";
}

// ------------------------------------------------------------ Pipe

TEST(Pipe, TransfersBothWaysAndEndsWithEOF) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(WriteString(*a, "hello"));
  ASSERT_TRUE(WriteString(*b, "world!"));
  EXPECT_EQ(ReadN(*b, 5), "hello");
  EXPECT_EQ(ReadN(*a, 6), "world!");
  ASSERT_TRUE(WriteString(*a, "tail"));
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(ReadN(*b, 4), "tail");  // buffered bytes survive the close
  std::byte buf[1];
  auto r = b->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrEOF);
  auto w = WriteString(*b, "x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), ErrClosedPipe));
  auto own = a->Read(buf);
  ASSERT_FALSE(own);
  EXPECT_TRUE(errors::Is(own.error(), ErrClosed));
}

TEST(Pipe, DeadlinesAndCloseWakeBlockedCalls) {
  {
    auto [a, b] = Pipe(4);
    ASSERT_TRUE(a->SetWriteDeadline(Clock::now() + 50ms));
    auto w = WriteString(*a, "more than four bytes");
    ASSERT_FALSE(w);
    ExpectTimeout(w.error());
    ASSERT_TRUE(b->SetReadDeadline(Clock::now() - 1s));
    std::byte buf[8];
    auto r = b->Read(buf);  // data is waiting, but the deadline has passed
    ASSERT_FALSE(r);
    ExpectTimeout(r.error());
    ASSERT_TRUE(b->SetReadDeadline(TimePoint{}));
    EXPECT_EQ(ReadN(*b, 4), "more");
  }
  {
    auto [a, b] = Pipe();
    BlockingCall<Result<size_t>> reader([&] {
      std::byte buf[1];
      return a->Read(buf);
    });
    ASSERT_TRUE(reader.WaitBlocked());
    ASSERT_TRUE(a->SetReadDeadline(Clock::now()));
    ASSERT_EQ(reader.Result().wait_for(5s), std::future_status::ready);
    auto r = reader.Result().get();
    ASSERT_FALSE(r);
    ExpectTimeout(r.error());

    ASSERT_TRUE(a->SetReadDeadline(TimePoint{}));
    BlockingCall<Result<size_t>> reader2([&] {
      std::byte buf[1];
      return a->Read(buf);
    });
    ASSERT_TRUE(reader2.WaitBlocked());
    ASSERT_TRUE(a->Close());
    ASSERT_EQ(reader2.Result().wait_for(5s), std::future_status::ready);
    auto r2 = reader2.Result().get();
    ASSERT_FALSE(r2);
    EXPECT_TRUE(errors::Is(r2.error(), ErrClosed));
  }
}

// ------------------------------------------------------------ wrappers

class CountingConn : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Result<size_t> Read(std::span<std::byte> buf) override {
    auto r = inner_->Read(buf);
    if (r) count += *r;
    return r;
  }
  size_t count = 0;
};

class CountingListener : public ListenerWrapper {
 public:
  using ListenerWrapper::ListenerWrapper;
  Result<std::unique_ptr<Conn>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return c;
    ++accepted;
    return std::unique_ptr<Conn>(std::make_unique<CountingConn>(std::move(*c)));
  }
  int accepted = 0;
};

TEST(Wrappers, ForwardWhatTheyDoNotOverrideAndOwnTheInner) {
  auto ln = Listen(Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  Listener* innerLn = ln->get();
  CountingListener wl(std::move(*ln));
  EXPECT_EQ(wl.Unwrap(), innerLn);
  EXPECT_EQ(wl.Addr(), innerLn->Addr());

  auto acc = std::async(std::launch::async, [&] { return wl.Accept(); });
  auto c = Dial(Background(), "tcp", wl.Addr().String());
  ASSERT_TRUE(c);
  auto s = acc.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(wl.accepted, 1);
  Conn& wrapped = **s;
  ASSERT_NE(wrapped.NetConn(), nullptr);
  EXPECT_EQ(wrapped.NetConn()->NetConn(), nullptr);
  EXPECT_EQ(wrapped.RemoteAddr(), (*c)->LocalAddr());

  ASSERT_TRUE(WriteString(**c, "abc"));
  EXPECT_EQ(ReadN(wrapped, 3), "abc");
  EXPECT_EQ(static_cast<CountingConn&>(wrapped).count, 3u);
  ASSERT_TRUE(wrapped.SetReadDeadline(Clock::now() - 1s));
  std::byte b[1];
  auto r = wrapped.Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());

  ASSERT_TRUE(wrapped.Close());  // closes the inner connection: the peer sees EOF
  auto pr = (*c)->Read(b);
  ASSERT_FALSE(pr);
  EXPECT_TRUE(pr.error() == ErrEOF);

  ASSERT_TRUE(wl.Close());
  auto after = innerLn->Accept();
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), ErrClosed));
}

}  // namespace
}  // namespace platform
