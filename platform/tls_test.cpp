#include "platform/tls.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "platform/testing/blocking_call.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_cert.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::MakeTestCert;
using testing::TestCert;

const TestCert& CertA() {
  static const TestCert c = MakeTestCert("a.test", {"DNS:a.test", "IP:127.0.0.1"});
  return c;
}
const TestCert& CertB() {
  static const TestCert c = MakeTestCert("b.test", {"DNS:b.test"});
  return c;
}
const TestCert& ClientCert() {
  static const TestCert c = MakeTestCert("client one", {});
  return c;
}
const TestCert& OtherClientCert() {
  static const TestCert c = MakeTestCert("client two", {});
  return c;
}

TLSCertificate Pair(const TestCert& c) {
  auto r = X509KeyPair(c.certPEM, c.keyPEM);
  EXPECT_TRUE(r) << r.error().Message();
  return *r;
}

std::shared_ptr<const CertPool> Pool(std::initializer_list<const TestCert*> certs) {
  auto p = std::make_shared<CertPool>();
  for (const TestCert* c : certs) EXPECT_TRUE(p->AppendCertsFromPEM(c->certPEM));
  return p;
}

std::string CommonName(const X509Ref& cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

std::string ReadN(Conn& c, size_t n) {
  std::string s(n, '\0');
  auto r = ReadFull(c, std::as_writable_bytes(std::span(s.data(), s.size())));
  EXPECT_TRUE(r) << r.error().Message();
  return s;
}

std::shared_ptr<const TLSConfig> ClientConfig(
    std::string serverName, std::vector<std::string> alpn = {},
    std::shared_ptr<const CertPool> roots = Pool({&CertA(), &CertB()})) {
  auto c = std::make_shared<TLSConfig>();
  c->ServerName = std::move(serverName);
  c->NextProtos = std::move(alpn);
  c->RootCAs = std::move(roots);
  return c;
}

// A client and a server handshaking over loopback TCP.
struct Handshaken {
  Status server, client;
  std::unique_ptr<TLSConn> s, c;
};

Handshaken HandshakeOverTCP(std::shared_ptr<const TLSConfig> serverCfg,
                            std::shared_ptr<const TLSConfig> clientCfg) {
  Handshaken out;
  auto ln = Listen(Background(), "tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln) << ln.error().Message();
  auto srv = std::async(std::launch::async, [&] {
    auto a = (*ln)->Accept();
    EXPECT_TRUE(a);
    auto s = TLSServer(std::move(*a), serverCfg);
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    Status st = s->Handshake(ctx);
    if (!st) (void)s->Close();  // as a server does with a failed client
    return std::make_pair(st, std::move(s));
  });
  auto d = Dial(Background(), "tcp", (*ln)->Addr().String());
  EXPECT_TRUE(d);
  out.c = TLSClient(std::move(*d), clientCfg);
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  out.client = out.c->Handshake(ctx);
  if (!out.client) (void)out.c->Close();  // the failure is in out.client
  auto [st, s] = srv.get();
  out.server = st;
  out.s = std::move(s);
  return out;
}

// ------------------------------------------------------------ hook

const Error ErrDeny = Error::Sentinel("client refused by test");

TEST(TLS, ConfigForClientHookSeesHelloAndPicksCertificateAndALPN) {
  auto cfgA = std::make_shared<TLSConfig>();
  cfgA->Certificates = {Pair(CertA())};
  cfgA->NextProtos = {"http/1.1"};
  auto cfgB = std::make_shared<TLSConfig>();
  cfgB->Certificates = {Pair(CertB())};
  cfgB->NextProtos = {"acme-tls/1", "http/1.1"};

  std::mutex mu;
  std::vector<ClientHelloInfo> seen;
  std::string seenRemote;
  auto base = std::make_shared<TLSConfig>();  // no certificate of its own
  base->GetConfigForClient =
      [&](const ClientHelloInfo& info) -> Result<std::shared_ptr<const TLSConfig>> {
    std::lock_guard lk(mu);
    seen.push_back(info);
    seenRemote = info.Conn ? info.Conn->RemoteAddr().String() : "";
    if (info.ServerName == "a.test") return cfgA;
    if (info.ServerName == "b.test") return cfgB;
    return Fail(ErrDeny);
  };

  struct Case {
    std::string sni;
    std::vector<std::string> alpn;
    bool ok;
    std::string wantALPN, wantCN, wantServerErr;
  };
  const Case cases[] = {
      {"a.test", {"h2", "http/1.1"}, true, "http/1.1", "a.test", ""},
      {"b.test", {"acme-tls/1"}, true, "acme-tls/1", "b.test", ""},
      {"b.test", {"http/1.1", "acme-tls/1"}, true, "acme-tls/1", "b.test", ""},  // server's
                                                                                 // preference
      {"a.test", {}, true, "", "a.test", ""},
      {"a.test",
       {"h2"},
       false,
       "",
       "",
       "tls: client requested unsupported application protocols ([h2])"},
      {"deny.test", {"http/1.1"}, false, "", "", "client refused by test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni + " " + std::to_string(c.alpn.size()));
    seen.clear();
    Handshaken h = HandshakeOverTCP(base, ClientConfig(c.sni, c.alpn));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].ServerName, c.sni);
    EXPECT_EQ(seen[0].SupportedProtos, c.alpn);
    EXPECT_NE(
        std::find(seen[0].SupportedVersions.begin(), seen[0].SupportedVersions.end(), VersionTLS13),
        seen[0].SupportedVersions.end());
    EXPECT_FALSE(seen[0].CipherSuites.empty());
    EXPECT_EQ(seenRemote, h.c->LocalAddr().String());
    if (!c.ok) {
      ASSERT_FALSE(h.server);
      EXPECT_EQ(h.server.error().Message(), c.wantServerErr);
      if (c.sni == "deny.test") {
        EXPECT_TRUE(errors::Is(h.server.error(), ErrDeny));
      }
      EXPECT_FALSE(h.client);
      EXPECT_FALSE(h.s->ConnectionState().HandshakeComplete);
      continue;
    }
    ASSERT_TRUE(h.server) << h.server.error().Message();
    ASSERT_TRUE(h.client) << h.client.error().Message();
    ConnectionState ss = h.s->ConnectionState(), cs = h.c->ConnectionState();
    EXPECT_TRUE(ss.HandshakeComplete);
    EXPECT_EQ(ss.ServerName, c.sni);
    EXPECT_EQ(ss.NegotiatedProtocol, c.wantALPN);
    EXPECT_EQ(cs.NegotiatedProtocol, c.wantALPN);
    EXPECT_EQ(ss.Version, VersionTLS13);
    EXPECT_EQ(cs.CipherSuite, ss.CipherSuite);
    EXPECT_EQ(CipherSuiteName(cs.CipherSuite).rfind("TLS_", 0), 0u);
    ASSERT_FALSE(cs.PeerCertificates.empty());
    EXPECT_EQ(CommonName(cs.PeerCertificates[0]), c.wantCN);
    EXPECT_TRUE(ss.PeerCertificates.empty());

    ASSERT_TRUE(WriteString(*h.c, "hello"));
    EXPECT_EQ(ReadN(*h.s, 5), "hello");
    ASSERT_TRUE(WriteString(*h.s, "world"));
    EXPECT_EQ(ReadN(*h.c, 5), "world");
  }
}

TEST(TLS, ServerChoosesAmongCertificatesByServerName) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->Certificates = {Pair(CertA()), Pair(CertB())};
  for (std::string name : {"a.test", "b.test"}) {
    Handshaken h = HandshakeOverTCP(cfg, ClientConfig(name));
    ASSERT_TRUE(h.server) << h.server.error().Message();
    ASSERT_TRUE(h.client) << h.client.error().Message();
    EXPECT_EQ(CommonName(h.c->ConnectionState().PeerCertificates.at(0)), name);
  }
}

TEST(TLS, ClientVerifiesServer) {
  auto server = std::make_shared<TLSConfig>();
  server->Certificates = {Pair(CertA())};
  auto skip = std::make_shared<TLSConfig>();
  skip->InsecureSkipVerify = true;
  struct Case {
    std::string name;
    std::shared_ptr<const TLSConfig> client;
    std::string wantErr;  // prefix; empty: success
  };
  const Case cases[] = {
      {"trusted name", ClientConfig("a.test"), ""},
      {"trusted IP", ClientConfig("127.0.0.1"), ""},
      {"unknown authority", ClientConfig("a.test", {}, Pool({&CertB()})),
       "tls: failed to verify certificate: "},
      {"wrong name", ClientConfig("c.test"), "tls: failed to verify certificate: "},
      {"no name", ClientConfig(""),
       "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"},
      {"skip verify", skip, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handshaken h = HandshakeOverTCP(server, c.client);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(h.client) << h.client.error().Message();
      EXPECT_TRUE(h.server) << h.server.error().Message();
    } else {
      ASSERT_FALSE(h.client);
      EXPECT_EQ(h.client.error().Message().rfind(c.wantErr, 0), 0u) << h.client.error().Message();
      EXPECT_FALSE(h.server);
    }
  }
}

TEST(TLS, ClientCertificatePolicies) {
  struct Case {
    ClientAuthType auth;
    const TestCert* sent;  // nullptr: none
    bool serverOK;
  };
  const Case cases[] = {
      {ClientAuthType::RequireAndVerifyClientCert, nullptr, false},
      {ClientAuthType::RequireAndVerifyClientCert, &ClientCert(), true},
      {ClientAuthType::RequireAndVerifyClientCert, &OtherClientCert(), false},
      {ClientAuthType::VerifyClientCertIfGiven, nullptr, true},
      {ClientAuthType::VerifyClientCertIfGiven, &OtherClientCert(), false},
      {ClientAuthType::RequireAnyClientCert, &OtherClientCert(), true},
      {ClientAuthType::RequireAnyClientCert, nullptr, false},
      {ClientAuthType::RequestClientCert, nullptr, true},
  };
  // Directly, and as the configuration GetConfigForClient picks for a
  // client of a server whose own configuration asks for nothing.
  for (bool viaHook : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.auth) * 10 +
                   (c.sent ? (c.sent == &ClientCert() ? 1 : 2) : 0) + (viaHook ? 100 : 0));
      auto policy = std::make_shared<TLSConfig>();
      policy->Certificates = {Pair(CertA())};
      policy->ClientAuth = c.auth;
      policy->ClientCAs = Pool({&ClientCert()});
      std::shared_ptr<const TLSConfig> server = policy;
      if (viaHook) {
        auto base = std::make_shared<TLSConfig>();
        base->Certificates = {Pair(CertB())};
        base->GetConfigForClient =
            [policy](const ClientHelloInfo&) -> Result<std::shared_ptr<const TLSConfig>> {
          return policy;
        };
        server = base;
      }
      auto client = std::make_shared<TLSConfig>(*ClientConfig("a.test"));
      if (c.sent) client->Certificates = {Pair(*c.sent)};
      Handshaken h = HandshakeOverTCP(server, client);
      EXPECT_EQ(static_cast<bool>(h.server), c.serverOK)
          << (h.server ? "" : h.server.error().Message());
      if (h.server) {
        auto peers = h.s->ConnectionState().PeerCertificates;
        EXPECT_EQ(peers.size(), c.sent ? 1u : 0u);
        if (c.sent && !peers.empty()) {
          EXPECT_EQ(CommonName(peers[0]), c.sent == &ClientCert() ? "client one" : "client two");
        }
      }
      if (c.auth == ClientAuthType::RequireAndVerifyClientCert && !c.sent) {
        EXPECT_EQ(h.server.error().Message(), "tls: client didn't provide a certificate");
      }
    }
}

// ------------------------------------------------------------ openssl s_client

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(TLS, OpenSSLClientCompletesHandshakeWithSNIAndALPN) {
  if (RunCommand("command -v openssl").empty()) GTEST_SKIP() << "openssl not installed";
  testing::TempDir dir("tls");
  const std::string caFile = dir.Write("ca.pem", CertA().certPEM);

  struct Case {
    std::string extra;
    uint16_t minVersion, wantVersion;
  };
  const Case cases[] = {
      {"", 0, VersionTLS13},
      {"-tls1_2", 0, VersionTLS12},
      // A configured minimum below TLS 1.2 is really negotiable.
      {"-tls1 -cipher DEFAULT@SECLEVEL=0", VersionTLS10, VersionTLS10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    std::mutex mu;
    ClientHelloInfo hello;
    auto cfg = std::make_shared<TLSConfig>();
    cfg->Certificates = {Pair(CertA())};
    cfg->NextProtos = {"http/1.1"};
    cfg->MinVersion = c.minVersion;
    cfg->GetConfigForClient =
        [&](const ClientHelloInfo& info) -> Result<std::shared_ptr<const TLSConfig>> {
      std::lock_guard lk(mu);
      hello = info;
      return std::shared_ptr<const TLSConfig>();
    };
    auto ln = Listen(Background(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto tln = TLSListen(std::move(*ln), cfg);
    auto srv = std::async(std::launch::async, [&]() -> platform::ConnectionState {
      auto a = tln->Accept();
      if (!a) return {};
      auto [ctx, cancel] = WithTimeout(Background(), 20s);
      auto* t = dynamic_cast<TLSConn*>(a->get());
      if (!t || !t->Handshake(ctx)) return {};
      auto st = t->ConnectionState();
      (void)WriteString(**a, "hello from korvalith\n");
      (void)(*a)->Close();
      return st;
    });
    std::string cmd = "timeout 20 openssl s_client -connect " + tln->Addr().String() +
                      " -servername a.test -alpn h2,http/1.1 -CAfile " + caFile +
                      " -verify_return_error -ign_eof " + c.extra + " </dev/null 2>&1";
    std::string out = RunCommand(cmd);
    ASSERT_EQ(srv.wait_for(25s), std::future_status::ready);
    platform::ConnectionState st = srv.get();
    EXPECT_NE(out.find("hello from korvalith"), std::string::npos) << out;
    EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_TRUE(st.HandshakeComplete);
    EXPECT_EQ(st.Version, c.wantVersion);
    EXPECT_EQ(st.ServerName, "a.test");
    EXPECT_EQ(st.NegotiatedProtocol, "http/1.1");
    std::lock_guard lk(mu);
    EXPECT_EQ(hello.ServerName, "a.test");
    EXPECT_EQ(hello.SupportedProtos, (std::vector<std::string>{"h2", "http/1.1"}));
  }
}

// ------------------------------------------------------------ time limits

// A client that connects and says nothing: the server's handshake ends at
// the context's deadline or at the connection's deadline, with a
// recognisable time-out, and the outcome is kept.
TEST(TLS, HandshakeAgainstSilentClientIsBounded) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->Certificates = {Pair(CertA())};
  for (bool viaContext : {true, false}) {
    SCOPED_TRACE(viaContext ? "context" : "deadline");
    auto ln = Listen(Background(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto tln = TLSListen(std::move(*ln), cfg);
    auto silent = Dial(Background(), "tcp", tln->Addr().String());
    ASSERT_TRUE(silent);
    auto a = tln->Accept();
    ASSERT_TRUE(a);
    auto* t = dynamic_cast<TLSConn*>(a->get());
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->ConnectionState().HandshakeComplete);

    auto t0 = Clock::now();
    Status st;
    if (viaContext) {
      auto [ctx, cancel] = WithTimeout(Background(), 200ms);
      st = t->Handshake(ctx);
    } else {
      ASSERT_TRUE(t->SetDeadline(Clock::now() + 200ms));
      std::byte b[1];
      auto r = t->Read(b);
      st = r ? Status() : Fail(r.error());
    }
    auto took = Clock::now() - t0;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Timeout()) << st.error().Message();
    EXPECT_TRUE(errors::Is(st.error(), ErrDeadlineExceeded)) << st.error().Message();
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(t->ConnectionState().HandshakeComplete);
    // The outcome is kept.
    auto again = t->Handshake(Background());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Timeout());
    if (viaContext) {
      // The context's end closed the connection below TLS.
      ASSERT_TRUE((*silent)->SetReadDeadline(Clock::now() + 5s));
      std::byte b[1];
      auto r = (*silent)->Read(b);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error() == ErrEOF) << r.error().Message();
    }
  }
}

// ------------------------------------------------------------ data path

TEST(TLS, ConcurrentReaderAndWriterThenCloseUnblocksRead) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->Certificates = {Pair(CertA())};
  auto ln = Listen(Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto tln = TLSListen(std::move(*ln), cfg);
  // The server echoes everything back until the client ends.
  auto echo = std::async(std::launch::async, [&]() -> Error {
    auto a = tln->Accept();
    if (!a) return a.error();
    Conn& s = **a;
    if (s.NetConn() == nullptr || s.NetConn()->NetConn() != nullptr)
      return errors::New("bad NetConn chain");
    std::vector<std::byte> buf(8192);
    for (;;) {
      auto r = s.Read(buf);
      if (!r) return r.error();
      if (auto w = s.Write(std::span(buf.data(), *r)); !w) return w.error();
    }
  });
  auto d = Dial(Background(), "tcp", tln->Addr().String());
  ASSERT_TRUE(d);
  auto c = TLSClient(std::move(*d), ClientConfig("a.test"));

  // 4 MiB each way, written and read at the same time on one connection.
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  auto writer = std::async(std::launch::async, [&] { return WriteString(*c, data); });
  std::string got = ReadN(*c, data.size());
  auto w = writer.get();
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE(got == data);

  // A read blocked with nothing to come is ended by Close from another
  // thread; the peer then sees a clean end (close_notify).
  testing::BlockingCall<Result<size_t>> blocked([&] {
    std::byte b[1];
    return c->Read(b);
  });
  ASSERT_TRUE(blocked.WaitBlocked());
  ASSERT_TRUE(c->Close());
  ASSERT_EQ(blocked.Result().wait_for(5s), std::future_status::ready);
  auto r = blocked.Result().get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrClosed)) << r.error().Message();
  ASSERT_EQ(echo.wait_for(5s), std::future_status::ready);
  Error end = echo.get();
  EXPECT_TRUE(end == ErrEOF) << end.Message();
  EXPECT_TRUE(c->Close());  // idempotent
  auto after = WriteString(*c, "x");
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), ErrClosed));
}

TEST(TLS, ReadTimeoutLeavesConnectionUsable) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->Certificates = {Pair(CertA())};
  Handshaken h = HandshakeOverTCP(cfg, ClientConfig("a.test"));
  ASSERT_TRUE(h.server && h.client);
  ASSERT_TRUE(h.c->SetReadDeadline(Clock::now() + 100ms));
  std::byte b[16];
  auto r = h.c->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_TRUE(errors::Is(r.error(), ErrDeadlineExceeded));
  ASSERT_TRUE(h.c->SetReadDeadline(TimePoint{}));
  ASSERT_TRUE(WriteString(*h.s, "after the time-out"));
  EXPECT_EQ(ReadN(*h.c, 18), "after the time-out");
  // A peer that closes without close_notify between records reads as EOF.
  ASSERT_TRUE(h.s->NetConn()->Close());
  auto eof = h.c->Read(b);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error() == ErrEOF) << eof.error().Message();
}

TEST(TLS, ConfigurationErrors) {
  auto bad = X509KeyPair(CertA().certPEM, CertB().keyPEM);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tls: private key does not match public key");
  auto none = X509KeyPair("not pem", CertA().keyPEM);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "tls: failed to find any PEM data in certificate input");

  auto server = std::make_shared<TLSConfig>();
  server->Certificates = {Pair(CertA())};
  server->CipherSuitesTLS13 = {0x1301};
  server->CipherSuites = {0x1301};  // a TLS 1.3 suite in the TLS 1.2 list
  Handshaken h = HandshakeOverTCP(server, ClientConfig("a.test"));
  ASSERT_FALSE(h.server);
  EXPECT_EQ(h.server.error().Message(), "tls: unsupported cipher suite 0x1301 for TLS 1.2");

  // Pinning suites and versions takes effect.
  auto pinned = std::make_shared<TLSConfig>();
  pinned->Certificates = {Pair(CertA())};
  pinned->MaxVersion = VersionTLS12;
  pinned->CipherSuites = {0xC02B};  // ECDHE-ECDSA-AES128-GCM-SHA256
  Handshaken p = HandshakeOverTCP(pinned, ClientConfig("a.test"));
  ASSERT_TRUE(p.server) << p.server.error().Message();
  EXPECT_EQ(p.c->ConnectionState().Version, VersionTLS12);
  EXPECT_EQ(CipherSuiteName(p.c->ConnectionState().CipherSuite),
            "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(TLSVersionName(p.s->ConnectionState().Version), "TLS 1.2");
}

}  // namespace
}  // namespace platform
