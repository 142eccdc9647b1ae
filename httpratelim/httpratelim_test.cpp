#include "httpratelim/httpratelim.h"

#include <gtest/gtest.h>

#include "platform/http/testing.h"

namespace httpratelim {
namespace {

using Clock = RateLimiterMemoryStore::Clock;

TEST(MemoryStore, BurstThenRefillThenExpiry) {
  Clock::time_point now{};
  RateLimiterMemoryStore s(25, 25, std::chrono::seconds(180), [&] { return now; });
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(s.Allow("a")->first) << i;
  auto refused = s.Allow("a");
  EXPECT_FALSE(refused->first);
  EXPECT_EQ(refused->second.Remaining, 0);
  EXPECT_EQ(refused->second.Limit, 25);
  EXPECT_TRUE(s.Allow("b")->first);  // another identifier, another bucket
  now += std::chrono::milliseconds(40);
  EXPECT_TRUE(s.Allow("a")->first);
  EXPECT_FALSE(s.Allow("a")->first);
  now += std::chrono::seconds(181);
  EXPECT_TRUE(s.Allow("a")->first);  // sweeps "b"
  EXPECT_EQ(s.Visitors(), 1u);

  RateLimiterMemoryStore zero(0.5, 0, {}, [&] { return now; });
  EXPECT_FALSE(zero.Allow("x")->first);  // capacity 0 refuses everything
}

TEST(Middleware, RefusesWith429AndSetsHeaders) {
  platform::http::Router r;
  r.Use(RateLimiterWithConfig({.IdentifierExtractor = ExtrClientIP,
                               .Store = NewRateLimiterMemoryStoreWithConfig(2, 2, {})}));
  r.GET("/", [](Exchange& ex) { return ex.String(200, "ok"); });
  using platform::http::testing::Serve;
  std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_EQ(Serve(r, req).result_int(), 200);
  EXPECT_EQ(Serve(r, req).result_int(), 200);
  auto refused = Serve(r, req);
  EXPECT_EQ(refused.result_int(), 429);
  EXPECT_EQ(refused.body(), "{\"message\":\"rate limit exceeded\"}\n");
  EXPECT_EQ(refused["X-Rate-Limit-Limit"], "2");
  EXPECT_EQ(refused["X-Rate-Limit-Remaining"], "0");
  EXPECT_EQ(Serve(r, req, "192.0.2.99:1").result_int(), 200);  // another client
}

}  // namespace
}  // namespace httpratelim
