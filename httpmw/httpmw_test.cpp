#include "httpmw/httpmw.h"

#include <gtest/gtest.h>

#include "platform/http/testing.h"

namespace httpmw {
namespace {

using platform::http::testing::Serve;

TEST(DualIPExtractor, BelievesForwardingHeadersOnlyFromTrustedProxies) {
  struct Case {
    std::vector<std::string> trusted;
    std::string peer, headers, want;
  } cases[] = {
      {{"10.0.0.0/8"}, "10.0.0.5", "X-Forwarded-For: 203.0.113.7, 10.0.0.9\r\n", "203.0.113.7"},
      {{"10.0.0.5"}, "10.0.0.5", "X-Forwarded-For: 203.0.113.7, 10.0.0.9\r\n", "10.0.0.9"},
      {{"10.0.0.5"}, "192.0.2.1", "X-Forwarded-For: 203.0.113.7\r\nX-Real-IP: 1.2.3.4\r\n", "192.0.2.1"},
      {{"10.0.0.0/8", "203.0.113.7"}, "10.0.0.1", "X-Forwarded-For: 203.0.113.7, 10.0.0.2\r\n", "203.0.113.7"},
      {{"10.0.0.0/8"}, "10.0.0.1", "X-Forwarded-For: 203.0.113.7, word, 10.0.0.2\r\n", "10.0.0.1"},
      {{"10.0.0.0/8"}, "10.0.0.1", "X-Forwarded-For: 203.0.113.7,,10.0.0.2\r\n", "10.0.0.1"},
      {{"10.0.0.0/8"}, "10.0.0.1", "X-Real-IP: [2001:db8::1]\r\nX-Forwarded-For: 203.0.113.7\r\n", "2001:db8::1"},
      {{"10.0.0.0/8"}, "10.0.0.1", "X-Forwarded-For: 192.0.2.9\r\nX-Forwarded-For: 10.0.0.3\r\n", "192.0.2.9"},
      {{}, "10.0.0.1", "X-Forwarded-For: 203.0.113.7\r\n", "10.0.0.1"},
  };
  for (const auto& tc : cases) {
    platform::http::Router r;
    r.SetIPExtractor(DualIPExtractor(tc.trusted));
    r.GET("/", [](Exchange& ex) { return ex.String(200, ex.RealIP()); });
    auto res = Serve(r, "GET / HTTP/1.1\r\nHost: h\r\n" + tc.headers + "\r\n", tc.peer + ":1000");
    EXPECT_EQ(res.body(), tc.want) << tc.headers;
  }
}

TEST(CORS, GrantsListedOriginsOnly) {
  CORSConfig cfg;
  cfg.AllowOrigins = {"https://a.test"};
  cfg.AllowMethods = {"GET", "POST"};
  cfg.ExposeHeaders = {"X-Total-Count"};
  cfg.MaxAge = 3600;
  auto run = [&](CORSConfig c, const std::string& req) {
    platform::http::Router r;
    r.Use(CORSWithProvider([c] { return c; }));
    r.Any("/x", [](Exchange& ex) { return ex.String(200, "route"); });
    return Serve(r, req);
  };
  auto pre = run(cfg, "OPTIONS /x HTTP/1.1\r\nHost: h\r\nOrigin: https://a.test\r\n"
                      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: X-A\r\n\r\n");
  EXPECT_EQ(pre.result_int(), 204);
  EXPECT_EQ(pre["Access-Control-Allow-Origin"], "https://a.test");
  EXPECT_EQ(pre["Access-Control-Allow-Methods"], "GET,POST");
  EXPECT_EQ(pre["Access-Control-Allow-Headers"], "X-A");  // echoed: none configured
  EXPECT_EQ(pre["Access-Control-Max-Age"], "3600");
  auto simple = run(cfg, "GET /x HTTP/1.1\r\nHost: h\r\nOrigin: https://a.test\r\n\r\n");
  EXPECT_EQ(simple.body(), "route");
  EXPECT_EQ(simple["Access-Control-Expose-Headers"], "X-Total-Count");
  auto other = run(cfg, "GET /x HTTP/1.1\r\nHost: h\r\nOrigin: https://A.test\r\n\r\n");
  EXPECT_EQ(other.body(), "route");
  EXPECT_EQ(other.count("Access-Control-Allow-Origin"), 0u);
  auto noOrigin = run(cfg, "OPTIONS /x HTTP/1.1\r\nHost: h\r\nAccess-Control-Request-Method: GET\r\n\r\n");
  EXPECT_EQ(noOrigin.result_int(), 204);
  EXPECT_EQ(noOrigin.count("Access-Control-Allow-Origin"), 0u);

  CORSConfig wild;
  wild.AllowOrigins = {"*"};
  wild.AllowCredentials = true;
  EXPECT_EQ(run(wild, "GET /x HTTP/1.1\r\nHost: h\r\nOrigin: https://b.test\r\n\r\n")
                .count("Access-Control-Allow-Origin"),
            0u);
  wild.UnsafeWildcardOriginWithCredentials = true;
  auto echoed = run(wild, "GET /x HTTP/1.1\r\nHost: h\r\nOrigin: https://b.test\r\n\r\n");
  EXPECT_EQ(echoed["Access-Control-Allow-Origin"], "https://b.test");
  EXPECT_EQ(echoed["Access-Control-Allow-Credentials"], "true");
}

TEST(Secure, HeadersAndRedirect) {
  platform::http::Router r;
  SecureConfig cfg;
  cfg.STSSeconds = 100;
  cfg.STSIncludeSubdomains = true;
  cfg.ContentSecurityPolicy = "default-src 'self'";
  r.Use(SecureWithProvider([cfg] { return cfg; }));
  r.GET("/", [](Exchange& ex) { return ex.String(200, "ok"); });
  auto res = Serve(r, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(res["Strict-Transport-Security"], "max-age=100; includeSubDomains");
  EXPECT_EQ(res["X-Frame-Options"], "SAMEORIGIN");
  EXPECT_EQ(res["X-XSS-Protection"], "0");
  EXPECT_EQ(res["Content-Security-Policy"], "default-src 'self'");

  platform::http::Router r2;
  SecureConfig redirect;
  redirect.SSLRedirect = true;
  r2.Use(SecureWithProvider([redirect] { return redirect; }));
  r2.GET("/a", [](Exchange& ex) { return ex.String(200, "ok"); });
  auto moved = Serve(r2, "GET /a?b=1 HTTP/1.1\r\nHost: h.test\r\n\r\n");
  EXPECT_EQ(moved.result_int(), 301);
  EXPECT_EQ(moved["Location"], "https://h.test/a?b=1");
}

TEST(BodyLimit, RefusesByDeclaredLengthAndWhileReading) {
  platform::http::Router r;
  r.Use(BodyLimitWithProvider([] { return BodyLimitConfig{{}, 4}; }));
  r.Add("POST", "/", [](Exchange& ex) -> platform::Status {
    auto b = ex.Req().ReadAll(1 << 20);
    if (!b) return platform::Fail(b.error());
    return ex.String(200, *b);
  });
  EXPECT_EQ(Serve(r, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd").body(), "abcd");
  auto declared = Serve(r, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_EQ(declared.result_int(), 413);
  EXPECT_EQ(declared.body(), "{\"message\":\"request body too large\"}\n");
  auto chunked = Serve(r, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.result_int(), 413);
}

}  // namespace
}  // namespace httpmw
