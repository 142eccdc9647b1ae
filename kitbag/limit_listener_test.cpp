#include "kitbag/limit_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kitbag/listener_testing.h"
#include "kitbag/peek_listener.h"
#include "platform/chan.h"
#include "platform/testing/test_cert.h"
#include "platform/tls.h"

namespace kitbag {
namespace {

using platform::Conn;
using testing::FeedListener;
using testing::Gate;

struct Refusal {
  std::string remote, reason;
};

// Collects OnRefused calls; Next waits for one (generous bound).
struct Refusals {
  std::shared_ptr<platform::Chan<Refusal>> q = std::make_shared<platform::Chan<Refusal>>(64);
  std::function<void(const std::string&, const std::string&)> Hook() {
    return [q = q](const std::string& remote, const std::string& reason) {
      q->TrySend({remote, reason});
    };
  }
  Refusal Next() {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(10));
    auto r = q->Recv(ctx);
    cancel();
    EXPECT_TRUE(r.has_value()) << "no refusal reported";
    return r ? *r : Refusal{};
  }
};

struct Fixture {
  FeedListener* feed = nullptr;
  std::unique_ptr<LimitedListener> ln;
  Refusals refusals;

  explicit Fixture(ListenerLimits limits) {
    auto f = std::make_unique<FeedListener>();
    feed = f.get();
    limits.OnRefused = refusals.Hook();
    ln = LimitListener(std::move(f), std::move(limits));
  }
  std::unique_ptr<Conn> Accept() {
    auto c = ln->Accept();
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
};

std::pair<int64_t, int64_t> P(int64_t a, int64_t b) { return {a, b}; }

TEST(LimitListener, AdmitsAndCountsWithoutCaps) {
  Fixture f(ListenerLimits{});
  f.feed->Push("192.0.2.1:1000");
  f.feed->Push("192.0.2.1:1001");
  f.feed->Push("[2001:db8::1]:22");
  auto a = f.Accept(), b = f.Accept(), c = f.Accept();
  EXPECT_EQ(f.ln->Counts(), P(3, 2));
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(b->Close());
  EXPECT_EQ(f.ln->Counts(), P(1, 1));
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(f.ln->Counts(), P(0, 0));
  EXPECT_EQ(f.ln->Refused(), 0u);
}

TEST(LimitListener, RefusesAtTotalCapUntilAPlaceIsFree) {
  Fixture f(ListenerLimits{.MaxTotal = 1});
  f.feed->Push("192.0.2.1:1000");
  auto first = f.Accept();
  auto refusedClient = f.feed->Push("192.0.2.2:2000");
  std::unique_ptr<Conn> third;
  std::thread acceptor([&] { third = f.Accept(); });  // skips the refused one
  Refusal r = f.refusals.Next();
  EXPECT_EQ(r.remote, "192.0.2.2:2000");
  EXPECT_EQ(r.reason, kReasonTotalLimit);
  EXPECT_TRUE(testing::SeesCloseWithoutBytes(*refusedClient));
  ASSERT_TRUE(first->Close());
  f.feed->Push("192.0.2.3:3000");
  acceptor.join();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->RemoteAddr().String(), "192.0.2.3:3000");
  EXPECT_EQ(f.ln->Refused(), 1u);
  EXPECT_EQ(f.ln->Counts(), P(1, 1));
}

TEST(LimitListener, PerSourceCapRefusesOnlyThatSource) {
  Fixture f(ListenerLimits{.MaxPerIP = 2});
  f.feed->Push("192.0.2.1:1");
  f.feed->Push("192.0.2.1:2");
  f.feed->Push("192.0.2.1:3");
  f.feed->Push("192.0.2.9:4");
  auto a = f.Accept(), b = f.Accept();
  auto c = f.Accept();  // the third from .1 is refused on the way
  EXPECT_EQ(c->RemoteAddr().String(), "192.0.2.9:4");
  Refusal r = f.refusals.Next();
  EXPECT_EQ(r.remote, "192.0.2.1:3");
  EXPECT_EQ(r.reason, kReasonPerIPLimit);
  EXPECT_EQ(f.ln->Counts(), P(3, 2));
}

TEST(LimitListener, AdmitRefusalSkipsTheCaps) {
  std::atomic<int> liveCalls{0};
  ListenerLimits l;
  l.Admit = [](const std::string& key) -> std::pair<std::string, bool> {
    if (key == "198.51.100.7") return {"banned for abuse", false};
    return {"ignored when admitted", true};
  };
  l.Live = [&] {
    ++liveCalls;
    return P(0, 0);
  };
  Fixture f(std::move(l));
  auto banned = f.feed->Push("198.51.100.7:5555");
  f.feed->Push("192.0.2.1:1");
  auto ok = f.Accept();
  EXPECT_EQ(ok->RemoteAddr().String(), "192.0.2.1:1");
  Refusal r = f.refusals.Next();
  EXPECT_EQ(r.remote, "198.51.100.7:5555");
  EXPECT_EQ(r.reason, "banned for abuse");
  EXPECT_EQ(liveCalls.load(), 1);  // only for the admitted one
  EXPECT_EQ(f.ln->Counts(), P(1, 1));
  EXPECT_TRUE(testing::SeesCloseWithoutBytes(*banned));
}

TEST(LimitListener, LiveCapsApplyFromTheNextAdmission) {
  std::atomic<int64_t> total{0};
  ListenerLimits l;
  l.Live = [&] { return P(total.load(), 0); };
  Fixture f(std::move(l));
  f.feed->Push("192.0.2.1:1");
  f.feed->Push("192.0.2.2:2");
  auto a = f.Accept(), b = f.Accept();
  total = 2;  // already admitted connections stay open
  f.feed->Push("192.0.2.3:3");
  std::unique_ptr<Conn> d;
  std::thread acceptor([&] { d = f.Accept(); });
  Refusal r = f.refusals.Next();
  EXPECT_EQ(r.remote, "192.0.2.3:3");
  EXPECT_EQ(r.reason, kReasonTotalLimit);
  total = 3;
  f.feed->Push("192.0.2.4:4");
  acceptor.join();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->RemoteAddr().String(), "192.0.2.4:4");
  EXPECT_EQ(f.ln->Counts(), P(3, 3));
}

TEST(LimitListener, ClosingTwiceReleasesOnceAndCountsBytes) {
  Fixture f(ListenerLimits{.MaxTotal = 5});
  auto client = f.feed->Push("192.0.2.1:1");
  auto c = f.Accept();
  ASSERT_TRUE(testing::WriteText(*client, "hello").has_value());
  std::byte buf[16];
  auto n = c->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(ConnBytesRead(c.get()), std::make_pair(int64_t(*n), true));
  f.feed->Push("192.0.2.1:2");
  auto d = f.Accept();
  EXPECT_EQ(f.ln->Counts(), P(2, 1));
  ASSERT_TRUE(c->Close());
  (void)c->Close();  // a second close: what counts is that it releases nothing
  EXPECT_EQ(f.ln->Counts(), P(1, 1));
  d.reset();  // destroying an open connection closes and releases it
  EXPECT_EQ(f.ln->Counts(), P(0, 0));
}

TEST(LimitListener, SourceKeyRules) {
  Fixture f(ListenerLimits{.MaxPerIP = 1});
  // Same host in different spellings of the port share a key; no address
  // and an unsplittable address have keys of their own.
  f.feed->Push("[fe80::1%eth0]:22");
  f.feed->Push("[fe80::1%eth0]:23");
  f.feed->Push("");
  f.feed->Push("");
  f.feed->Push("not-an-address");
  auto a = f.Accept();
  auto b = f.Accept();
  auto c = f.Accept();
  EXPECT_EQ(a->RemoteAddr().String(), "[fe80::1%eth0]:22");
  EXPECT_EQ(b->RemoteAddr().String(), "");
  EXPECT_EQ(c->RemoteAddr().String(), "not-an-address");
  EXPECT_EQ(f.refusals.Next().remote, "[fe80::1%eth0]:23");
  EXPECT_EQ(f.refusals.Next().remote, "");
  EXPECT_EQ(f.ln->Counts(), P(3, 3));
}

TEST(LimitListener, ImmediateModeReturnsInnerErrorsUnchanged) {
  Fixture f(ListenerLimits{});
  platform::Error boom = platform::errors::New("too many open files");
  f.feed->PushError(boom);
  auto r = f.ln->Accept();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), boom);
  ASSERT_TRUE(f.ln->Close());
  r = f.ln->Accept();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(platform::ErrClosed));
}

TEST(LimitListener, ListenerCountsOnlyForTheLimiterItself) {
  Fixture f(ListenerLimits{});
  f.feed->Push("192.0.2.1:1");
  auto c = f.Accept();
  auto counts = ListenerCounts(f.ln.get());
  EXPECT_TRUE(counts.ok);
  EXPECT_EQ(counts.total, 1);
  EXPECT_EQ(counts.sources, 1);
  FeedListener plain;
  EXPECT_FALSE(ListenerCounts(&plain).ok);
  platform::ListenerWrapper wrapper(std::make_unique<FeedListener>());
  EXPECT_FALSE(ListenerCounts(&wrapper).ok);
}

// ------------------------------------------------------------ deferred mode

TEST(LimitListener, DeferredSlowSourceDoesNotHoldUpOthers) {
  Fixture f(ListenerLimits{.MaxPerIP = 1, .DeferSourceResolution = true});
  auto gate = std::make_shared<Gate>();
  f.feed->Push("192.0.2.1:1", gate);
  f.feed->Push("192.0.2.2:2");
  auto fast = f.Accept();
  EXPECT_EQ(fast->RemoteAddr().String(), "192.0.2.2:2");
  gate->Release();
  auto slow = f.Accept();
  EXPECT_EQ(slow->RemoteAddr().String(), "192.0.2.1:1");
  EXPECT_EQ(f.ln->Counts(), P(2, 2));
  // The per-source cap applies in the source task.
  f.feed->Push("192.0.2.1:3");
  Refusal r = f.refusals.Next();
  EXPECT_EQ(r.remote, "192.0.2.1:3");
  EXPECT_EQ(r.reason, kReasonPerIPLimit);
}

TEST(LimitListener, DeferredPendingCapRefusesWithoutAddress) {
  Fixture f(ListenerLimits{.DeferSourceResolution = true, .MaxPendingSource = 1});
  auto gate = std::make_shared<Gate>();
  f.feed->Push("192.0.2.1:1", gate);  // never sends its header (until released)
  std::thread acceptor([&] {
    auto c = f.Accept();
    EXPECT_EQ(c->RemoteAddr().String(), "192.0.2.1:1");
  });
  // The accept loop takes the pending place for the first connection
  // before it looks at the second.
  auto second = f.feed->Push("192.0.2.2:2");
  Refusal r = f.refusals.Next();
  EXPECT_EQ(r.remote, "");
  EXPECT_EQ(r.reason, kReasonPendingSource);
  EXPECT_TRUE(testing::SeesCloseWithoutBytes(*second));
  gate->Release();
  acceptor.join();
  EXPECT_EQ(f.ln->Refused(), 1u);
}

TEST(LimitListener, DeferredCloseClosesWaitingConnectionAndReleasesIt) {
  Fixture f(ListenerLimits{.DeferSourceResolution = true});
  f.feed->Push("192.0.2.1:1");
  // Start the loop with an Accept that takes the first connection.
  auto first = f.Accept();
  auto waitingClient = f.feed->Push("192.0.2.2:2");
  // The second is admitted and waits for an Accept that never comes.
  for (int i = 0; i < 500 && f.ln->Counts().first < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(f.ln->Counts(), P(2, 2));
  ASSERT_TRUE(f.ln->Close().has_value());
  EXPECT_TRUE(testing::SeesCloseWithoutBytes(*waitingClient));
  for (int i = 0; i < 500 && f.ln->Counts().first > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(f.ln->Counts(), P(1, 1));
  auto r = f.ln->Accept();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(platform::ErrClosed));
  // Connections handed out outlive the listener and still release.
  f.ln.reset();
  ASSERT_TRUE(first->Close());
}

TEST(LimitListener, DeferredInnerErrorsReachAcceptAndAcceptingGoesOn) {
  Fixture f(ListenerLimits{.DeferSourceResolution = true});
  platform::Error boom = platform::errors::New("accept: too many open files");
  f.feed->PushError(boom);
  auto r = f.ln->Accept();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), boom);
  f.feed->Push("192.0.2.1:1");
  auto c = f.Accept();
  EXPECT_EQ(c->RemoteAddr().String(), "192.0.2.1:1");
}

// ------------------------------------------------------------ byte counting

TEST(LimitListener, ConnBytesReadLooksThroughTLSAndReplay) {
  auto cert = platform::testing::MakeTestCert("a.test", {"DNS:a.test"});
  auto pair = platform::X509KeyPair(cert.certPEM, cert.keyPEM);
  ASSERT_TRUE(pair.has_value());
  auto cfg = std::make_shared<platform::TLSConfig>();
  cfg->Certificates = {*pair};

  Fixture f(ListenerLimits{});
  auto client = f.feed->Push("192.0.2.1:1");
  auto limited = f.Accept();
  Conn* counting = limited.get();
  auto server = platform::TLSServer(NewPrefixConn(std::move(limited), {}), cfg);

  auto ccfg = std::make_shared<platform::TLSConfig>();
  ccfg->InsecureSkipVerify = true;
  auto tlsClient = platform::TLSClient(std::move(client), ccfg);
  std::thread t([&] {
    EXPECT_TRUE(testing::WriteText(*tlsClient, "ping").has_value());
    std::byte b[8];
    (void)tlsClient->Read(b);
  });
  std::byte buf[8];
  auto n = server->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  ASSERT_TRUE(testing::WriteText(*server, "pong").has_value());
  t.join();
  auto [count, found] = ConnBytesRead(server.get());
  EXPECT_TRUE(found);
  EXPECT_GT(count, 4);  // handshake bytes plus the record
  EXPECT_EQ(count, ConnBytesRead(counting).first);

  auto [p1, p2] = platform::Pipe();
  EXPECT_EQ(ConnBytesRead(p1.get()), std::make_pair(int64_t(0), false));
}

}  // namespace
}  // namespace kitbag
