#include "kitbag/secure_url.h"

#include <gtest/gtest.h>

namespace kitbag {
namespace {

TEST(CheckSecureURL, AcceptsHTTPSAnywhereAndHTTPOnLoopback) {
  for (const char* url :
       {"https://updates.example.com/feed", "HTTPS://Example.COM:8443/x?y=1#z",
        "https://[2001:db8::1]/", "http://127.0.0.1:8080/hook", "http://[::1]:9000/",
        "http://localhost:3000", "http://api.localhost/", "  https://example.com  "}) {
    EXPECT_TRUE(CheckSecureURL("webhook URL", url).has_value()) << url;
  }
}

TEST(CheckSecureURL, RefusalMessages) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"   ", "update feed cannot be empty"},
      {"http://example.com/feed", "update feed must use https (only a loopback host may use http)"},
      {"http://localhost.example.com/",
       "update feed must use https (only a loopback host may use http)"},
      {"https://user:secret@example.com/",
       "update feed must not carry a username or password in the URL itself; a credential in a URL "
       "is a credential "
       "in every log it reaches"},
      {"https://@example.com/",
       "update feed must not carry a username or password in the URL itself; a credential "
       "in a URL is a credential in every log it reaches"},
      {"ftp://example.com/feed", "update feed must use https, not \"ftp\""},
      {"FTP://example.com/feed", "update feed must use https, not \"FTP\""},
      {"/just/a/path",
       "update feed must be an absolute URL, for example https://files.example.com/endpoint"},
      {"example.com/feed",
       "update feed must be an absolute URL, for example https://files.example.com/endpoint"},
      {"mailto:ops@example.com",
       "update feed must be an absolute URL, for example https://files.example.com/endpoint"},
      {"https://example.com:80a/",
       "update feed is not a valid URL: parse \"https://example.com:80a/\": invalid port "
       "\":80a\" after host"},
      {"https://[::1/",
       "update feed is not a valid URL: parse \"https://[::1/\": missing ']' in host"},
      {"://example.com",
       "update feed is not a valid URL: parse \"://example.com\": missing protocol scheme"},
      {"https://exa mple.com/",
       "update feed is not a valid URL: parse \"https://exa mple.com/\": invalid character "
       "\" \" in host name"},
      {"https://example.com/%zz",
       "update feed is not a valid URL: parse \"https://example.com/%zz\": invalid URL "
       "escape \"%zz\""},
      {"https://example.com/\x01",
       "update feed is not a valid URL: parse \"https://example.com/\\x01\": net/url: "
       "invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto r = CheckSecureURL("update feed", c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().Message(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace kitbag
