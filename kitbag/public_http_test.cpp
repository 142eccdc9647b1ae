#include "kitbag/public_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "kitbag/listener_testing.h"

namespace kitbag {
namespace {

using namespace std::chrono_literals;
using platform::Ctx;
using platform::Result;

// A loopback HTTP/1.1 server: "/" answers "ok", "/redirect" sends the client
// to the Location given at construction. Counts connections.
struct Server {
  std::unique_ptr<platform::Listener> ln;
  std::string port;
  std::string location;
  std::atomic<int> conns{0};
  std::thread loop;

  explicit Server(std::string loc = {}) : location(std::move(loc)) {
    ln = *platform::Listen(platform::Background(), "tcp", "127.0.0.1:0");
    port = platform::SplitHostPort(ln->Addr().String())->second;
    loop = std::thread([this] {
      for (;;) {
        auto c = ln->Accept();
        if (!c) return;
        ++conns;
        std::string head;
        std::byte buf[2048];
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf);
          if (!n) break;
          head.append(reinterpret_cast<char*>(buf), *n);
        }
        std::string resp =
            head.starts_with("GET /redirect")
                ? "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"
                : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        resp.insert(resp.find("\r\n\r\n"), "\r\nConnection: close");
        (void)testing::WriteText(**c, resp);  // the tests check what the client got
        (void)(*c)->Close();                  // answered: the connection is done
      }
    });
  }
  ~Server() {
    (void)ln->Close();  // teardown: wakes the accept loop
    loop.join();
  }
};

ResolvedIP IP(const char* s) { return {*IPAddr::Parse(s), ""}; }

// The test's own name service: nothing is asked of the system resolver.
LookupFunc Zone() {
  static const std::map<std::string, std::vector<ResolvedIP>> zone = {
      {"good.test", {IP("127.0.0.1")}},
      {"evil.test", {IP("10.1.2.3")}},
      {"mixed.test", {IP("203.0.113.9"), IP("192.168.0.7")}},
      {"meta.test", {IP("169.254.169.254")}},
  };
  return [](const Ctx&, const std::string& host) -> Result<std::vector<ResolvedIP>> {
    auto it = zone.find(host);
    if (it == zone.end())
      return platform::Fail(platform::errors::New("lookup " + host + ": no such host"));
    return it->second;
  };
}

Result<platform::HTTPResponse> Get(platform::HTTPClient& c, const std::string& url) {
  auto req = platform::NewHTTPRequest("GET", url);
  if (!req) return platform::Fail(req.error());
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 10s);
  auto r = c.Do(ctx, *req);
  cancel();
  return r;
}

TEST(PublicHTTPClient, RefusesNamesThatResolveToLoopbackOrPrivateAddresses) {
  Server s;
  auto client = NewPublicOnlyHTTPClient(5s, false, Zone());
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://good.test:" + s.port + "/",
       "address is not a public address: good.test resolves to 127.0.0.1"},
      {"http://evil.test:" + s.port + "/",
       "address is not a public address: evil.test resolves to 10.1.2.3"},
      {"http://mixed.test:" + s.port + "/",
       "address is not a public address: mixed.test resolves to 192.168.0.7"},
      {"https://meta.test/",
       "address is not a public address: meta.test resolves to 169.254.169.254"},
      {"http://127.0.0.1:" + s.port + "/",
       "address is not a public address: 127.0.0.1 resolves to 127.0.0.1"},
      {"http://[::ffff:10.0.0.1]:" + s.port + "/", "address is not a public address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Get(*client, c.url);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrNotPublicAddress));
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(s.conns.load(), 0);  // nothing reached even the loopback server
}

TEST(PublicHTTPClient, LoopbackAllowedConnectsToThePinnedAddress) {
  Server s;
  auto client = NewPublicOnlyHTTPClient(5s, true, Zone());
  // good.test exists only in the test's zone: the connection went to the
  // vetted address, not to a second look-up of the name.
  auto r = Get(*client, "http://good.test:" + s.port + "/");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Body, "ok");
}

TEST(PublicHTTPClient, RedirectTargetsAreVettedAgain) {
  Server s;
  s.location = "http://evil.test:" + s.port + "/";
  auto client = NewPublicOnlyHTTPClient(5s, true, Zone());
  auto r = Get(*client, "http://good.test:" + s.port + "/redirect");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotPublicAddress)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("evil.test resolves to 10.1.2.3"), std::string::npos);
  EXPECT_EQ(s.conns.load(), 1);  // only the first hop connected

  auto noFollow = WithNoRedirects(std::move(client));
  auto last = Get(*noFollow, "http://good.test:" + s.port + "/redirect");
  ASSERT_TRUE(last.has_value()) << last.error().Message();
  EXPECT_EQ(last->StatusCode, 302);
  EXPECT_EQ(platform::HeaderGet(last->Header, "Location").value_or(""), s.location);
}

TEST(NonLoopbackHTTPClient, RefusesLoopbackOnly) {
  Server s;
  auto client = NewNonLoopbackHTTPClient(5s, Zone());
  auto r = Get(*client, "http://good.test:" + s.port + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(
      r.error().Message().find("address is not a public address: good.test resolves to 127.0.0.1"),
      std::string::npos)
      << r.error().Message();
  r = Get(*client, "http://[::1]:" + s.port + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotPublicAddress));
  EXPECT_EQ(s.conns.load(), 0);
  // A private target passes the rule (checked without sending a packet).
  EXPECT_TRUE(VetHost(platform::Background(), Zone(), IsNonLoopbackIP, "evil.test").has_value());
}

}  // namespace
}  // namespace kitbag
