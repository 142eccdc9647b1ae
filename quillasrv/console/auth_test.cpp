#include <gtest/gtest.h>

#include "platform/base64.h"
#include "quillasrv/console/internal.h"
#include "quillasrv/server/sessions.h"

namespace quillasrv::console {
namespace {

std::string B64(std::string_view s) { return platform::Base64Encode(s, platform::Base64Form::RawURL); }

TEST(ParseWebToken, AcceptsOnlyLiveTokensSignedWithTheKey) {
  server::SetWebTokenSecret("key-one");
  auto now = std::chrono::system_clock::now();
  auto good = server::GenerateJWT("alice", "jti-1", "rw", now);
  auto old = server::GenerateJWT("alice", "jti-2", "rw", now - std::chrono::hours(25));
  ASSERT_TRUE(good && old);
  RevokedTokens revoked(logweave::NewDiscard());

  auto c = ParseWebToken(*good, "key-one", revoked);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->sub, "alice");
  EXPECT_EQ(c->role, "rw");
  EXPECT_EQ(c->jti, "jti-1");
  EXPECT_EQ(c->exp - c->iat, 86400);

  std::string body = good->substr(good->find('.') + 1);
  body = body.substr(0, body.find('.'));
  struct Case {
    std::string name, token, key;
  } refused[] = {
      {"other key", *good, "key-two"},
      {"expired", *old, "key-one"},
      {"alg none", B64(R"({"alg":"none","typ":"JWT"})") + "." + body + ".", "key-one"},
      {"altered body", good->substr(0, good->find('.') + 1) + B64(R"({"sub":"root","role":"admin","exp":99999999999})") +
                           good->substr(good->rfind('.')), "key-one"},
      {"not a token", "abc", "key-one"},
      {"empty key", *good, ""},
  };
  for (const auto& tc : refused) EXPECT_FALSE(ParseWebToken(tc.token, tc.key, revoked)) << tc.name;

  revoked.Revoke("jti-1");
  auto r = ParseWebToken(*good, "key-one", revoked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "revoked token");
}

}  // namespace
}  // namespace quillasrv::console
