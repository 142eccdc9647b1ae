// Service URLs, client settings and the OPTIONS record.
#include <gtest/gtest.h>

#include "kitbag/icapcli/icapcli.h"
#include "kitbag/icapcli/internal/service.h"

namespace kitbag::icapcli {
namespace {

using internal::ParseOptions;
using internal::ParseServiceURL;
using std::chrono::seconds;

TEST(IcapOptions, ServiceURLs) {
  struct Case {
    std::string url, addr, host, uri;
    bool tls;
  } cases[] = {
      {"icap://scanner.example/avscan", "scanner.example:1344", "scanner.example",
       "icap://scanner.example/avscan", false},
      {"icaps://scanner.example/avscan?mode=fast#frag", "scanner.example:11344", "scanner.example",
       "icaps://scanner.example/avscan?mode=fast", true},
      {"  ICAP://10.0.0.5:9999/svc  ", "10.0.0.5:9999", "10.0.0.5:9999", "icap://10.0.0.5:9999/svc",
       false},
      {"icap://[2001:db8::1]/svc", "[2001:db8::1]:1344", "[2001:db8::1]",
       "icap://[2001:db8::1]/svc", false},
      {"icaps://[::1]:4443/svc", "[::1]:4443", "[::1]:4443", "icaps://[::1]:4443/svc", true},
  };
  for (const auto& c : cases) {
    auto u = ParseServiceURL(c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().Message();
    EXPECT_EQ(u->addr, c.addr) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->uri, c.uri) << c.url;
    EXPECT_EQ(u->useTLS, c.tls) << c.url;
    EXPECT_TRUE(CheckURL(c.url).has_value());
  }
  struct Bad {
    std::string url, message;
  } bad[] = {
      {"http://scanner/avscan",
       "icap: the service URL must start with icap:// or icaps://, got \"http\""},
      {"icap:///avscan", "icap: the service URL has no host"},
      {"icap://user:pw@scanner/avscan", "icap: the service URL must not carry credentials"},
      {"icap://scanner:port/x",
       "icap: invalid service URL: parse \"icap://scanner:port/x\": invalid port \":port\" after "
       "host"},
  };
  for (const auto& b : bad) {
    auto st = CheckURL(b.url);
    ASSERT_FALSE(st.has_value()) << b.url;
    EXPECT_EQ(st.error().Message(), b.message);
    auto c = Client::New({.URL = b.url});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), b.message);
  }
}

TEST(IcapOptions, ClientDefaultsAndMethod) {
  auto c = Client::New({.URL = "icaps://scanner.example/svc", .UserAgent = "  "});
  ASSERT_TRUE(c.has_value());
  const Config& s = (*c)->Settings();
  EXPECT_EQ(s.Method, "RESPMOD");
  EXPECT_EQ(s.MaxConns, 8);
  EXPECT_EQ(s.IdleTimeout, seconds(30));
  EXPECT_EQ(s.DialTimeout, seconds(5));
  EXPECT_EQ(s.StallTimeout, seconds(30));
  EXPECT_EQ(s.VerdictTimeout, seconds(120));
  EXPECT_EQ(s.MaxPreview, 65536);
  EXPECT_EQ(s.UserAgent, "");  // blanks only: an empty value
  EXPECT_TRUE(s.Dial);
  EXPECT_EQ((*c)->Address(), "scanner.example:11344");
  EXPECT_EQ((*c)->Stats(), (PoolStats{0, 0, 0, 8}));

  auto agent = Client::New({.URL = "icap://h/s", .UserAgent = "scan\r\ner"});
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ((*agent)->Settings().UserAgent, "scaner");

  auto lower = Client::New({.URL = "icap://h/s", .Method = "reqmod"});
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().Message(), "icap: unknown method \"reqmod\"");
  auto req = Client::New({.URL = "icap://h/s", .Method = "REQMOD"});
  ASSERT_TRUE(req.has_value());
}

TEST(IcapOptions, ParsedRecord) {
  Header h;
  h.Add("Methods", "RESPMOD");
  h.Add("methods", "reqmod, ");
  h.Add("Service", "Scanner 1.0");
  h.Add("ISTag", " \"CI0001-abc\" ");
  h.Add("Allow", "204, 206");
  h.Add("Max-Connections", "3");
  h.Add("Options-TTL", "7200");
  h.Add("Transfer-Ignore", "exe, .ZIP");
  h.Add("Transfer-Preview", "*");
  const auto now = platform::Clock::now();
  Options o = ParseOptions(h, now);
  EXPECT_EQ(o.Methods, (std::vector<std::string>{"RESPMOD", "REQMOD"}));
  EXPECT_EQ(o.Service, "Scanner 1.0");
  EXPECT_EQ(o.ISTag, "CI0001-abc");
  EXPECT_TRUE(o.Allow204);
  EXPECT_EQ(o.MaxConnections, 3);
  EXPECT_EQ(o.TTL, seconds(7200));
  EXPECT_EQ(o.Preview, -1);
  EXPECT_EQ(o.TransferIgnore, (std::vector<std::string>{"exe", "zip"}));
  EXPECT_EQ(o.FetchedAt, now);
  EXPECT_TRUE(o.Supports("REQMOD"));
  EXPECT_FALSE(o.Supports("reqmod"));
  EXPECT_TRUE(ParseOptions({}, now).Supports("REQMOD"));

  struct PreviewCase {
    std::string text;
    int64_t want;
  } previews[] = {{"", -1}, {"-5", -1}, {"abc", -1}, {"0", 0}, {" 1024 ", 1024}};
  for (const auto& p : previews) {
    Header ph;
    if (!p.text.empty()) ph.Add("Preview", p.text);
    EXPECT_EQ(ParseOptions(ph, now).Preview, p.want) << p.text;
  }
  Header huge;
  huge.Add("Options-TTL", "9223372036854775807");
  EXPECT_TRUE(ParseOptions(huge, now).Fresh(now + std::chrono::hours(24 * 365)));
}

TEST(IcapOptions, Freshness) {
  const auto t0 = platform::Clock::now();
  struct Case {
    int64_t ttl;
    seconds freshFor;
  } cases[] = {{5, seconds(10)}, {0, seconds(3600)}, {7200, seconds(7200)}};
  for (const auto& c : cases) {
    Options o;
    o.TTL = seconds(c.ttl);
    o.FetchedAt = t0;
    EXPECT_TRUE(o.Fresh(t0 + c.freshFor - std::chrono::milliseconds(1))) << c.ttl;
    EXPECT_FALSE(o.Fresh(t0 + c.freshFor)) << c.ttl;
  }
}

TEST(IcapOptions, IgnoredFileTypes) {
  Options list;
  list.TransferIgnore = {"exe", "zip"};
  EXPECT_TRUE(list.Ignores("setup.EXE"));
  EXPECT_TRUE(list.Ignores("in/data.zip"));
  EXPECT_FALSE(list.Ignores("notes.txt"));
  EXPECT_FALSE(list.Ignores("README"));
  EXPECT_FALSE(list.Ignores("dir.zip/file"));

  Options all;
  all.TransferIgnore = {"*"};
  all.TransferPreview = {"txt"};
  EXPECT_TRUE(all.Ignores("a.pdf"));
  EXPECT_FALSE(all.Ignores("a.txt"));
  EXPECT_FALSE(all.Ignores("dir.d/file"));
}

}  // namespace
}  // namespace kitbag::icapcli
