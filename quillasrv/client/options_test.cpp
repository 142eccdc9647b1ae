#include "quillasrv/client/options.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"
#include "platform/testing/test_cert.h"

namespace quillasrv::client {
namespace {

using namespace std::chrono_literals;

struct UriCase {
  const char* name;
  const char* uri;
  const char* error;  // expected error text; null for success
  std::function<void(const ClientOptions&)> check;
};

TEST(ClientOptions, DefaultsMatchTheTable) {
  ClientOptions o;
  EXPECT_EQ(o.RaftAddresses(), std::vector<std::string>{"localhost:31415"});
  EXPECT_EQ(o.MaxConnections(), 3);
  EXPECT_EQ(o.ReadConsistency(), ConsistencyLeader);
  EXPECT_EQ(o.ConnectionTimeout(), 10s);
  EXPECT_EQ(o.MaxRetries(), 3);
  EXPECT_EQ(o.RetryBackoff(), 500ms);
  EXPECT_FALSE(o.AutoRefresh());
  EXPECT_FALSE(o.TLSEnabled());
  EXPECT_FALSE(o.GzipEnabled());
  EXPECT_EQ(o.MaxGRPCMessageSize(), 64 * 1024 * 1024);
  EXPECT_FALSE(UIDGeneratorOf(o)().empty());
}

TEST(ClientOptions, URITable) {
  const UriCase cases[] = {
      {"plain", "quilladb://127.0.0.1:41415", nullptr,
       [](const ClientOptions& o) {
         EXPECT_EQ(InitialAddress(o), "127.0.0.1:41415");
         EXPECT_FALSE(o.TLSEnabled());
         EXPECT_EQ(o.TLSServerName(), "");
         EXPECT_EQ(o.MaxConnections(), 3);
       }},
      {"tls takes the host as server name", "quilladbs://127.0.0.1:41415", nullptr,
       [](const ClientOptions& o) {
         EXPECT_TRUE(o.TLSEnabled());
         EXPECT_EQ(o.TLSServerName(), "127.0.0.1");
       }},
      {"explicit server name wins", "quilladbs://127.0.0.1:41415?tlsServerName=db1", nullptr,
       [](const ClientOptions& o) { EXPECT_EQ(o.TLSServerName(), "db1"); }},
      {"scheme in capitals", "QUILLADBS://h:1", nullptr,
       [](const ClientOptions& o) { EXPECT_TRUE(o.TLSEnabled()); }},
      {"other scheme", "ftp://127.0.0.1:41415",
       "invalid address scheme: ftp (supported: quilladb, quilladbs)", nullptr},
      {"no port", "quilladb://127.0.0.1", "missing port in address", nullptr},
      {"no host", "quilladb://:41415", "missing host in address", nullptr},
      {"query user wins over user info", "quilladb://alice:secret@h:1?username=bob", nullptr,
       [](const ClientOptions& o) {
         EXPECT_EQ(o.Username(), "bob");
         EXPECT_EQ(o.Password(), "secret");
       }},
      {"percent-encoded password", "quilladb://u:p%40ss%3Aw@h:1", nullptr,
       [](const ClientOptions& o) { EXPECT_EQ(o.Password(), "p@ss:w"); }},
      {"empty password after colon", "quilladb://u:@h:1?password=", nullptr,
       [](const ClientOptions& o) {
         EXPECT_EQ(o.Username(), "u");
         EXPECT_EQ(o.Password(), "");
       }},
      {"bad maxConn", "quilladb://h:1?maxConn=abc",
       "invalid maxConn value: parsing \"abc\": invalid syntax", nullptr},
      {"empty maxConn keeps default", "quilladb://h:1?maxConn=", nullptr,
       [](const ClientOptions& o) { EXPECT_EQ(o.MaxConnections(), 3); }},
      {"first value counts", "quilladb://h:1?maxConn=5&maxConn=7", nullptr,
       [](const ClientOptions& o) { EXPECT_EQ(o.MaxConnections(), 5); }},
      {"durations", "quilladb://h:1?timeout=30s&retryBackoff=250ms", nullptr,
       [](const ClientOptions& o) {
         EXPECT_EQ(o.ConnectionTimeout(), 30s);
         EXPECT_EQ(o.RetryBackoff(), 250ms);
       }},
      {"duration without unit", "quilladb://h:1?timeout=30",
       "invalid timeout value: invalid duration \"30\"", nullptr},
      {"flag word refused", "quilladb://h:1?gzip=yes",
       "invalid gzip value: parsing \"yes\": invalid syntax", nullptr},
      {"flag T", "quilladb://h:1?gzip=T&autoRefresh=true&tlsSkipVerify=1", nullptr,
       [](const ClientOptions& o) {
         EXPECT_TRUE(o.GzipEnabled());
         EXPECT_TRUE(o.AutoRefresh());
         EXPECT_TRUE(o.TLSInsecureSkipVerify());
       }},
      {"raft addresses keep empty entries", "quilladb://h:1?raftAddresses=a:1,,b:2", nullptr,
       [](const ClientOptions& o) {
         EXPECT_EQ(o.RaftAddresses(), (std::vector<std::string>{"a:1", "", "b:2"}));
       }},
      {"negative retries stored", "quilladb://h:1?maxRetries=-1&readConsistency=2", nullptr,
       [](const ClientOptions& o) {
         EXPECT_EQ(o.MaxRetries(), -1);
         EXPECT_EQ(o.ReadConsistency(), 2);
       }},
      {"ipv6 literal keeps brackets", "quilladb://[::1]:41415", nullptr,
       [](const ClientOptions& o) { EXPECT_EQ(InitialAddress(o), "[::1]:41415"); }},
      {"path ignored, CA kept", "quilladbs://h:1/some/path?tlsCA=/nope/ca.pem", nullptr,
       [](const ClientOptions& o) { EXPECT_EQ(o.TLSCAFile(), "/nope/ca.pem"); }},
      {"bad port", "quilladb://h:12ab", "failed to parse address: invalid port \"12ab\" after host",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    auto st = ApplyOptionsFromURL(c.uri, o);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      c.check(o);
    }
  }
}

TEST(ClientOptions, ErrorsNeverShowCredentials) {
  ClientOptions o;
  auto st = ApplyOptionsFromURL("quilladb://user:TopSecret%zz@h:1", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().find("TopSecret"), std::string::npos);
  st = ApplyOptionsFromURL("quilladb://user:TopSecret@h:99x?password=TopSecret", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().find("TopSecret"), std::string::npos);
}

TEST(ClientOptions, OptionFunctionsOverrideTheURI) {
  ClientOptions o;
  ASSERT_TRUE(ApplyOptionsFromURL("quilladb://a:b@h:1?timeout=30s", o));
  WithConnectionTimeout(0s)(o);
  WithConnectionTimeout(-1s)(o);
  EXPECT_EQ(o.ConnectionTimeout(), 30s);
  WithConnectionTimeout(5s)(o);
  EXPECT_EQ(o.ConnectionTimeout(), 5s);
  WithCredentials("c", "")(o);
  EXPECT_EQ(o.Username(), "c");
  EXPECT_EQ(o.Password(), "");
  WithAutoRefresh(true)(o);
  WithTLSInsecureSkipVerify(true)(o);
  EXPECT_TRUE(o.AutoRefresh());
  EXPECT_TRUE(o.TLSInsecureSkipVerify());
}

TEST(ClientOptions, ValueParsers) {
  EXPECT_EQ(*ParseInteger("+42"), 42);
  EXPECT_EQ(*ParseInteger("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseInteger("9223372036854775808"));
  EXPECT_FALSE(ParseInteger(" 1"));
  EXPECT_FALSE(ParseInteger("-"));
  EXPECT_EQ(*ParseDurationValue("1m30s"), 90s);
  EXPECT_EQ(*ParseDurationValue("0"), 0s);
  EXPECT_EQ(*ParseDurationValue("-1.5s"), -1500ms);
  EXPECT_FALSE(ParseDurationValue("1d"));
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseFlag(on)) << on;
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(*ParseFlag(off)) << off;
  }
  EXPECT_FALSE(ParseFlag("on"));
}

TEST(ClientOptions, DialSettingsReadTheCAFile) {
  ClientOptions plain;
  ASSERT_TRUE(ApplyOptionsFromURL("quilladb://h:1", plain));
  EXPECT_TRUE(plain.CreateTLSDialOptions());

  ClientOptions missing;
  ASSERT_TRUE(ApplyOptionsFromURL("quilladbs://h:1?tlsCA=/no/such/ca.pem", missing));
  auto r = missing.CreateTLSDialOptions();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to read CA certificate file /no/such/ca.pem: ", 0),
            0u)
      << r.error().Message();

  platform::testing::TempDir dir("ca");
  std::string junk = dir.Write("junk.pem", "not a certificate");
  ClientOptions bad;
  ASSERT_TRUE(ApplyOptionsFromURL("quilladbs://h:1?tlsCA=" + junk, bad));
  r = bad.CreateTLSDialOptions();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to parse CA certificate from " + junk);

  auto ca = platform::testing::MakeTestCert("ca", {}, true);
  std::string good = dir.Write("ca.pem", ca.certPEM);
  ClientOptions ok;
  ASSERT_TRUE(ApplyOptionsFromURL("quilladbs://h:1?tlsCA=" + good, ok));
  EXPECT_TRUE(ok.CreateTLSDialOptions());
}

}  // namespace
}  // namespace quillasrv::client
