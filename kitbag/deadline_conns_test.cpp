#include "kitbag/deadline_conns.h"

#include <gtest/gtest.h>

#include <thread>

#include "kitbag/listener_testing.h"
#include "platform/testing/test_cert.h"
#include "platform/tls.h"

namespace kitbag {
namespace {

using namespace std::chrono_literals;
using platform::Conn;
using testing::WriteText;

std::shared_ptr<const platform::TLSConfig> ServerConfig() {
  static auto cfg = [] {
    auto cert = platform::testing::MakeTestCert("a.test", {"DNS:a.test"});
    auto c = std::make_shared<platform::TLSConfig>();
    c->Certificates = {*platform::X509KeyPair(cert.certPEM, cert.keyPEM)};
    return c;
  }();
  return cfg;
}

std::shared_ptr<const platform::TLSConfig> ClientConfig() {
  auto c = std::make_shared<platform::TLSConfig>();
  c->InsecureSkipVerify = true;
  return c;
}

struct Stack {
  std::unique_ptr<platform::Listener> ln;
  std::string addr;

  // TCP, then TLS when tls is set, then the handshake-bound wrapper.
  Stack(bool tls, platform::Clock::duration timeout) {
    auto tcp = platform::Listen(platform::Background(), "tcp", "127.0.0.1:0");
    EXPECT_TRUE(tcp.has_value());
    addr = (*tcp)->Addr().String();
    std::unique_ptr<platform::Listener> inner = std::move(*tcp);
    if (tls) inner = platform::TLSListen(std::move(inner), ServerConfig());
    ln = HandshakeBoundListener(std::move(inner), timeout);
  }
  std::unique_ptr<Conn> Dial() { return *platform::Dial(platform::Background(), "tcp", addr); }
  std::unique_ptr<Conn> Accept() { return *ln->Accept(); }
};

TEST(HandshakeBound, SilentTLSClientTimesOut) {
  Stack s(true, 100ms);
  auto client = s.Dial();
  auto conn = s.Accept();
  auto t0 = platform::Clock::now();
  std::byte b[1];
  auto r = conn->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
  EXPECT_LT(platform::Clock::now() - t0, 5s);
}

TEST(HandshakeBound, IdleAfterHandshakeIsNotCut) {
  Stack s(true, 100ms);
  auto client = platform::TLSClient(s.Dial(), ClientConfig());
  std::thread c([&] {
    ASSERT_TRUE(client->Handshake(platform::Background()).has_value());
    std::this_thread::sleep_for(300ms);  // well past the handshake time-out
    EXPECT_TRUE(WriteText(*client, "late").has_value());
  });
  auto conn = s.Accept();
  std::byte b[4];
  auto r = platform::ReadFull(*conn, b);
  c.join();
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // Writes are free of the handshake deadline too.
  EXPECT_TRUE(WriteText(*conn, "ok").has_value());
}

TEST(HandshakeBound, OwnerDeadlineWinsAndHandshakeDeadlineStaysOnWrites) {
  Stack s(true, 100ms);
  auto client = platform::TLSClient(s.Dial(), ClientConfig());
  std::thread c([&] {
    (void)client->Handshake(platform::Background());
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(WriteText(*client, "data").has_value());
  });
  auto conn = s.Accept();
  ASSERT_TRUE(conn->SetReadDeadline(platform::Clock::now() + 10s).has_value());
  std::byte b[4];
  auto r = platform::ReadFull(*conn, b);  // past the 100ms: the owner's deadline governs
  c.join();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto w = WriteText(*conn, "reply");  // the handshake deadline has passed for writes
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Timeout());
}

TEST(HandshakeBound, PlainConnectionKeepsAcceptDeadlineUntilOwnerSetsOne) {
  Stack s(false, 100ms);
  auto client = s.Dial();
  auto conn = s.Accept();
  std::byte b[1];
  auto r = conn->Read(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Timeout());
  ASSERT_TRUE(conn->SetDeadline({}).has_value());
  ASSERT_TRUE(WriteText(*client, "x").has_value());
  EXPECT_TRUE(conn->Read(b).has_value());
}

TEST(WriteProgress, ClientThatStopsReadingIsCut) {
  auto tcp = platform::Listen(platform::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp.has_value());
  std::string addr = (*tcp)->Addr().String();
  auto ln = WriteProgressListener(std::move(*tcp), 200ms);
  auto client = *platform::Dial(platform::Background(), "tcp", addr);
  auto conn = *ln->Accept();
  // An earlier write deadline of the owner is replaced at every write.
  ASSERT_TRUE(conn->SetWriteDeadline(platform::Clock::now() + 1h).has_value());
  std::vector<std::byte> big(64 << 20);
  auto t0 = platform::Clock::now();
  auto w = conn->Write(big);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Timeout()) << w.error().Message();
  EXPECT_LT(platform::Clock::now() - t0, 10s);
}

TEST(WriteProgress, SlowButSteadyWriterIsNeverCut) {
  auto tcp = platform::Listen(platform::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp.has_value());
  std::string addr = (*tcp)->Addr().String();
  auto ln = WriteProgressListener(std::move(*tcp), 100ms);
  auto client = *platform::Dial(platform::Background(), "tcp", addr);
  auto conn = *ln->Accept();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(WriteText(*conn, "chunk").has_value()) << i;
    std::this_thread::sleep_for(60ms);  // 300ms in all, each write far within 100ms
  }
  // Reads are not limited.
  std::thread later([&] {
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(WriteText(*client, "x").has_value());
  });
  std::byte b[1];
  EXPECT_TRUE(conn->Read(b).has_value());
  later.join();
}

}  // namespace
}  // namespace kitbag
