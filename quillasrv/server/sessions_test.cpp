#include "quillasrv/server/sessions.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/base64.h"
#include "quillasrv/server/bcrypt.h"
#include "quillasrv/server/test_support.h"

namespace quillasrv::server {
namespace {

using namespace std::chrono_literals;

// One bcrypt hash per password for the whole file (cost 4 keeps tests fast;
// the comparison reads the cost from the hash).
const std::string& HashOf(const std::string& pw) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(pw);
  if (it == cache.end()) it = cache.emplace(pw, *BcryptHash(pw, 4)).first;
  return it->second;
}

class Sessions : public ::testing::Test {
 protected:
  Sessions() : mgr_(logweave::NewDiscard(), [this] { return now_; }) {
    store_ = std::make_shared<testing::MemoryUserStore>();
    EXPECT_TRUE(store_->Insert({"alice", HashOf("pw-a"), "rw"}));
    EXPECT_TRUE(store_->Insert({"svc1", HashOf("pw-s"), "svc"}));
    EXPECT_TRUE(store_->Insert({"reader", HashOf("pw-r"), "ro"}));
    mgr_.SetUserStore(store_);
    mgr_.SetMissHash(HashOf("miss"));
  }
  SysTime now_ = SysTime(std::chrono::seconds(1'800'000'000));
  std::shared_ptr<testing::MemoryUserStore> store_;
  SessionManager mgr_;
};

TEST_F(Sessions, TokensAre44UrlSafeCharacters) {
  auto t = GenerateToken();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 44u);
  EXPECT_EQ(t->back(), '=');
  EXPECT_EQ(t->find_first_of("+/"), std::string::npos);
  EXPECT_NE(*t, *GenerateToken());
}

TEST_F(Sessions, WrongUserAndWrongPasswordGiveTheSameAnswer) {
  auto unknown = mgr_.AuthenticateUser("nobody", "pw-a");
  auto wrong = mgr_.AuthenticateUser("alice", "nope");
  auto caseFolded = mgr_.AuthenticateUser("Alice", "pw-a");
  ASSERT_FALSE(unknown);
  ASSERT_FALSE(wrong);
  ASSERT_FALSE(caseFolded);
  EXPECT_EQ(unknown.error().Message(), "invalid username or password");
  EXPECT_EQ(wrong.error().Message(), unknown.error().Message());
  EXPECT_TRUE(
      platform::errors::Is(unknown.error(), quilla::NewError("invalid username or password")));
  ASSERT_TRUE(mgr_.AuthenticateUser("alice", "pw-a"));
  // A "$2y$" hash (as the installer writes) is accepted.
  std::string y = HashOf("pw-y");
  y[2] = 'y';
  ASSERT_TRUE(store_->Insert({"yuser", y, "admin"}));
  EXPECT_TRUE(mgr_.AuthenticateUser("yuser", "pw-y"));
}

TEST_F(Sessions, ValidUntilTheInstantOfExpiry) {
  auto s = mgr_.CreateSession({"alice", "", "rw"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ExpiresAt - s->CreatedAt, 60min);
  now_ = s->ExpiresAt;
  EXPECT_TRUE(mgr_.ValidateSession(s->Token));
  now_ += 1ns;
  EXPECT_FALSE(mgr_.ValidateSession(s->Token));
  EXPECT_EQ(mgr_.GetSessionStats(), 0u);  // removed by the failed validation
}

TEST_F(Sessions, LifetimeByRoleAndSetting) {
  mgr_.SetSessionTimeout(30min);
  auto rw = mgr_.CreateSession({"alice", "", "rw"});
  auto svc = mgr_.CreateSession({"svc1", "", "svc"});
  ASSERT_TRUE(rw && svc);
  EXPECT_EQ(rw->ExpiresAt - rw->CreatedAt, 30min);
  EXPECT_EQ(svc->ExpiresAt - svc->CreatedAt, std::chrono::seconds(1'324'512'000));
  EXPECT_TRUE(svc->IsAdmin());
  EXPECT_FALSE(rw->IsAdmin());
  EXPECT_TRUE(rw->HasWritePermission());
  EXPECT_FALSE((Session{"", "", "ro"}.HasWritePermission()));
  EXPECT_TRUE((Session{"", "", "other"}.HasWritePermission()));
}

TEST_F(Sessions, RefreshReplacesTheTokenExceptForService) {
  auto s = mgr_.CreateSession({"alice", "", "rw"});
  ASSERT_TRUE(s);
  now_ += 10min;
  auto r = mgr_.RefreshSession(s->Token);
  ASSERT_TRUE(r);
  EXPECT_NE(r->Token, s->Token);
  EXPECT_EQ(r->Token.size(), 44u);
  EXPECT_EQ(r->ExpiresAt, now_ + 60min);
  EXPECT_FALSE(mgr_.ValidateSession(s->Token));
  EXPECT_TRUE(mgr_.ValidateSession(r->Token));

  auto svc = mgr_.CreateSession({"svc1", "", "svc"});
  auto same = mgr_.RefreshSession(svc->Token);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Token, svc->Token);
  EXPECT_EQ(same->ExpiresAt, svc->ExpiresAt);

  auto missing = mgr_.RefreshSession(s->Token);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "invalid session token");
}

TEST_F(Sessions, CleanupStatsAndRemovalPerUser) {
  auto a1 = mgr_.CreateSession({"alice", "", "rw"});
  auto a2 = mgr_.CreateSession({"alice", "", "rw"});
  auto s1 = mgr_.CreateSession({"svc1", "", "svc"});
  ASSERT_TRUE(a1 && a2 && s1);
  EXPECT_EQ(mgr_.GetActiveSessionsForUser("alice"), 2u);
  EXPECT_EQ(mgr_.FindSessionsByUserID("alice").size(), 2u);
  mgr_.RemoveSession(a1->Token);
  mgr_.RemoveSession(a1->Token);  // twice is fine
  EXPECT_EQ(mgr_.GetSessionStats(), 2u);
  now_ += 61min;
  EXPECT_EQ(mgr_.CleanupExpiredSessions(), 1u);
  EXPECT_EQ(mgr_.GetSessionStats(), 1u);
  EXPECT_EQ(mgr_.RemoveAllSessionsForUser("svc1"), 1u);
  EXPECT_FALSE(mgr_.ValidateSession(s1->Token));
}

TEST_F(Sessions, LookalikeTokensDoNotMatch) {
  auto s = mgr_.CreateSession({"alice", "", "rw"});
  ASSERT_TRUE(s);
  std::string t = s->Token;
  EXPECT_FALSE(mgr_.ValidateSession(" " + t));
  EXPECT_FALSE(mgr_.ValidateSession(t.substr(0, 43)));
  t[5] = t[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(mgr_.ValidateSession(t));
  EXPECT_FALSE(mgr_.ValidateSession(""));
}

std::string B64UrlDecode(std::string_view s) {
  return *platform::Base64Decode(s, platform::Base64Form::RawURL);
}

TEST_F(Sessions, WebTokenClaimsSignatureAndWebOnlySession) {
  SetWebTokenSecret("test-secret");
  now_ = SysTime(std::chrono::milliseconds(1'800'000'000'700));  // .700 s
  auto web = mgr_.AuthenticateWeb("alice", "pw-a");
  ASSERT_TRUE(web);
  const std::string& jwt = web->first;
  size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
  ASSERT_NE(d1, d2);
  EXPECT_EQ(B64UrlDecode(jwt.substr(0, d1)), R"({"alg":"HS512","typ":"JWT"})");
  auto claims = nlohmann::ordered_json::parse(B64UrlDecode(jwt.substr(d1 + 1, d2 - d1 - 1)));
  std::vector<std::string> keys;
  for (auto& [k, v] : claims.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "role", "sub", "exp", "iat", "jti"}));
  EXPECT_EQ(claims["iat"], 1'800'000'000);
  EXPECT_EQ(claims["exp"], 1'800'000'000 + 86400);
  EXPECT_EQ(claims["role"], "rw");
  EXPECT_EQ(web->second, 1'800'000'000 + 3600);

  std::string input = jwt.substr(0, d2);
  unsigned char mac[64];
  unsigned int len = 0;
  HMAC(EVP_sha512(), "test-secret", 11, reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  EXPECT_EQ(B64UrlDecode(jwt.substr(d2 + 1)), std::string(reinterpret_cast<char*>(mac), len));

  // The token id names a session in the table, marked web-only.
  auto s = mgr_.ValidateSession(claims["jti"].get<std::string>());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->WebOnly);
  EXPECT_FALSE(mgr_.AuthenticateWeb("alice", "wrong"));
  EXPECT_TRUE(mgr_.UserExistsWeb("alice"));
  EXPECT_FALSE(mgr_.UserExistsWeb("ghost"));
  auto again = mgr_.GenerateWebToken("alice", "fresh-id");
  ASSERT_TRUE(again);
  EXPECT_TRUE(mgr_.ValidateSession("fresh-id"));
}

TEST(Bcrypt, HashAndCompare) {
  auto h = BcryptHash("secret", 4);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->starts_with("$2b$04$"));
  EXPECT_TRUE(BcryptCompare(*h, "secret"));
  EXPECT_FALSE(BcryptCompare(*h, "Secret"));
  EXPECT_FALSE(BcryptCompare("not-a-hash", "secret"));
  EXPECT_FALSE(BcryptHash(std::string(73, 'x'), 4));
  EXPECT_TRUE(BcryptHash(std::string(72, 'x'), 4));
  EXPECT_FALSE(NewMissHash().empty());
}

}  // namespace
}  // namespace quillasrv::server
