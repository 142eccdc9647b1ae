// The listener chain as the servers build it, innermost first: TCP,
// write-progress, connection limit, peek, TLS, handshake-bound; driven by
// real clients (curl, openssl s_client) on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "kitbag/deadline_conns.h"
#include "kitbag/limit_listener.h"
#include "kitbag/listener_testing.h"
#include "kitbag/peek_listener.h"
#include "platform/testing/test_cert.h"
#include "platform/tls.h"

namespace kitbag {
namespace {

using namespace std::chrono_literals;
using platform::Conn;

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool HaveTool(const char* path) { return access(path, X_OK) == 0; }

platform::TLSCertificate TestCertificate() {
  static auto cert = [] {
    auto c = platform::testing::MakeTestCert("a.test", {"DNS:a.test", "IP:127.0.0.1"});
    return *platform::X509KeyPair(c.certPEM, c.keyPEM);
  }();
  return cert;
}

struct Chain {
  std::unique_ptr<platform::Listener> ln;
  LimitedListener* limiter = nullptr;
  std::string port;
  std::mutex mu;
  std::vector<PeekedHello> acmeHellos;
  std::vector<std::thread> workers;
  std::thread acceptor;
  std::atomic<int> served{0};

  explicit Chain(platform::Clock::duration writeProgress, std::function<void(Conn&)> serve) {
    auto tcp = platform::Listen(platform::Background(), "tcp", "127.0.0.1:0");
    EXPECT_TRUE(tcp.has_value());
    port = platform::SplitHostPort((*tcp)->Addr().String())->second;
    auto wp = WriteProgressListener(std::move(*tcp), writeProgress);
    auto lim = LimitListener(std::move(wp), ListenerLimits{.MaxTotal = 64, .MaxPerIP = 32});
    limiter = lim.get();
    PeekOptions po;
    po.Timeout = 15s;
    po.Decide = [this](const std::optional<PeekedHello>& h, std::unique_ptr<Conn>& c) {
      if (!h || h->Err) return false;
      if (std::find(h->SupportedProtos.begin(), h->SupportedProtos.end(), "acme-tls/1") ==
          h->SupportedProtos.end())
        return false;
      {
        std::lock_guard lk(mu);
        acmeHellos.push_back(*h);
      }
      // The validation answer: a handshake that selects acme-tls/1.
      auto cfg = std::make_shared<platform::TLSConfig>();
      cfg->Certificates = {TestCertificate()};
      cfg->NextProtos = {"acme-tls/1"};
      std::thread([tls = std::shared_ptr<Conn>(platform::TLSServer(std::move(c), cfg))] {
        (void)static_cast<platform::TLSConn&>(*tls).Handshake(platform::Background());
        (void)tls->Close();  // the validation answer is sent or refused; either ends here
      }).detach();
      return true;
    };
    auto peek = PeekListener(std::move(lim), std::move(po));
    auto cfg = std::make_shared<platform::TLSConfig>();
    cfg->Certificates = {TestCertificate()};
    cfg->NextProtos = {"http/1.1"};
    auto tls = platform::TLSListen(std::move(peek), cfg);
    ln = HandshakeBoundListener(std::move(tls), 5s);
    acceptor = std::thread([this, serve] {
      for (;;) {
        auto c = ln->Accept();
        if (!c) return;
        std::lock_guard lk(mu);
        workers.emplace_back([this, serve, conn = std::shared_ptr<Conn>(std::move(*c))] {
          serve(*conn);
          (void)conn->Close();  // served: the client has had its answer
          ++served;
        });
      }
    });
  }
  ~Chain() {
    (void)ln->Close();  // teardown: wakes the acceptor
    acceptor.join();
    for (auto& w : workers) w.join();
  }
};

// A tiny HTTP/1.1 responder: reads the request head, answers "ok".
void ServeHTTP(Conn& c) {
  std::string head;
  std::byte buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = c.Read(buf);
    if (!n) return;
    head.append(reinterpret_cast<char*>(buf), *n);
  }
  // A client that went away is the client's problem; the tests check what clients got.
  (void)testing::WriteText(c,
                           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

TEST(GuardedStack, CurlCompletesThroughTheWholeChain) {
  if (!HaveTool("/usr/bin/curl")) GTEST_SKIP() << "curl not installed";
  Chain chain(15s, ServeHTTP);
  for (int i = 0; i < 3; ++i) {
    std::string out = RunCommand(
        "timeout 20 curl -k -s --max-time 15 https://127.0.0.1:" + chain.port + "/ 2>&1");
    EXPECT_EQ(out, "ok") << i;
  }
  // Every connection was counted and released by the limiter.
  for (int i = 0; i < 500 && chain.limiter->Counts().first > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(chain.limiter->Counts(), std::make_pair(int64_t(0), int64_t(0)));
  EXPECT_EQ(chain.served.load(), 3);
}

TEST(GuardedStack, OpensslACMEHelloReachesTheDecisionAndPlainClientsComplete) {
  if (!HaveTool("/usr/bin/openssl")) GTEST_SKIP() << "openssl not installed";
  Chain chain(15s, ServeHTTP);
  const std::string base = "timeout 20 openssl s_client -connect 127.0.0.1:" + chain.port;
  std::string acme = RunCommand(base + " -alpn acme-tls/1 -servername a.test </dev/null 2>&1");
  EXPECT_NE(acme.find("ALPN protocol: acme-tls/1"), std::string::npos) << acme;
  {
    std::lock_guard lk(chain.mu);
    ASSERT_EQ(chain.acmeHellos.size(), 1u);
    EXPECT_EQ(chain.acmeHellos[0].ServerName, "a.test");
    EXPECT_EQ(chain.acmeHellos[0].SupportedProtos, std::vector<std::string>{"acme-tls/1"});
  }
  std::string plain = RunCommand("printf 'GET / HTTP/1.1\\r\\nHost: a.test\\r\\n\\r\\n' | " + base +
                                 " -servername a.test -ign_eof 2>&1");
  EXPECT_NE(plain.find("CONNECTED"), std::string::npos) << plain;
  EXPECT_NE(plain.find("HTTP/1.1 200 OK"), std::string::npos) << plain;
  std::string h11 =
      RunCommand("printf 'GET / HTTP/1.1\\r\\n\\r\\n' | " + base + " -alpn http/1.1 -ign_eof 2>&1");
  EXPECT_NE(h11.find("ALPN protocol: http/1.1"), std::string::npos) << h11;
  EXPECT_NE(h11.find("\r\n\r\nok"), std::string::npos) << h11;
  EXPECT_EQ(chain.served.load(), 2);
}

TEST(GuardedStack, ClientThatStopsReadingIsCutThroughTheChain) {
  std::atomic<bool> cut{false};
  platform::Error why;
  std::mutex whyMu;
  Chain chain(300ms, [&](Conn& c) {
    std::byte b[16];
    if (!c.Read(b)) return;  // the client's first bytes
    std::vector<std::byte> big(64 << 20);
    auto w = c.Write(big);
    if (!w) {
      std::lock_guard lk(whyMu);
      why = w.error();
      cut = true;
    }
  });
  auto cfg = std::make_shared<platform::TLSConfig>();
  cfg->InsecureSkipVerify = true;
  auto client = platform::TLSClient(
      *platform::Dial(platform::Background(), "tcp", "127.0.0.1:" + chain.port), cfg);
  ASSERT_TRUE(testing::WriteText(*client, "hi").has_value());
  // The client reads nothing more; the server's write stalls and is cut.
  for (int i = 0; i < 1000 && !cut; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cut.load());
  std::lock_guard lk(whyMu);
  EXPECT_TRUE(why.Timeout()) << why.Message();
  (void)client->Close();  // teardown
}

}  // namespace
}  // namespace kitbag
