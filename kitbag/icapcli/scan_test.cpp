// Scans and OPTIONS against a scripted ICAP server: the bytes sent, the
// preview paths, early answers, echoes, retries, the options cache and
// cancellation.
#include <gtest/gtest.h>

#include <future>

#include "kitbag/icapcli/icap_test_server.h"
#include "kitbag/icapcli/icapcli.h"
#include "platform/testing/test_cert.h"

namespace kitbag::icapcli {

struct ClientTestAccess {
  static void SetClock(Client& c, std::function<platform::TimePoint()> now) {
    c.now_ = std::move(now);
  }
};

namespace {

using platform::Background;
using platform::Error;
using platform::errors::Is;
using testing::Chunks;
using testing::OptionsAnswer;
using testing::Req;
using testing::ServerConn;
using testing::TestServer;

const std::string k204 =
    "ICAP/1.0 204 No Content\r\nISTag: \"t1\"\r\nEncapsulated: null-body=0\r\n\r\n";

// A content of size bytes (byte i is i * 7 mod 251) read in pieces of at
// most 65536 bytes; counts how often it was opened.
struct Pattern {
  static char At(int64_t i) { return static_cast<char>((i * 7) % 251); }
  static std::string Text(int64_t size) {
    std::string s(static_cast<size_t>(size), '\0');
    for (int64_t i = 0; i < size; ++i) s[static_cast<size_t>(i)] = At(i);
    return s;
  }
  class Reader final : public ReadCloser {
   public:
    explicit Reader(int64_t size) : size_(size) {}
    platform::Result<size_t> Read(std::span<std::byte> buf) override {
      if (pos_ == size_) return platform::Fail(platform::ErrEOF);
      size_t n = static_cast<size_t>(
          std::min<int64_t>({size_ - pos_, 65536, static_cast<int64_t>(buf.size())}));
      for (size_t i = 0; i < n; ++i)
        buf[i] = static_cast<std::byte>(At(pos_ + static_cast<int64_t>(i)));
      pos_ += static_cast<int64_t>(n);
      return n;
    }
    platform::Status Close() override { return platform::Ok(); }

   private:
    int64_t size_, pos_ = 0;
  };
  static Request Make(int64_t size, std::atomic<int>* opens = nullptr) {
    Request r;
    r.Name = "data.bin";
    r.Size = size;
    r.Open = [size, opens](const platform::Ctx&) -> platform::Result<std::unique_ptr<ReadCloser>> {
      if (opens) ++*opens;
      return std::unique_ptr<ReadCloser>(new Reader(size));
    };
    return r;
  }
};

// Answers OPTIONS with `options` and passes scan requests to onScan, which
// returns false to end the connection.
TestServer::Handler Serve(std::string options,
                          std::function<bool(ServerConn&, const Req&, int)> onScan,
                          std::atomic<int>* optionsAsked = nullptr) {
  return [options, onScan, optionsAsked](ServerConn& sc, int index) {
    while (auto req = sc.Next()) {
      if (req->Method() == "OPTIONS") {
        if (optionsAsked) ++*optionsAsked;
        if (!sc.Send(options)) return;
        continue;
      }
      if (!onScan(sc, *req, index)) return;
    }
  };
}

// Reads the preview, asks for the rest with 100 when it was not the whole
// content, reads it, answers 204. Records what came.
struct Recorded {
  std::mutex mu;
  std::vector<Req> reqs;
  std::vector<Chunks> previews, rests;
};
bool Answer204AfterAll(ServerConn& sc, const Req& r, Recorded& rec) {
  auto first = sc.Body();
  if (!first) return false;
  std::optional<Chunks> rest;
  if (r.header.Has("Preview") && !first->Ieof()) {
    if (!sc.Send("ICAP/1.0 100 Continue\r\n\r\n")) return false;
    rest = sc.Body();
    if (!rest) return false;
  }
  {
    std::lock_guard lock(rec.mu);
    rec.reqs.push_back(r);
    rec.previews.push_back(*first);
    if (rest) rec.rests.push_back(*rest);
  }
  return sc.Send(k204);
}

std::unique_ptr<Client> NewClient(const TestServer& s, Config cfg = {}) {
  if (cfg.URL.empty()) cfg.URL = s.URL();
  auto c = Client::New(std::move(cfg));
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return std::move(*c);
}

TEST(IcapScan, SendsTheRequestHead) {
  Recorded rec;
  TestServer s(Serve(OptionsAnswer(), [&](ServerConn& sc, const Req& r, int) {
    return Answer204AfterAll(sc, r, rec);
  }));
  struct Case {
    std::string method;
    Request req;
    std::string want;
  };
  Request full = BytesRequest("\\dir\\my file+ü.txt", "hello");
  full.Host = " files.example ";
  full.ClientIP = "192.0.2.7";
  full.User = "alice";
  full.Header.Add("X-Site", "one\ntwo");
  full.Header.Add("connection", "keep-alive");
  full.Header.Add("User-Agent", "other");
  full.Header.Add("Bad Name", "x");
  Request unknown = BytesRequest("", "");
  unknown.Size = -1;
  const std::string uri = s.URL();
  const std::string host = s.Addr();
  const std::string get = "GET /dir/my%20file+%C3%BC.txt HTTP/1.1\r\nHost: files.example\r\n\r\n";
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n\r\n";
  const std::string put =
      "PUT /file HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n\r\n";
  std::vector<Case> cases = {
      {"RESPMOD", full,
       "RESPMOD " + uri + " ICAP/1.0\r\nHost: " + host +
           "\r\nUser-Agent: icapcli\r\nAllow: 204\r\n"
           "X-Client-IP: 192.0.2.7\r\nX-Authenticated-User: TG9jYWw6Ly9hbGljZQ==\r\n"
           "X-Site: onetwo\r\nEncapsulated: req-hdr=0, res-hdr=" +
           std::to_string(get.size()) + ", res-body=" + std::to_string(get.size() + ok.size()) +
           "\r\n\r\n" + get + ok},
      {"REQMOD", unknown,
       "REQMOD " + uri + " ICAP/1.0\r\nHost: " + host +
           "\r\nUser-Agent: icapcli\r\nAllow: 204\r\nEncapsulated: req-hdr=0, req-body=" +
           std::to_string(put.size()) + "\r\n\r\n" + put},
  };
  for (auto& c : cases) {
    auto client = NewClient(s, {.Method = c.method, .DisablePreview = true});
    auto r = client->Scan(Background(), c.req);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.reqs.back().head + rec.reqs.back().encap, c.want);
  }
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.previews[0].data, "hello");
}

TEST(IcapScan, PreviewSizesAndEndings) {
  struct Case {
    const char* name;
    std::string preview;  // the service's "Preview"; empty: none offered
    int64_t maxPreview;
    bool disable;
    int64_t size;
    std::string wantHeader;  // the "Preview" sent; empty: none
    std::vector<size_t> firstChunks;
    std::string firstLast;
    std::optional<std::vector<size_t>> restChunks;  // after 100 Continue
  } cases[] = {
      {"small content, whole in the preview", "1024", 0, false, 100, "1024", {100}, "0; ieof", {}},
      {"service preview above our maximum", "1024", 512, false, 100, "512", {100}, "0; ieof", {}},
      {"content exactly the preview", "1024", 0, false, 1024, "1024", {1024}, "0; ieof", {}},
      {"one byte more than the preview",
       "1024",
       0,
       false,
       1025,
       "1024",
       {1024},
       "0",
       std::vector<size_t>{1}},
      {"zero preview, empty content", "0", 0, false, 0, "0", {}, "0; ieof", {}},
      {"zero preview, some content", "0", 0, false, 10, "0", {}, "0", std::vector<size_t>{1, 9}},
      {"no preview offered", "", 0, false, 70000, "", {65536, 4464}, "0", {}},
      {"preview disabled", "1024", 0, true, 10, "", {10}, "0", {}},
  };
  for (const auto& c : cases) {
    Recorded rec;
    std::string options =
        "Methods: RESPMOD\r\n" + (c.preview.empty() ? "" : "Preview: " + c.preview + "\r\n");
    TestServer s(Serve(OptionsAnswer(options), [&](ServerConn& sc, const Req& r, int) {
      return Answer204AfterAll(sc, r, rec);
    }));
    auto client = NewClient(s, {.DisablePreview = c.disable, .MaxPreview = c.maxPreview});
    auto r = client->Scan(Background(), Pattern::Make(c.size));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Verdict, VerdictClean) << c.name;
    EXPECT_EQ(r->Reason, "204") << c.name;
    EXPECT_EQ(r->Sent, c.size) << c.name;
    EXPECT_FALSE(r->OnPreview || r->Early) << c.name;
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.reqs.size(), 1u) << c.name;
    EXPECT_EQ(rec.reqs[0].header.Get("Preview"), c.wantHeader) << c.name;
    EXPECT_EQ(rec.previews[0].sizes, c.firstChunks) << c.name;
    EXPECT_EQ(rec.previews[0].last, c.firstLast) << c.name;
    std::string all = rec.previews[0].data;
    if (c.restChunks) {
      ASSERT_EQ(rec.rests.size(), 1u) << c.name;
      EXPECT_EQ(rec.rests[0].sizes, *c.restChunks) << c.name;
      EXPECT_EQ(rec.rests[0].last, "0") << c.name;
      all += rec.rests[0].data;
    } else {
      EXPECT_TRUE(rec.rests.empty()) << c.name;
    }
    EXPECT_EQ(all, Pattern::Text(c.size)) << c.name;
  }
}

TEST(IcapScan, DecisionOnThePreview) {
  TestServer s(Serve(OptionsAnswer("Preview: 1024\r\n"),
                     [](ServerConn& sc, const Req&, int) { return sc.Body() && sc.Send(k204); }));
  auto client = NewClient(s);
  auto r = client->Scan(Background(), Pattern::Make(5000));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Verdict, VerdictClean);
  EXPECT_EQ(r->Reason, "204");
  EXPECT_TRUE(r->OnPreview);
  EXPECT_EQ(r->Sent, 1024);
  EXPECT_EQ(r->ISTag, "t1");
  EXPECT_EQ(client->Stats().Idle, 1);  // kept for the next scan
}

TEST(IcapScan, EarlyAnswerStopsSending) {
  struct Case {
    std::string answer;
    Verdict verdict;
    std::string reason, threat;
  } cases[] = {
      {k204, VerdictClean, "204", ""},
      {"ICAP/1.0 200 OK\r\nX-Virus-ID: Test.Virus\r\nEncapsulated: null-body=0\r\n\r\n",
       VerdictRejected, "header X-Virus-ID", "Test.Virus"},
  };
  const int64_t size = 64 << 20;
  for (const auto& c : cases) {
    // Answers after the first chunk, then reads on until the client closes.
    TestServer s(Serve(OptionsAnswer(), [&](ServerConn& sc, const Req&, int) {
      if (!sc.Send(c.answer)) return false;  // as soon as the request head is in
      sc.Drain();
      return false;
    }));
    auto client = NewClient(s);
    auto r = client->Scan(Background(), Pattern::Make(size));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Verdict, c.verdict);
    EXPECT_EQ(r->Reason, c.reason);
    EXPECT_EQ(r->Threat, c.threat);
    EXPECT_TRUE(r->Early);
    EXPECT_LT(r->Sent, size);
    EXPECT_EQ(client->Stats().Idle, 0);  // a connection with content left unsent is closed
  }
}

TEST(IcapScan, EchoOfTheWholeContentIsClean) {
  const int64_t size = 3 << 20;  // beyond the 1 MiB cap of foreign bodies
  const std::string http = "HTTP/1.1 200 OK\r\n\r\n";
  TestServer s(Serve(OptionsAnswer(), [&](ServerConn& sc, const Req&, int) {
    // Sends the content back while it arrives.
    if (!sc.Send("ICAP/1.0 200 OK\r\nISTag: \"t1\"\r\nEncapsulated: res-hdr=0, res-body=" +
                 std::to_string(http.size()) + "\r\n\r\n" + http))
      return false;
    auto body = sc.Body();
    if (!body) return false;
    std::string stream;
    for (size_t off = 0; off < body->data.size(); off += 100000) {
      std::string piece = body->data.substr(off, 100000);
      char line[32];
      snprintf(line, sizeof line, "%zx\r\n", piece.size());
      stream += line + piece + "\r\n";
    }
    return sc.Send(stream + "0\r\n\r\n");
  }));
  auto client = NewClient(s);
  auto r = client->Scan(Background(), Pattern::Make(size));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Verdict, VerdictClean);
  EXPECT_EQ(r->Reason, "echo");
  EXPECT_EQ(r->HTTPStatus, 200);
  EXPECT_EQ(r->Sent, size);
  EXPECT_FALSE(r->Early);
  EXPECT_EQ(client->Stats().Idle, 1);
}

TEST(IcapScan, StatusWithoutVerdictIsNotRetried) {
  std::atomic<int> opens{0};
  TestServer s(Serve(OptionsAnswer(), [](ServerConn& sc, const Req&, int) {
    return sc.Body() && sc.Send(
                            "ICAP/1.0 500 Server Error\r\nX-Error-Code: E7\r\nEncapsulated: "
                            "null-body=0\r\n\r\n");
  }));
  auto client = NewClient(s);
  auto r = client->Scan(Background(), Pattern::Make(10, &opens));
  ASSERT_FALSE(r.has_value());
  const auto* se = r.error().As<StatusError>();
  ASSERT_NE(se, nullptr) << r.error().Message();
  EXPECT_EQ(se->ErrorCode, "E7");
  EXPECT_EQ(r.error().Message(), "icap: scanner answered 500 Server Error (error code E7)");
  EXPECT_EQ(opens.load(), 1);
  EXPECT_EQ(client->Stats().Idle, 1);  // the answer allowed reuse
}

TEST(IcapScan, DeadReusedConnectionIsRetriedOnce) {
  // Connection 0 answers OPTIONS and closes; later ones serve scans.
  std::atomic<int> opens{0};
  Recorded rec;
  TestServer s([&](ServerConn& sc, int index) {
    auto req = sc.Next();
    if (!req) return;
    if (index == 0) {
      (void)sc.Send(OptionsAnswer());
      return;
    }
    Answer204AfterAll(sc, *req, rec);
  });
  auto client = NewClient(s, {.DisablePreview = true});
  ASSERT_TRUE(client->Options(Background()).has_value());
  ASSERT_EQ(client->Stats().Idle, 1);
  auto r = client->Scan(Background(), Pattern::Make(100, &opens));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(opens.load(), 2);
  EXPECT_EQ(s.Accepted(), 2);
}

TEST(IcapScan, FailuresThatAreNotRetried) {
  // A fresh connection that dies before answering, and a reused one whose
  // answer times out: one attempt each.
  struct Case {
    const char* name;
    bool optionsClose;  // the OPTIONS answer says "Connection: close"
    std::chrono::milliseconds verdict;
    bool timeout;
  } cases[] = {
      {"fresh connection closed", true, std::chrono::milliseconds(0), false},
      {"reused connection timed out", false, std::chrono::milliseconds(150), true},
  };
  for (const auto& c : cases) {
    std::atomic<int> opens{0};
    std::string options = OptionsAnswer(c.optionsClose ? "Connection: close\r\n" : "");
    TestServer s(Serve(options, [&](ServerConn& sc, const Req&, int) {
      if (c.timeout) sc.Drain();  // reads, never answers
      return false;
    }));
    auto client = NewClient(s, {.VerdictTimeout = c.verdict, .DisablePreview = true});
    auto r = client->Scan(Background(), Pattern::Make(100, &opens));
    ASSERT_FALSE(r.has_value()) << c.name;
    const auto* te = r.error().As<TransportError>();
    ASSERT_NE(te, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_EQ(te->Phase, PhaseWaiting) << c.name;
    EXPECT_FALSE(te->ResponseStarted) << c.name;
    EXPECT_EQ(te->BodySent, 100) << c.name;
    EXPECT_EQ(r.error().Timeout(), c.timeout) << c.name;
    EXPECT_EQ(opens.load(), 1) << c.name;
    s.Stop();
  }
}

TEST(IcapScan, OpenFailureKeepsTheConnection) {
  TestServer s(Serve(OptionsAnswer(), [](ServerConn&, const Req&, int) { return false; }));
  auto client = NewClient(s);
  Request req;
  req.Name = "x";
  req.Open = [](const platform::Ctx&) -> platform::Result<std::unique_ptr<ReadCloser>> {
    return platform::Fail(platform::errors::New("no such file"));
  };
  auto r = client->Scan(Background(), req);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().As<SourceError>(), nullptr);
  EXPECT_EQ(r.error().Message(), "icap: reading the content failed: no such file");
  EXPECT_EQ(client->Stats(), (PoolStats{0, 1, 0, 8}));

  auto none = client->Scan(Background(), Request{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "icap: a request needs content to scan");
}

TEST(IcapScan, CancellationInterruptsTheScan) {
  std::promise<void> arrived;
  TestServer s(Serve(OptionsAnswer(), [&](ServerConn& sc, const Req&, int) {
    arrived.set_value();
    sc.Drain();  // never answers
    return false;
  }));
  auto client = NewClient(s, {.DisablePreview = true});
  ASSERT_TRUE(client->Options(Background()).has_value());
  auto [ctx, cancel] = platform::WithCancelCause(Background());
  Error cause = platform::errors::New("user gave up");
  auto scan =
      std::async(std::launch::async, [&, c = ctx] { return client->Scan(c, Pattern::Make(10)); });
  arrived.get_future().wait();
  cancel(cause);
  auto r = scan.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "icap: the scan was interrupted: user gave up");
  EXPECT_TRUE(Is(r.error(), cause));
  EXPECT_EQ(client->Stats().Idle, 0);
}

TEST(IcapScan, ISTagChangeDropsTheCachedOptions) {
  std::atomic<int> asked{0};
  TestServer s(Serve(
      OptionsAnswer("", "t1"),
      [](ServerConn& sc, const Req&, int) {
        return sc.Body() &&
               sc.Send(
                   "ICAP/1.0 204 No Content\r\nISTag: \"t2\"\r\nEncapsulated: null-body=0\r\n\r\n");
      },
      &asked));
  auto client = NewClient(s);
  auto r = client->Scan(Background(), Pattern::Make(10));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ISTag, "t2");
  EXPECT_EQ(asked.load(), 1);
  ASSERT_TRUE(client->Scan(Background(), Pattern::Make(10)).has_value());
  EXPECT_EQ(asked.load(), 2);  // asked again after the change
}

TEST(IcapScan, ConcurrentOptionsAskOnce) {
  std::atomic<int> asked{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first;
  TestServer s([&](ServerConn& sc, int) {
    while (auto req = sc.Next()) {
      if (++asked == 1) first.set_value();
      released.wait();
      if (!sc.Send(OptionsAnswer())) return;
    }
  });
  auto client = NewClient(s);
  auto a = std::async(std::launch::async, [&] { return client->Options(Background()); });
  first.get_future().wait();
  auto b = std::async(std::launch::async, [&] { return client->Options(Background()); });
  // b had time to ask a second time if it were going to.
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(a.get().has_value());
  auto rb = b.get();
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ((*rb)->ISTag, "t1");
}

TEST(IcapScan, StaleOptionsSurviveAFailedRefresh) {
  std::atomic<int> asked{0};
  TestServer s([&](ServerConn& sc, int index) {
    auto req = sc.Next();
    ++asked;
    if (index == 0 && req) (void)sc.Send(OptionsAnswer("Options-TTL: 5\r\nConnection: close\r\n"));
    // later connections close without answering
  });
  auto client = NewClient(s);
  platform::TimePoint now = platform::Clock::now();
  ClientTestAccess::SetClock(*client, [&] { return now; });
  auto first = client->Options(Background());
  ASSERT_TRUE(first.has_value());
  now += std::chrono::seconds(9);
  EXPECT_EQ(*client->Options(Background()), *first);  // fresh: not asked
  EXPECT_EQ(asked.load(), 1);
  now += std::chrono::seconds(2);
  auto stale = client->Options(Background());
  ASSERT_TRUE(stale.has_value()) << stale.error().Message();
  EXPECT_EQ(*stale, *first);
  EXPECT_EQ(asked.load(), 2);

  client->InvalidateOptions();
  auto none = client->Options(Background());
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().As<TransportError>(), nullptr);
}

TEST(IcapScan, ServiceLimitsAndMethods) {
  struct Case {
    std::string options;
    int64_t limit;
    bool refused;
  } cases[] = {
      {"Max-Connections: 3\r\nMethods: RESPMOD\r\n", 3, false},
      {"Max-Connections: 20\r\n", 8, false},
      {"Methods: REQMOD, OPTIONS\r\n", 8, true},
  };
  for (const auto& c : cases) {
    TestServer s(Serve(OptionsAnswer(c.options),
                       [](ServerConn& sc, const Req&, int) { return sc.Body() && sc.Send(k204); }));
    auto client = NewClient(s);
    auto r = client->Scan(Background(), Pattern::Make(10));
    EXPECT_EQ(client->Stats().Limit, c.limit);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(),
                "icap: the service does not offer RESPMOD (it offers REQMOD, OPTIONS)");
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

TEST(IcapScan, ConnectionCloseAnswerIsNotKept) {
  TestServer s(Serve(OptionsAnswer(), [](ServerConn& sc, const Req&, int) {
    return sc.Body() &&
           sc.Send(
               "ICAP/1.0 204 No Content\r\nConnection: close\r\nEncapsulated: null-body=0\r\n\r\n");
  }));
  auto client = NewClient(s);
  ASSERT_TRUE(client->Scan(Background(), Pattern::Make(10)).has_value());
  EXPECT_EQ(client->Stats().Idle, 0);
  ASSERT_TRUE(client->Scan(Background(), Pattern::Make(10)).has_value());
  EXPECT_EQ(s.Accepted(), 2);
}

TEST(IcapScan, ClosedClientRefusesScans) {
  TestServer s(Serve(OptionsAnswer(), [](ServerConn&, const Req&, int) { return false; }));
  auto client = NewClient(s);
  client->Close();
  auto r = client->Scan(Background(), Pattern::Make(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrClosed);
}

TEST(IcapScan, TLSWithTheURLHostAsServerName) {
  auto cert = platform::testing::MakeTestCert("localhost", {"DNS:localhost"});
  auto pair = platform::X509KeyPair(cert.certPEM, cert.keyPEM);
  ASSERT_TRUE(pair.has_value());
  auto serverConf = std::make_shared<platform::TLSConfig>();
  serverConf->Certificates.push_back(*pair);
  TestServer s(Serve(OptionsAnswer(),
                     [](ServerConn& sc, const Req&, int) { return sc.Body() && sc.Send(k204); }),
               serverConf);
  auto roots = std::make_shared<platform::CertPool>();
  ASSERT_TRUE(roots->AppendCertsFromPEM(cert.certPEM));
  auto tls = std::make_shared<platform::TLSConfig>();
  tls->RootCAs = roots;
  std::string port = s.Addr().substr(s.Addr().rfind(':') + 1);
  auto client = NewClient(s, {.URL = "icaps://localhost:" + port + "/svc", .TLSConfig = tls});
  auto r = client->Scan(Background(), Pattern::Make(10));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Reason, "204");

  // The same server under another name fails the handshake: connecting.
  auto wrong = NewClient(s, {.URL = "icaps://127.0.0.1:" + port + "/svc", .TLSConfig = tls});
  auto w = wrong->Scan(Background(), Pattern::Make(10));
  ASSERT_FALSE(w.has_value());
  const auto* te = w.error().As<TransportError>();
  ASSERT_NE(te, nullptr) << w.error().Message();
  EXPECT_EQ(te->Phase, PhaseConnecting);
  EXPECT_TRUE(te->Unreachable());
}

}  // namespace
}  // namespace kitbag::icapcli

namespace kitbag::icapcli {
namespace {

// A scanner that stops talking is cut off by the client's deadlines.
TEST(IcapScan, SilentScannerIsCutOffByDeadlines) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::string options;  // empty: OPTIONS is never answered
    std::string answer;   // sent after the preview, then silence
    Phase phase;
    bool started;
  } cases[] = {
      {"options never answered", "", "", PhaseOptions, false},
      {"verdict never comes", OptionsAnswer("Preview: 10\r\n"), "", PhaseWaiting, false},
      {"body stalls", OptionsAnswer("Preview: 10\r\n"),
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.1 200 "
       "OK\r\n\r\n5\r\nab",
       PhaseWaiting, true},
  };
  for (const auto& c : cases) {
    TestServer s([&](ServerConn& sc, int) {
      while (auto req = sc.Next()) {
        if (req->Method() == "OPTIONS") {
          if (c.options.empty()) break;
          if (!sc.Send(c.options)) return;
          continue;
        }
        if (!sc.Body() || (!c.answer.empty() && !sc.Send(c.answer))) return;
        break;
      }
      sc.Drain();  // silent until the client gives up
    });
    auto client =
        NewClient(s, {.StallTimeout = milliseconds(200), .VerdictTimeout = milliseconds(200)});
    auto start = platform::Clock::now();
    auto r = client->Scan(Background(), Pattern::Make(5));
    auto took = platform::Clock::now() - start;
    ASSERT_FALSE(r.has_value()) << c.name;
    const auto* te = r.error().As<TransportError>();
    ASSERT_NE(te, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_EQ(te->Phase, c.phase) << c.name;
    EXPECT_EQ(te->ResponseStarted, c.started) << c.name;
    EXPECT_TRUE(r.error().Timeout()) << c.name << ": " << r.error().Message();
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    s.Stop();
  }
}

}  // namespace
}  // namespace kitbag::icapcli
