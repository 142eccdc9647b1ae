#include "quillasrv/server/sessions.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>

#include "platform/base64.h"
#include "platform/hex.h"
#include "quilla/errors.h"
#include "quillasrv/server/bcrypt.h"

namespace quillasrv::server {
namespace {

int64_t UnixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

platform::Error InvalidUserOrPassword() { return quilla::NewError("invalid username or password"); }

// The web token secret: written once at server construction, read by every
// signer.
std::atomic<std::shared_ptr<const std::string>>& WebSecret() {
  static std::atomic<std::shared_ptr<const std::string>> secret;
  return secret;
}

}  // namespace

platform::Result<std::string> GenerateToken() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof(buf)) != 1) {
    return platform::Fail(quilla::NewError("failed to generate secure token",
                                           platform::errors::New("random source failed")));
  }
  std::string raw(reinterpret_cast<const char*>(buf), sizeof(buf));
  OPENSSL_cleanse(buf, sizeof(buf));
  return platform::Base64Encode(raw, platform::Base64Form::URL);
}

std::string NewMissHash() {
  unsigned char buf[32];
  std::string seed;
  if (RAND_bytes(buf, sizeof(buf)) == 1) {
    // bcrypt takes no zero bytes and at most 72: hash the hex form of 32
    // random bytes (64 characters).
    seed = platform::HexEncode(std::span<const uint8_t>(buf, sizeof(buf)));
  }
  if (auto h = BcryptHash(seed)) return *h;
  auto again = BcryptHash("");
  return again ? *again : std::string();
}

void SetWebTokenSecret(std::string secret) {
  WebSecret().store(std::make_shared<const std::string>(std::move(secret)));
}

platform::Result<std::string> GenerateJWT(std::string_view user, std::string_view tokenID,
                                          std::string_view role, SysTime now) {
  auto secret = WebSecret().load();
  if (!secret || secret->empty()) {
    return platform::Fail(platform::errors::New("web token signing secret is not set"));
  }
  int64_t iat = UnixSeconds(now);
  nlohmann::ordered_json claims;
  claims["seq"] = 0;
  claims["role"] = role;
  if (!user.empty()) claims["sub"] = user;
  claims["exp"] = iat + 24 * 3600;
  claims["iat"] = iat;
  if (!tokenID.empty()) claims["jti"] = tokenID;
  std::string head =
      platform::Base64Encode(R"({"alg":"HS512","typ":"JWT"})", platform::Base64Form::RawURL);
  std::string body = platform::Base64Encode(claims.dump(), platform::Base64Form::RawURL);
  std::string signingInput = head + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha512(), secret->data(), static_cast<int>(secret->size()),
           reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
           &macLen) == nullptr) {
    return platform::Fail(platform::errors::New("failed to sign web token"));
  }
  return signingInput + "." +
         platform::Base64Encode(std::span<const uint8_t>(mac, macLen),
                                platform::Base64Form::RawURL);
}

SessionManager::SessionManager(std::shared_ptr<logweave::Logger> logger, NowFunc now)
    : logger_(logger ? std::move(logger) : logweave::NewDiscard()), now_(std::move(now)) {}

void SessionManager::SetUserStore(std::shared_ptr<UserStore> store) {
  users_.store(std::move(store));
}

void SessionManager::SetMissHash(std::string hash) {
  missHash_.store(std::make_shared<const std::string>(std::move(hash)));
}

std::string SessionManager::Key(std::string_view token) const {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof(d));
}

const SessionManager::Entry* SessionManager::FindLocked(std::string_view token) const {
  auto it = sessions_.find(Key(token));
  if (it == sessions_.end()) return nullptr;
  const std::string& t = it->second.session.Token;
  if (t.size() != token.size() || CRYPTO_memcmp(t.data(), token.data(), t.size()) != 0) {
    return nullptr;
  }
  return &it->second;
}

void SessionManager::Store(Session s) {
  std::string key = Key(s.Token);
  std::unique_lock lock(mu_);
  sessions_[key] = Entry{std::move(s)};
}

platform::Result<ServerUser> SessionManager::AuthenticateUser(std::string_view name,
                                                              std::string_view password) {
  auto store = users_.load();
  if (!store) {
    return platform::Fail(quilla::NewError("failed to get users collection",
                                           platform::errors::New("metadata database is not open")));
  }
  auto user = store->Get(name);
  if (!user) {
    // Spend one bcrypt comparison, as for a known user, so that the answer's
    // time does not tell whether the user exists.
    auto miss = missHash_.load();
    (void)BcryptCompare(miss ? *miss : std::string(), password);  // only its time counts
    return platform::Fail(InvalidUserOrPassword());
  }
  if (!BcryptCompare(user->Password, password)) return platform::Fail(InvalidUserOrPassword());
  return user;
}

std::chrono::nanoseconds SessionManager::GetSessionTimeout(std::string_view role) const {
  if (role == kRoleService) return kServiceSessionLifetime;
  std::shared_lock lock(mu_);
  return sessionTimeout_;
}

void SessionManager::SetSessionTimeout(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  sessionTimeout_ = d;
}

platform::Result<Session> SessionManager::CreateSession(const ServerUser& user) {
  auto token = GenerateToken();
  if (!token) return platform::Fail(token.error());
  SysTime now = Now();
  Session s{*token, user.ID, user.Role, now,
            now + std::chrono::duration_cast<SysTime::duration>(GetSessionTimeout(user.Role))};
  Store(s);
  logger_->Trc()
      .Svc("quilla-srv")
      .Fn("CreateSession")
      .User(s.UserID)
      .Time("expiresAt", s.ExpiresAt)
      .Comment("session created")
      .Write();
  return s;
}

std::optional<Session> SessionManager::ValidateSession(std::string_view token) {
  Session found;
  {
    std::shared_lock lock(mu_);
    const Entry* e = FindLocked(token);
    if (!e) return std::nullopt;
    found = e->session;
  }
  if (Now() > found.ExpiresAt) {
    {
      std::unique_lock lock(mu_);
      if (FindLocked(token)) sessions_.erase(Key(token));
    }
    logger_->Trc()
        .Svc("quilla-srv")
        .Fn("ValidateSession")
        .User(found.UserID)
        .Time("expiresAt", found.ExpiresAt)
        .Comment("Session expired")
        .Write();
    return std::nullopt;
  }
  return found;
}

void SessionManager::RemoveSession(std::string_view token) {
  std::unique_lock lock(mu_);
  if (FindLocked(token)) sessions_.erase(Key(token));
}

platform::Result<Session> SessionManager::RefreshSession(std::string_view token) {
  Session old;
  {
    std::shared_lock lock(mu_);
    const Entry* e = FindLocked(token);
    if (!e) return platform::Fail(quilla::NewError("invalid session token"));
    old = e->session;
  }
  if (old.Role == kRoleService) return old;
  auto lifetime = GetSessionTimeout(old.Role);
  auto fresh = GenerateToken();
  if (!fresh) return platform::Fail(fresh.error());
  SysTime now = Now();
  Session s{*fresh,
            old.UserID,
            old.Role,
            now,
            now + std::chrono::duration_cast<SysTime::duration>(lifetime),
            old.WebOnly};
  {
    std::unique_lock lock(mu_);
    if (FindLocked(token)) sessions_.erase(Key(token));
    sessions_[Key(s.Token)] = Entry{s};
  }
  logger_->Trc()
      .Svc("quilla-srv")
      .Fn("RefreshSession")
      .User(s.UserID)
      .Time("expiresAt", s.ExpiresAt)
      .Comment("session refreshed")
      .Write();
  return s;
}

size_t SessionManager::CleanupExpiredSessions() {
  SysTime now = Now();
  std::vector<std::string> expired;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, e] : sessions_) {
      if (e.session.ExpiresAt < now) expired.push_back(key);
    }
  }
  if (expired.empty()) return 0;
  std::unique_lock lock(mu_);
  for (const auto& key : expired) sessions_.erase(key);
  return expired.size();
}

size_t SessionManager::GetSessionStats() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

size_t SessionManager::GetActiveSessionsForUser(std::string_view user) const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [key, e] : sessions_) n += e.session.UserID == user;
  return n;
}

std::vector<std::string> SessionManager::FindSessionsByUserID(std::string_view user) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [key, e] : sessions_) {
    if (e.session.UserID == user) out.push_back(e.session.Token);
  }
  return out;
}

size_t SessionManager::RemoveAllSessionsForUser(std::string_view user) {
  std::vector<std::string> tokens = FindSessionsByUserID(user);
  std::unique_lock lock(mu_);
  for (const auto& t : tokens) sessions_.erase(Key(t));
  return tokens.size();
}

platform::Result<std::pair<std::string, int64_t>> SessionManager::AuthenticateWeb(
    std::string_view name, std::string_view password) {
  auto user = AuthenticateUser(name, password);
  if (!user) return platform::Fail(user.error());
  auto token = GenerateToken();
  if (!token) return platform::Fail(token.error());
  SysTime now = Now();
  SysTime expiry =
      now + std::chrono::duration_cast<SysTime::duration>(GetSessionTimeout(user->Role));
  auto jwt = GenerateJWT(user->ID, *token, user->Role, now);
  if (!jwt) return platform::Fail(jwt.error());
  Store(Session{*token, user->ID, user->Role, now, expiry, true});
  return std::make_pair(*jwt, UnixSeconds(expiry));
}

bool SessionManager::UserExistsWeb(std::string_view name) {
  auto store = users_.load();
  return store && store->Get(name).has_value();
}

platform::Result<std::pair<std::string, int64_t>> SessionManager::GenerateWebToken(
    std::string_view name, std::string_view tokenID) {
  auto store = users_.load();
  if (!store) {
    return platform::Fail(quilla::NewError("failed to get users collection",
                                           platform::errors::New("metadata database is not open")));
  }
  auto user = store->Get(name);
  if (!user) return platform::Fail(user.error());
  SysTime now = Now();
  auto jwt = GenerateJWT(name, tokenID, user->Role, now);
  if (!jwt) return platform::Fail(jwt.error());
  SysTime expiry =
      now + std::chrono::duration_cast<SysTime::duration>(GetSessionTimeout(user->Role));
  Store(Session{std::string(tokenID), std::string(name), user->Role, now, expiry, true});
  return std::make_pair(*jwt, UnixSeconds(expiry));
}

}  // namespace quillasrv::server
