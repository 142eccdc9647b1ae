// The ICAP client against c-icap from Debian, plain and over TLS: the EICAR
// test file is rejected with a threat name (virus_scan over clamd with an
// EICAR-only database), clean contents pass, the preview, ieof and
// 100-continue paths run, "Connection: close" and ISTag changes are
// followed, and the pool waits, gives ErrBusy and retries once when c-icap
// is stopped between scans.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "kitbag/icapcli/icapcli.h"
#include "platform/ascii.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_cert.h"
#include "tests/icapcli/c_icap_peer.h"

namespace {

using kitbag::icapcli::Client;
using kitbag::icapcli::Config;
using kitbag::icapcli::ReadCloser;
using kitbag::icapcli::Request;
using platform::Background;
using platform::errors::Is;
namespace icap = kitbag::icapcli;

// Every connection the client makes, with the bytes it wrote and read.
struct Wire {
  struct Log {
    std::mutex mu;
    std::string out, in;
  };
  class Conn final : public platform::ConnWrapper {
   public:
    Conn(std::unique_ptr<platform::Conn> inner, std::shared_ptr<Log> log)
        : ConnWrapper(std::move(inner)), log_(std::move(log)) {}
    platform::Result<size_t> Read(std::span<std::byte> b) override {
      auto n = inner_->Read(b);
      if (n) Keep(log_->in, b.first(*n));
      return n;
    }
    platform::Result<size_t> Write(std::span<const std::byte> b) override {
      Keep(log_->out, b);
      return inner_->Write(b);
    }

   private:
    void Keep(std::string& to, std::span<const std::byte> b) {
      std::lock_guard lock(log_->mu);
      if (to.size() < (1 << 20))  // heads and previews; not whole bodies
        to.append(reinterpret_cast<const char*>(b.data()), std::min<size_t>(b.size(), 4096));
    }
    std::shared_ptr<Log> log_;
  };

  std::mutex mu;
  std::vector<std::shared_ptr<Log>> conns;

  icap::DialFunc Dial() {
    return [this](const platform::Ctx& ctx, const std::string& net,
                  const std::string& addr) -> platform::Result<std::unique_ptr<platform::Conn>> {
      auto c = platform::Dial(ctx, net, addr);
      if (!c) return c;
      auto log = std::make_shared<Log>();
      std::lock_guard lock(mu);
      conns.push_back(log);
      return std::unique_ptr<platform::Conn>(new Conn(std::move(*c), log));
    };
  }
  size_t Dials() {
    std::lock_guard lock(mu);
    return conns.size();
  }
  std::string AllOut() { return All(&Log::out); }
  std::string AllIn() { return All(&Log::in); }
  size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

 private:
  std::string All(std::string Log::*part) {
    std::lock_guard lock(mu);
    std::string s;
    for (auto& c : conns) {
      std::lock_guard l(c->mu);
      s += (*c).*part;
    }
    return s;
  }
};

// A content that hands out `ready` bytes, then waits for Release before the
// rest; counts how often it was opened.
struct HeldContent {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> let{false};
  std::atomic<int> opens{0};
  void Release() {
    if (!let.exchange(true)) release.set_value();
  }

  class Reader final : public ReadCloser {
   public:
    Reader(HeldContent& h) : h_(h) {}
    platform::Result<size_t> Read(std::span<std::byte> buf) override {
      if (pos_ == 2) return platform::Fail(platform::ErrEOF);
      if (pos_ == 1) h_.released.wait();
      ++pos_;
      size_t n = std::min<size_t>(buf.size(), 1000);
      std::fill_n(buf.begin(), n, std::byte{'h'});
      return n;
    }
    platform::Status Close() override { return platform::Ok(); }

   private:
    HeldContent& h_;
    int pos_ = 0;
  };
  Request Make() {
    Request r;
    r.Name = "held.txt";
    r.Size = 2000;
    r.Open = [this](const platform::Ctx&) -> platform::Result<std::unique_ptr<ReadCloser>> {
      ++opens;
      return std::unique_ptr<ReadCloser>(new Reader(*this));
    };
    return r;
  }
};

Request Opened(std::string name, std::string data, std::atomic<int>* opens) {
  Request r = icap::BytesRequest(std::move(name), data);
  auto open = r.Open;
  r.Open = [open, opens](const platform::Ctx& ctx) {
    ++*opens;
    return open(ctx);
  };
  return r;
}

std::string Clean(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 13) % 26);
  return s;
}

class CIcap : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (kxtest::CIcapBinary().empty())
      GTEST_SKIP() << "c-icap (Debian package c-icap) not installed";
    auto cert = platform::testing::MakeTestCert("127.0.0.1", {"IP:127.0.0.1"});
    settings_.certPath = dir_.Write("cert.pem", cert.certPEM);
    settings_.keyPath = dir_.Write("key.pem", cert.keyPEM);
    auto roots = std::make_shared<platform::CertPool>();
    ASSERT_TRUE(roots->AppendCertsFromPEM(cert.certPEM));
    tls_ = std::make_shared<platform::TLSConfig>();
    tls_->RootCAs = roots;
  }
  bool TLS() const { return GetParam(); }

  void StartPeer(bool clamd = false) {
    if (clamd) {
      if (kxtest::ClamdBinary().empty()) GTEST_SKIP() << "clamd (clamav-daemon) not installed";
      auto st = peer_.StartClamd();
      ASSERT_TRUE(st.has_value()) << st.error().Message();
    }
    auto st = peer_.Start(settings_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  std::unique_ptr<Client> NewClient(const std::string& service, Config cfg = {}) {
    cfg.URL = peer_.URL(service, TLS());
    cfg.TLSConfig = tls_;
    if (!cfg.Dial) cfg.Dial = wire_.Dial();
    auto c = Client::New(cfg);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }

  platform::testing::TempDir dir_{"icap-e2e"};
  kxtest::CIcapPeer peer_{dir_.path()};
  kxtest::CIcapPeer::Settings settings_;
  std::shared_ptr<platform::TLSConfig> tls_;
  Wire wire_;
};

TEST_P(CIcap, EicarIsRejectedWithAThreatName) {
  StartPeer(true);
  auto client = NewClient("avscan");
  auto r = client->Scan(Background(), icap::BytesRequest("eicar.com", icap::AntivirusTestFile()));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Verdict, icap::VerdictRejected);
  EXPECT_NE(r->Threat.find("Eicar-Test-Signature"), std::string::npos) << r->Threat;
  EXPECT_EQ(r->Reason, "header X-Infection-Found");
  EXPECT_EQ(r->Sent, 68);
  EXPECT_FALSE(r->OnPreview);  // 68 bytes fit the preview: sent whole, marked ieof
  if (!TLS()) {
    EXPECT_NE(wire_.AllOut().find("\r\n0; ieof\r\n\r\n"), std::string::npos);
  }

  // A clean content passes the same service.
  auto clean = client->Scan(Background(), icap::BytesRequest("notes.txt", Clean(5000)));
  ASSERT_TRUE(clean.has_value()) << clean.error().Message();
  EXPECT_EQ(clean->Verdict, icap::VerdictClean) << clean->Reason;
}

// The wire checks read the plain connection; over TLS the results tell.
TEST_P(CIcap, CleanContentPassesOnEveryPath) {
  StartPeer(true);
  struct Case {
    const char* name;
    std::string service;
    size_t size;
    bool disablePreview;
    bool wantIeof, wantContinue;
  } cases[] = {
      // c-icap's echo decides on the preview; virus_scan asks for the rest.
      {"whole in the preview", "echo", 100, false, true, false},
      {"decided on the preview", "echo", 3 << 20, false, false, false},
      {"preview, 100 Continue, streamed rest", "avscan", 3 << 20, false, false, true},
      {"no preview", "echo", 200000, true, false, false},
  };
  for (const auto& c : cases) {
    Wire wire;
    auto client = NewClient(c.service, {.DisablePreview = c.disablePreview, .Dial = wire.Dial()});
    std::string content = Clean(c.size);
    auto r = client->Scan(Background(), icap::BytesRequest("clean.bin", content));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Verdict, icap::VerdictClean) << c.name;
    EXPECT_TRUE(r->Reason == "204" || r->Reason == "echo") << c.name << ": " << r->Reason;
    bool onPreview = !c.disablePreview && !c.wantIeof && !c.wantContinue;
    EXPECT_EQ(r->OnPreview, onPreview) << c.name;
    EXPECT_EQ(r->Sent, onPreview ? 1024 : static_cast<int64_t>(c.size)) << c.name;
    EXPECT_FALSE(r->Early) << c.name;
    if (TLS()) continue;
    std::string out = wire.AllOut(), in = wire.AllIn();
    EXPECT_EQ(out.find("Preview: ") != std::string::npos, !c.disablePreview) << c.name;
    EXPECT_EQ(out.find("0; ieof\r\n") != std::string::npos, c.wantIeof) << c.name;
    EXPECT_EQ(in.find("ICAP/1.0 100 Continue") != std::string::npos, c.wantContinue) << c.name;
  }
}

TEST_P(CIcap, ConnectionCloseIsFollowed) {
  settings_.maxKeepAliveRequests = 2;
  StartPeer();
  auto client = NewClient("echo");
  int closes = 0;
  for (int i = 0; i < 4; ++i) {
    auto r = client->Scan(Background(), icap::BytesRequest("a.txt", Clean(100)));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    bool close = platform::EqualFoldASCII(r->Header.Get("Connection"), "close");
    closes += close;
    EXPECT_EQ(client->Stats().Idle, close ? 0 : 1) << "scan " << i;
  }
  EXPECT_GT(closes, 0);
  // One connection at first, one more after each answer that closed one.
  EXPECT_EQ(wire_.Dials(), static_cast<size_t>(1 + closes));
}

TEST_P(CIcap, ISTagChangeAndRestartBetweenScans) {
  StartPeer(true);  // "svc" is the echo service
  auto client = NewClient("svc");
  std::atomic<int> opens{0};
  auto first = client->Scan(Background(), Opened("a.txt", Clean(100), &opens));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto before = client->Options(Background());
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(client->Stats().Idle, 1);

  // Restart c-icap with "svc" standing for virus_scan: another ISTag.
  peer_.Stop();
  settings_.svcTarget = "avscan";
  StartPeer();
  opens = 0;
  auto second = client->Scan(Background(), Opened("b.txt", Clean(100), &opens));
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(opens.load(), 2);  // the dead reused connection, then a fresh one
  EXPECT_NE(second->ISTag, (*before)->ISTag);

  auto after = client->Options(Background());
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *before);  // asked again
  EXPECT_EQ((*after)->ISTag, second->ISTag);
  if (!TLS()) {
    EXPECT_EQ(wire_.Count(wire_.AllOut(), "OPTIONS "), 2u);
  }
}

TEST_P(CIcap, PoolWaitsGivesBusyAndStoppedServerIsUnreachable) {
  StartPeer();
  auto client = NewClient("echo", {.MaxConns = 1, .DisablePreview = true});
  ASSERT_TRUE(client->Options(Background()).has_value());  // cached: scans go straight to the pool
  HeldContent held;
  std::future<platform::Result<icap::Result>> a, c;
  // Declared after the futures: on a failed assertion the content is let go
  // before they are waited for.
  std::unique_ptr<void, std::function<void(void*)>> letGo(&held, [&](void*) { held.Release(); });
  a = std::async(std::launch::async, [&] { return client->Scan(Background(), held.Make()); });
  while (client->Stats().InUse != 1) std::this_thread::yield();

  auto [ctx, cancel] = platform::WithTimeout(Background(), std::chrono::milliseconds(200));
  auto busy = client->Scan(ctx, icap::BytesRequest("b.txt", Clean(10)));
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(Is(busy.error(), icap::ErrBusy)) << busy.error().Message();
  EXPECT_TRUE(Is(busy.error(), platform::ErrDeadlineExceeded));

  c = std::async(std::launch::async, [&] {
    return client->Scan(Background(), icap::BytesRequest("c.txt", Clean(10)));
  });
  while (client->Stats().Waiting != 1) std::this_thread::yield();
  held.Release();
  auto ra = a.get();
  ASSERT_TRUE(ra.has_value()) << ra.error().Message();
  auto rc = c.get();
  ASSERT_TRUE(rc.has_value()) << rc.error().Message();
  EXPECT_EQ(wire_.Dials(), 1u);  // the waiter took over the returned connection

  // c-icap stopped by its pid: the idle connection is dead, the retry
  // cannot connect.
  peer_.Stop();
  std::atomic<int> opens{0};
  auto gone = client->Scan(Background(), Opened("d.txt", Clean(10), &opens));
  ASSERT_FALSE(gone.has_value());
  const auto* te = gone.error().As<icap::TransportError>();
  ASSERT_NE(te, nullptr) << gone.error().Message();
  EXPECT_EQ(te->Phase, icap::PhaseConnecting);
  EXPECT_TRUE(te->Unreachable());
  EXPECT_EQ(opens.load(), 1);
  EXPECT_EQ(client->Stats(), (icap::PoolStats{0, 0, 0, 1}));
}

INSTANTIATE_TEST_SUITE_P(Transport, CIcap, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

}  // namespace
