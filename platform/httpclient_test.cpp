#include "platform/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/chan.h"
#include "platform/net.h"
#include "platform/testing/refused_address.h"
#include "platform/testing/test_cert.h"
#include "platform/tls.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A request as the loopback server saw it.
struct Seen {
  std::string method, target;
  HTTPHeader header;
  std::string body;
};

// A handler's response starting with this is sent, then the connection is
// closed.
constexpr std::string_view kCloseAfter = "!close!";

// A small HTTP/1.1 server on 127.0.0.1 with an OS-chosen port. The handler
// returns the whole response text; connections are kept open between
// requests (responses must carry Content-Length).
class TestServer {
 public:
  using Handler = std::function<std::string(const Seen&)>;
  explicit TestServer(Handler h, std::shared_ptr<const TLSConfig> tls = nullptr)
      : handler_(std::move(h)), scheme_(tls ? "https" : "http") {
    auto l = Listen(Background(), "tcp", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    ln_ = std::move(*l);
    if (tls) ln_ = TLSListen(std::move(ln_), tls);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestServer() {
    (void)ln_->Close();
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (auto* c : conns_) (void)c->Close();
    }
    for (auto& t : workers_) t.join();
  }
  std::string Base() const { return scheme_ + "://" + ln_->Addr().String(); }
  uint16_t Port() const {
    auto hp = SplitHostPort(ln_->Addr().String());
    return uint16_t(std::stoi(hp->second));
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int Connections() const { return accepted_; }

 private:
  void AcceptLoop() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      ++accepted_;
      std::lock_guard lock(mu_);
      Conn* raw = c->release();
      conns_.push_back(raw);
      workers_.emplace_back([this, raw] { Serve(std::unique_ptr<Conn>(raw)); });
    }
  }
  void Serve(std::unique_ptr<Conn> c) {
    std::string buf;
    char tmp[16384];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto n = c->Read(std::as_writable_bytes(std::span(tmp, sizeof tmp)));
        if (!n) return Forget(c.get());
        buf.append(tmp, *n);
      }
      Seen s;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      s.method = first.substr(0, first.find(' '));
      s.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        s.header.emplace_back(line.substr(0, colon), v);
        pos = e + 2;
      }
      size_t len = std::stoul(HeaderGet(s.header, "Content-Length").value_or("0"));
      while (buf.size() < len) {
        auto n = c->Read(std::as_writable_bytes(std::span(tmp, sizeof tmp)));
        if (!n) return Forget(c.get());
        buf.append(tmp, *n);
      }
      s.body = buf.substr(0, len);
      buf.erase(0, len);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      std::string resp = handler_(s);
      if (resp.empty()) continue;  // never answer
      bool closeAfter = resp.starts_with(kCloseAfter);
      if (closeAfter) resp.erase(0, kCloseAfter.size());
      if (!c->Write(std::as_bytes(std::span(resp.data(), resp.size()))) || closeAfter) {
        return Forget(c.get());
      }
    }
  }
  void Forget(Conn* c) {
    std::lock_guard lock(mu_);
    std::erase(conns_, c);
  }

  Handler handler_;
  std::string scheme_;
  std::unique_ptr<Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<Conn*> conns_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
  std::atomic<int> accepted_{0};
};

std::string Reply(int code, std::string body, std::string extra = "") {
  return "HTTP/1.1 " + std::to_string(code) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

TEST(HTTPClientTest, PostSendsHeadersAsGivenAndReadsTheResponse) {
  TestServer srv([](const Seen&) { return Reply(201, "made", "X-Reply: a\r\nX-Reply: b\r\n"); });
  HTTPClient client;
  HTTPRequest req;
  req.Method = "POST";
  req.URL = srv.Base() + "/hook?x=1";
  req.Header = {{"X-A", "1"}, {"X-A", "2"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
  req.Body = "{\"k\":1}";
  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(resp->Body, "made");
  EXPECT_FALSE(resp->BodyTruncated);
  EXPECT_EQ(HeaderValues(resp->Header, "x-reply"), (std::vector<std::string>{"a", "b"}));

  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/hook?x=1");
  EXPECT_EQ(seen[0].body, "{\"k\":1}");
  EXPECT_EQ(HeaderValues(seen[0].header, "X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(HeaderGet(seen[0].header, "X-Empty"), "");
  EXPECT_EQ(HeaderValues(seen[0].header, "Content-Type"),
            std::vector<std::string>{"application/json"});
  EXPECT_FALSE(HeaderGet(seen[0].header, "Accept"));
  EXPECT_FALSE(HeaderGet(seen[0].header, "Expect"));
}

TEST(HTTPClientTest, DefaultsAddNoFormContentTypeAndReuseConnections) {
  TestServer srv([](const Seen& s) { return Reply(200, s.method); });
  HTTPClient client;
  for (const char* m : {"PUT", "DELETE", "GET", "HEAD"}) {
    HTTPRequest req{m, srv.Base() + "/r", {}, std::string(m) == "PUT" ? "data" : ""};
    auto resp = client.Do(Background(), req);
    ASSERT_TRUE(resp) << m << ": " << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(resp->Body, std::string(m) == "HEAD" ? "" : m);
  }
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, "data");
  EXPECT_FALSE(HeaderGet(seen[0].header, "Content-Type"));
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(HTTPClientTest, BodyLimitKeepsTheStartOfAnyStatus) {
  std::string big(10000, 'z');
  big[0] = 'A';
  TestServer srv([&](const Seen&) { return Reply(500, big); });
  HTTPClient client;
  HTTPRequest req{"GET", srv.Base() + "/", {}, "", 256};
  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 500);
  EXPECT_EQ(resp->Body, big.substr(0, 256));
  EXPECT_TRUE(resp->BodyTruncated);
  // The client stays usable after a transfer it cut short.
  req.MaxResponseBody = 20000;
  resp = client.Do(Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Body, big);
  EXPECT_FALSE(resp->BodyTruncated);
}

TEST(HTTPClientTest, BrokenBodyFailsUnlessTolerated) {
  TestServer srv([](const Seen&) {
    return std::string(kCloseAfter) + "HTTP/1.1 502 X\r\nContent-Length: 100\r\n\r\nonly this";
  });
  HTTPClient client;
  HTTPRequest req{"GET", srv.Base() + "/"};
  auto resp = client.Do(Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().As<HTTPTransportError>()) << resp.error().Message();
  req.TolerateBodyError = true;
  resp = client.Do(Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 502);
  EXPECT_EQ(resp->Body, "only this");
  EXPECT_TRUE(resp->BodyError);
}

TEST(HTTPClientTest, Redirects) {
  TestServer srv([](const Seen& s) {
    if (s.target == "/302") return Reply(302, "", "Location: /final\r\n");
    if (s.target == "/303") return Reply(303, "", "Location: /final\r\n");
    if (s.target == "/307") return Reply(307, "", "Location: /final\r\n");
    if (s.target == "/loop") return Reply(302, "", "Location: /loop\r\n");
    if (s.target == "/nolocation") return Reply(302, "bare");
    return Reply(200, s.method + " " + s.body);
  });
  struct Case {
    const char* path;
    const char* method;
    const char* wantBody;
  } cases[] = {
      {"/302", "GET", "GET "},          {"/302", "POST", "GET "},       {"/303", "PUT", "GET "},
      {"/307", "POST", "POST payload"}, {"/nolocation", "GET", "bare"},
  };
  HTTPClient client;
  for (const Case& c : cases) {
    HTTPRequest req{c.method, srv.Base() + c.path, {{"Content-Type", "text/plain"}}, "payload"};
    auto resp = client.Do(Background(), req);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().Message();
    EXPECT_EQ(resp->Body, c.wantBody) << c.path << " " << c.method;
    if (std::string(c.path) != "/nolocation") {
      EXPECT_EQ(resp->URL, srv.Base() + "/final");
    }
  }

  auto loop = client.Do(Background(), HTTPRequest{"GET", srv.Base() + "/loop"});
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos)
      << loop.error().Message();

  HTTPClientOptions o;
  o.CheckRedirect = NoRedirects;
  HTTPClient noFollow(o);
  auto resp = noFollow.Do(Background(), HTTPRequest{"GET", srv.Base() + "/302"});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_EQ(HeaderGet(resp->Header, "Location"), "/final");

  static const Error kNo = Error::Sentinel("redirect refused");
  std::vector<std::string> asked;
  o.CheckRedirect = [&](const HTTPRequest& next, const std::vector<HTTPRequest>& via) -> Status {
    asked.push_back(next.URL + " after " + via.back().URL);
    return Fail(kNo);
  };
  HTTPClient refusing(o);
  resp = refusing.Do(Background(), HTTPRequest{"GET", srv.Base() + "/302"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kNo));
  EXPECT_EQ(asked, std::vector<std::string>{srv.Base() + "/final after " + srv.Base() + "/302"});
}

TEST(HTTPClientTest, ResolveHookPinsTheAddress) {
  TestServer srv([](const Seen& s) { return Reply(200, *HeaderGet(s.header, "Host")); });
  std::vector<std::string> asked;
  HTTPClientOptions o;
  o.Resolve = [&](const Ctx&, const std::string& host,
                  uint16_t port) -> Result<std::vector<std::string>> {
    asked.push_back(host + ":" + std::to_string(port));
    return std::vector<std::string>{"127.0.0.1"};
  };
  HTTPClient client(o);
  std::string url = "http://pinned.invalid:" + std::to_string(srv.Port()) + "/";
  auto resp = client.Do(Background(), HTTPRequest{"GET", url});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Body, "pinned.invalid:" + std::to_string(srv.Port()));
  EXPECT_EQ(asked, std::vector<std::string>{"pinned.invalid:" + std::to_string(srv.Port())});

  static const Error kRefused = Error::Sentinel("address is not allowed");
  o.Resolve = [](const Ctx&, const std::string&, uint16_t) -> Result<std::vector<std::string>> {
    return Fail(kRefused);
  };
  HTTPClient refusing(o);
  resp = refusing.Do(Background(), HTTPRequest{"GET", url});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kRefused));
  EXPECT_EQ(resp.error().Message(), "Get \"" + url + "\": address is not allowed");
}

TEST(HTTPClientTest, AllowConnectVetsEverySocket) {
  TestServer srv([](const Seen&) { return Reply(200, "ok"); });
  static const Error kNo = Error::Sentinel("not this address");
  std::vector<std::string> seen;
  HTTPClientOptions o;
  o.AllowConnect = [&](const std::string& ip, uint16_t port) -> Status {
    seen.push_back(ip + ":" + std::to_string(port));
    return Fail(kNo);
  };
  HTTPClient client(o);
  auto resp = client.Do(Background(), HTTPRequest{"GET", srv.Base() + "/"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kNo)) << resp.error().Message();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "127.0.0.1:" + std::to_string(srv.Port()));
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(HTTPClientTest, ContextAndTimeoutEndAHungExchange) {
  // The server never answers; it tells when a request has arrived.
  auto arrived = std::make_shared<Chan<int>>(8);
  TestServer srv([arrived](const Seen&) {
    arrived->TrySend(1);
    return std::string();
  });
  HTTPClient client;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([arrived, cancel = cancel] {
    auto [wait, stopWaiting] = WithTimeout(Background(), 10s);
    (void)arrived->Recv(wait);  // cancels at the latest after the bound
    stopWaiting();
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(ctx, HTTPRequest{"GET", srv.Base() + "/"});
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrCanceled)) << resp.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto [dctx, dcancel] = WithTimeout(Background(), 100ms);
  resp = client.Do(dctx, HTTPRequest{"GET", srv.Base() + "/"});
  dcancel();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrDeadlineExceeded)) << resp.error().Message();

  HTTPClientOptions o;
  o.Timeout = 200ms;
  HTTPClient timed(o);
  resp = timed.Do(Background(), HTTPRequest{"GET", srv.Base() + "/"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Timeout()) << resp.error().Message();
  EXPECT_TRUE(resp.error().As<HTTPURLError>());
}

TEST(HTTPClientTest, RefusedConnectionIsAURLError) {
  testing::RefusedAddress refused;
  const std::string addr = refused.String();
  HTTPClient client;
  auto resp = client.Do(Background(), HTTPRequest{"POST", "http://" + addr + "/x"});
  ASSERT_FALSE(resp);
  auto* ue = resp.error().As<HTTPURLError>();
  ASSERT_TRUE(ue);
  EXPECT_EQ(ue->Op(), "Post");
  EXPECT_EQ(resp.error().Message().rfind("Post \"http://" + addr + "/x\": ", 0), 0u)
      << resp.error().Message();
  EXPECT_TRUE(resp.error().As<HTTPTransportError>());
}

TEST(HTTPClientTest, HttpsVerifiesAgainstTheGivenRoots) {
  auto cert = testing::MakeTestCert("localhost", {"IP:127.0.0.1", "DNS:localhost"});
  auto pair = X509KeyPair(cert.certPEM, cert.keyPEM);
  ASSERT_TRUE(pair) << pair.error().Message();
  auto cfg = std::make_shared<TLSConfig>();
  cfg->Certificates.push_back(*pair);
  TestServer srv([](const Seen& s) { return Reply(200, "secure " + s.method); }, cfg);

  HTTPClientOptions o;
  o.RootCAsPEM = cert.certPEM;
  int tlsContexts = 0;
  o.ConfigureTLS = [&](ssl_ctx_st* ctx) -> Status {
    if (ctx) ++tlsContexts;
    return Ok();
  };
  HTTPClient trusting(o);
  auto resp = trusting.Do(Background(), HTTPRequest{"GET", srv.Base() + "/"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Body, "secure GET");
  EXPECT_GE(tlsContexts, 1);

  HTTPClient system;  // the system's roots do not know the test certificate
  resp = system.Do(Background(), HTTPRequest{"GET", srv.Base() + "/"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().As<HTTPTransportError>()) << resp.error().Message();

  HTTPClientOptions insecure;
  insecure.InsecureSkipVerify = true;
  HTTPClient skipping(insecure);
  resp = skipping.Do(Background(), HTTPRequest{"GET", srv.Base() + "/"});
  ASSERT_TRUE(resp) << resp.error().Message();

  static const Error kNo = Error::Sentinel("tls settings refused");
  o.ConfigureTLS = [](ssl_ctx_st*) -> Status { return Fail(kNo); };
  HTTPClient refusing(o);
  resp = refusing.Do(Background(), HTTPRequest{"GET", srv.Base() + "/"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kNo)) << resp.error().Message();
}

TEST(HTTPClientTest, BadRequestsFailBeforeSending) {
  struct {
    const char* method;
    const char* url;
    const char* want;
  } urls[] = {
      {"GET", "ftp://example.com/", "unsupported protocol scheme \"ftp\""},
      {"GET", "http:///nohost", "parse"},
      {"GET", "http://exa mple.com/", "parse"},
      {"GET", "http://example.com/\n", "invalid control character"},
      {"BAD METHOD", "http://example.com/", "invalid method"},
  };
  for (const auto& u : urls) {
    auto r = NewHTTPRequest(u.method, u.url);
    ASSERT_FALSE(r) << u.url;
    EXPECT_NE(r.error().Message().find(u.want), std::string::npos) << r.error().Message();
  }
  ASSERT_TRUE(NewHTTPRequest("POST", "https://example.com:8443/a?b=c", "x"));

  TestServer srv([](const Seen&) { return Reply(200, ""); });
  HTTPClient client;
  for (HTTPHeader h : {HTTPHeader{{"X-Bad", "a\r\nInjected: 1"}}, HTTPHeader{{"Bad Name", "v"}}}) {
    auto resp = client.Do(Background(), HTTPRequest{"GET", srv.Base() + "/", h});
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().Message().find("invalid header field"), std::string::npos);
  }
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(HTTPHeaderTest, CanonicalKeysAndSet) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-KORVALITH-TIMESTAMP", "X-Korvalith-Timestamp"},
      {"x--a", "X--A"},
      {"a1b", "A1b"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  HTTPHeader h{{"content-type", "a"}, {"X", "1"}, {"Content-Type", "b"}};
  HeaderSet(h, "Content-Type", "c");
  EXPECT_EQ(h, (HTTPHeader{{"X", "1"}, {"Content-Type", "c"}}));
}

}  // namespace
}  // namespace platform
