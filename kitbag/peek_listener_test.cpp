#include "kitbag/peek_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kitbag/listener_testing.h"
#include "platform/chan.h"
#include "platform/testing/test_cert.h"
#include "platform/tls.h"

namespace kitbag {
namespace {

using platform::Conn;
using testing::FeedListener;
using testing::WriteText;

// Splits every write into single bytes, each its own pipe write.
class DripConn final : public platform::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  platform::Result<size_t> Write(std::span<const std::byte> buf) override {
    for (size_t i = 0; i < buf.size(); ++i) {
      auto w = inner_->Write(buf.subspan(i, 1));
      if (!w) return w;
    }
    return buf.size();
  }
};

struct Decision {
  std::optional<PeekedHello> hello;
  bool prefixed = false;
};

struct Fixture {
  FeedListener* feed = nullptr;
  std::unique_ptr<platform::ListenerWrapper> ln;
  std::shared_ptr<platform::Chan<Decision>> decisions =
      std::make_shared<platform::Chan<Decision>>(16);
  std::shared_ptr<platform::Chan<std::pair<std::string, std::string>>> refusals =
      std::make_shared<platform::Chan<std::pair<std::string, std::string>>>(16);
  // Connections taken over by Decide (kept open until the test ends).
  std::shared_ptr<platform::Chan<std::unique_ptr<Conn>>> taken =
      std::make_shared<platform::Chan<std::unique_ptr<Conn>>>(16);

  explicit Fixture(PeekOptions o, bool takeACME = true) {
    auto f = std::make_unique<FeedListener>();
    feed = f.get();
    o.Decide = [d = decisions, t = taken, takeACME](const std::optional<PeekedHello>& h,
                                                    std::unique_ptr<Conn>& c) {
      d->TrySend({h, c->NetConn() != nullptr});
      bool acme = h && !h->Err &&
                  std::find(h->SupportedProtos.begin(), h->SupportedProtos.end(), "acme-tls/1") !=
                      h->SupportedProtos.end();
      if (!acme || !takeACME) return false;
      t->TrySend(std::move(c));
      return true;
    };
    o.OnRefused = [r = refusals](const std::string& remote, const std::string& reason) {
      r->TrySend({remote, reason});
    };
    ln = PeekListener(std::move(f), std::move(o));
  }
  template <class T>
  static T Wait(platform::Chan<T>& q) {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(10));
    auto r = q.Recv(ctx);
    cancel();
    EXPECT_TRUE(r.has_value()) << "timed out waiting";
    return r ? std::move(*r) : T{};
  }
  std::unique_ptr<Conn> Accept() {
    auto c = ln->Accept();
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
};

std::shared_ptr<const platform::TLSConfig> ServerConfig() {
  static auto cfg = [] {
    auto cert = platform::testing::MakeTestCert("a.test", {"DNS:a.test"});
    auto c = std::make_shared<platform::TLSConfig>();
    c->Certificates = {*platform::X509KeyPair(cert.certPEM, cert.keyPEM)};
    c->NextProtos = {"http/1.1"};
    return c;
  }();
  return cfg;
}

std::unique_ptr<platform::TLSConn> Client(std::unique_ptr<Conn> c, std::vector<std::string> alpn) {
  auto cfg = std::make_shared<platform::TLSConfig>();
  cfg->ServerName = "a.test";
  cfg->InsecureSkipVerify = true;
  cfg->NextProtos = std::move(alpn);
  return platform::TLSClient(std::move(c), cfg);
}

TEST(PeekListener, ACMEHelloGoesToDecideAndNeverToAccept) {
  Fixture f(PeekOptions{});
  auto client = Client(f.feed->Push("192.0.2.1:1"), {"acme-tls/1"});
  std::thread hs([&] { (void)client->Handshake(platform::Background()); });
  auto plainClient = f.feed->Push("192.0.2.2:2");
  ASSERT_TRUE(WriteText(*plainClient, "GET / HTTP/1.1\r\n\r\n").has_value());
  auto accepted = f.Accept();
  EXPECT_EQ(accepted->RemoteAddr().String(), "192.0.2.2:2");
  Decision d1 = Fixture::Wait(*f.decisions), d2 = Fixture::Wait(*f.decisions);
  Decision acme = d1.hello && !d1.hello->Err ? d1 : d2;
  ASSERT_TRUE(acme.hello.has_value());
  EXPECT_EQ(acme.hello->ServerName, "a.test");
  EXPECT_EQ(acme.hello->SupportedProtos, std::vector<std::string>{"acme-tls/1"});
  // The taken connection replays the hello to the ACME responder.
  auto takenConn = Fixture::Wait(*f.taken);
  auto server = platform::TLSServer(std::move(takenConn), [] {
    auto c = std::make_shared<platform::TLSConfig>(*ServerConfig());
    c->NextProtos = {"acme-tls/1"};
    return c;
  }());
  EXPECT_TRUE(server->Handshake(platform::Background()).has_value());
  hs.join();
  EXPECT_EQ(client->ConnectionState().NegotiatedProtocol, "acme-tls/1");
}

TEST(PeekListener, HelloDrippedByteByByteIsReplayedToTheTLSServer) {
  Fixture f(PeekOptions{.Timeout = std::chrono::seconds(10)});
  auto client = Client(std::make_unique<DripConn>(f.feed->Push("192.0.2.1:1")), {"http/1.1"});
  std::thread talk([&] {
    EXPECT_TRUE(WriteText(*client, "hello").has_value());
    std::byte b[5];
    (void)platform::ReadFull(*client, b);
  });
  auto conn = f.Accept();
  Decision d = Fixture::Wait(*f.decisions);
  ASSERT_TRUE(d.hello.has_value());
  EXPECT_FALSE(d.hello->Err);
  EXPECT_TRUE(d.prefixed);
  auto server = platform::TLSServer(std::move(conn), ServerConfig());
  std::byte buf[5];
  ASSERT_TRUE(platform::ReadFull(*server, buf).has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  ASSERT_TRUE(WriteText(*server, "world").has_value());
  talk.join();
  EXPECT_EQ(server->ConnectionState().NegotiatedProtocol, "http/1.1");
}

TEST(PeekListener, PlainTextIsPassedOnWithItsBytes) {
  Fixture f(PeekOptions{});
  auto client = f.feed->Push("192.0.2.1:1");
  ASSERT_TRUE(WriteText(*client, "GET / HTTP/1.1\r\n\r\n").has_value());
  auto conn = f.Accept();
  Decision d = Fixture::Wait(*f.decisions);
  ASSERT_TRUE(d.hello.has_value());
  EXPECT_TRUE(d.hello->Err);
  EXPECT_EQ(d.hello->ServerName, "");
  EXPECT_TRUE(d.hello->SupportedProtos.empty());
  std::byte buf[64];
  auto n = conn->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "GET / HTTP/1.1\r\n\r\n");
}

TEST(PeekListener, SilentClientReachesAcceptWithoutDeadline) {
  Fixture f(PeekOptions{.Timeout = std::chrono::milliseconds(50)});
  auto client = f.feed->Push("192.0.2.1:1");
  auto conn = f.Accept();
  Decision d = Fixture::Wait(*f.decisions);
  EXPECT_FALSE(d.hello.has_value());
  // A read deadline left behind would fail this read at once.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(WriteText(*client, "x").has_value());
  });
  std::byte b[1];
  auto n = conn->Read(b);
  later.join();
  EXPECT_TRUE(n.has_value()) << n.error().Message();
}

TEST(PeekListener, HalfAHelloTimesOutAndIsReplayed) {
  Fixture f(PeekOptions{.Timeout = std::chrono::milliseconds(50)});
  auto client = f.feed->Push("192.0.2.1:1");
  const char half[] = {22, 3, 1, 0, 100, 1, 0};
  ASSERT_TRUE(testing::WriteText(*client, std::string_view(half, sizeof half)).has_value());
  auto conn = f.Accept();
  Decision d = Fixture::Wait(*f.decisions);
  ASSERT_TRUE(d.hello.has_value());
  EXPECT_TRUE(d.hello->Err.Timeout());
  std::byte buf[16];
  auto n = conn->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, sizeof half);
}

TEST(PeekListener, PendingCapClosesTheNextConnection) {
  Fixture f(PeekOptions{.Timeout = std::chrono::seconds(5), .MaxPending = 1});
  auto silent = f.feed->Push("192.0.2.1:1");
  std::thread acceptor([&] { (void)f.ln->Accept(); });
  auto next = f.feed->Push("192.0.2.2:2");
  auto [remote, reason] = Fixture::Wait(*f.refusals);
  EXPECT_EQ(remote, "192.0.2.2:2");
  EXPECT_EQ(reason, kReasonPendingPeek);
  EXPECT_TRUE(testing::SeesCloseWithoutBytes(*next));
  ASSERT_TRUE(WriteText(*silent, "x").has_value());  // not TLS: passed on to the acceptor
  acceptor.join();
}

TEST(PeekListener, InactivePassesConnectionsThroughUntouched) {
  std::atomic<bool> active{false};
  Fixture f(PeekOptions{.Active = [&] { return active.load(); }});
  f.feed->Push("192.0.2.1:1");
  auto conn = f.Accept();
  EXPECT_NE(dynamic_cast<testing::AddrConn*>(conn.get()), nullptr);
  EXPECT_EQ(f.decisions->Size(), 0u);
}

TEST(PeekListener, CloseDuringPeekClosesTheConnection) {
  Fixture f(PeekOptions{.Timeout = std::chrono::milliseconds(200)});
  auto reading = std::make_shared<testing::Gate>();
  auto client = f.feed->Push("192.0.2.1:1", nullptr, reading);
  std::thread acceptor([&] {
    auto r = f.ln->Accept();
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(r.error().Is(platform::ErrClosed));
    }
  });
  reading->Wait();  // the peek task reads the hello
  ASSERT_TRUE(f.ln->Close());
  acceptor.join();
  // The peek task finishes its parse, cannot hand over and closes.
  EXPECT_TRUE(testing::SeesCloseWithoutBytes(*client));
}

}  // namespace
}  // namespace kitbag
