#include "quillasrv/server/interceptors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillasrv::server {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, FiveCallsPerSecondPerAddress) {
  auto now = GrpcLimiter::Clock::time_point{} + 1h;
  GrpcLimiter lim(5, 1s, [&] { return now; });
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(lim.Limit("10.0.0.1")) << i;
  EXPECT_TRUE(lim.Limit("10.0.0.1"));   // the sixth within the interval
  EXPECT_FALSE(lim.Limit("10.0.0.2"));  // another address is not affected
  now += 1s;
  EXPECT_FALSE(lim.Limit("10.0.0.1"));  // refilled at the next interval
  // Idle buckets are swept after 5 minutes (checked at most every 60 s).
  now += 6min;
  EXPECT_FALSE(lim.Limit("10.0.0.3"));
  EXPECT_EQ(lim.Buckets(), 1u);
}

TEST(PeerIP, HostPartOfThePeerText) {
  struct Case {
    std::string peer, want;
  };
  for (const Case& c : std::vector<Case>{{"ipv4:127.0.0.1:5000", "127.0.0.1"},
                                         {"ipv6:[::1]:5000", "::1"},
                                         {"ipv6:%5B::1%5D:5000", "::1"},
                                         {"ipv6:[fe80::1%25eth0]:1", "fe80::1%eth0"},
                                         {"unix:/tmp/sock", "-"},
                                         {"", "-"},
                                         {"ipv4:10.1.2.3", "-"}}) {
    EXPECT_EQ(PeerIP(c.peer), c.want) << c.peer;
  }
}

TEST(ExtractToken, RefusalTexts) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> md;
    std::string wantMsg;  // empty: token expected
    std::string wantToken;
  };
  std::vector<Case> cases = {
      {{}, "metadata not found in request", ""},
      {{{"user-agent", "x"}, {"accept-encoding", "identity"}}, "metadata not found in request", ""},
      {{{"x-other", "1"}}, "authorization token not found", ""},
      {{{"authorization", "bearer abc"}}, "invalid authorization format", ""},
      {{{"authorization", "Bearer "}}, "empty authorization token", ""},
      {{{"authorization", "Bearer  abc"}}, "", " abc"},
      {{{"authorization", "Bearer first"}, {"authorization", "Bearer second"}}, "", "first"},
  };
  for (const Case& c : cases) {
    Metadata md;
    for (const auto& [k, v] : c.md) md.emplace(grpc::string_ref(k), grpc::string_ref(v));
    std::string token;
    grpc::Status st = ExtractToken(md, &token);
    if (c.wantMsg.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(token, c.wantToken);
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(st.error_message(), c.wantMsg);
    }
  }
}

TEST(InterceptorChain, PublicMethods) {
  EXPECT_TRUE(InterceptorChain::IsPublicMethod("/quilla.v6.QuillaDBService/Ping"));
  EXPECT_TRUE(InterceptorChain::IsPublicMethod("/quilla.v6.QuillaDBService/Authenticate"));
  EXPECT_TRUE(InterceptorChain::IsPublicMethod(
      "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"));
  EXPECT_FALSE(InterceptorChain::IsPublicMethod("/quilla.v6.QuillaDBService/ValidateSession"));
  EXPECT_FALSE(InterceptorChain::IsPublicMethod("/quilla.v6.QuillaDBAdminService/ListUsers"));
}

TEST(SessionValues, HandlersSeeTheSessionAndToken) {
  Session s{"tok", "bob", "svc"};
  platform::Ctx ctx = WithSessionValues(platform::Background(), s);
  ASSERT_NE(SessionFromContext(ctx), nullptr);
  EXPECT_EQ(SessionFromContext(ctx)->UserID, "bob");
  EXPECT_EQ(*TokenFromContext(ctx), "tok");
  EXPECT_TRUE(*platform::ValueAs<bool>(ctx, kCtxIsAdmin));
  EXPECT_EQ(SessionFromContext(platform::Background()), nullptr);
  EXPECT_FALSE(TokenFromContext(WithSessionValues(platform::Background(), Session{})));
}

}  // namespace
}  // namespace quillasrv::server

namespace quillasrv::server {
namespace {

TEST(CancelProbe, AsksAtMostOncePerIntervalAndKeepsACancellation) {
  std::atomic<int> asked{0};
  std::atomic<bool> answer{false};
  CancelProbe probe(
      [&] {
        ++asked;
        return answer.load();
      },
      300ms);
  // Within the first interval the transport is not asked at all.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(probe.Cancelled());
  EXPECT_EQ(asked.load(), 0);

  std::this_thread::sleep_for(350ms);
  // Many threads checking at once: one of them asks.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) EXPECT_FALSE(probe.Cancelled());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(asked.load(), 1);

  answer = true;
  std::this_thread::sleep_for(350ms);
  EXPECT_TRUE(probe.Cancelled());
  const int after = asked.load();
  answer = false;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(probe.Cancelled());
  EXPECT_EQ(asked.load(), after);  // a cancellation once seen is not asked again
}

}  // namespace
}  // namespace quillasrv::server
