#include "httplog/httplog.h"

#include <gtest/gtest.h>

#include "logweave/testing/capture.h"
#include "platform/http/http_error.h"
#include "platform/http/testing.h"

namespace httplog {
namespace {

TEST(RedactQueryValues, KeepsNamesOnly) {
  EXPECT_EQ(RedactQueryValues("a=1&b&c=3"), "a=&b&c=");
  EXPECT_EQ(RedactQueryValues("a=b=c"), "a=");
  EXPECT_EQ(RedactQueryValues(""), "");
  EXPECT_EQ(RedactQueryValues("a=1&&b=2"), "a=&&b=");
}

TEST(New, NeedsALogger) {
  auto m = New({WithSvcName("x")});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "logger is required");
}

TEST(RequestLog, LevelsFieldsAndErrors) {
  auto cap = std::make_shared<logweave::testing::Capture>();
  auto logger = logweave::New("t", {logweave::OptDestination(logweave::DstRawCustom),
                                    logweave::OptRawWriter(cap),
                                    logweave::OptSeverity(logweave::SeverityTrace)});
  ASSERT_TRUE(logger);
  auto mw = New({WithLogger(*logger), WithSvcName("svc"), WithSrvIP("127.0.0.1"), WithSrvPort(31173),
                 WithLevelSelector([](platform::http::Exchange& ex) -> std::pair<int, bool> {
                   return {1, ex.RoutePath().starts_with("/metrics")};
                 })});
  ASSERT_TRUE(mw);
  platform::http::Router r;
  r.Use((*mw)->Middleware());
  r.GET("/metrics", [](platform::http::Exchange& ex) { return ex.String(200, "m"); });
  r.GET("/gone", [](platform::http::Exchange& ex) { return ex.String(302, ""); });
  r.Add("POST", "/big", [](platform::http::Exchange&) -> platform::Status {
    return platform::Fail(platform::http::NewHTTPError(413, "request body too large"));
  });
  using platform::http::testing::Serve;
  Serve(r, "GET /metrics?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  Serve(r, "GET /gone?secret=abc HTTP/1.1\r\nHost: h\r\nUser-Agent: ua\r\n\r\n");
  Serve(r, "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n");
  Serve(r, "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  (*logger)->Close();
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("\"level\":\"trace\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"level\":\"info\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"queryString\":\"secret=\""), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("abc"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"subsystem\":\"svc\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"clientIP\":\"192.0.2.1\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"serverPort\":31173"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"level\":\"warn"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("\"statusCode\":404"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("\"statusCode\":413"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("request refused with an error return"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("\"srvToCliBytes\":0"), std::string::npos) << lines[3];
}

}  // namespace
}  // namespace httplog
