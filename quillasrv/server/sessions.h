// Sessions of signed-in users, held in memory by each server node, and the
// signed web tokens of the web console on top of the same table.
//
// Tokens: 32 bytes from the cryptographic random source in URL-safe base64
// with padding (44 characters). They are secrets: no log line or error text
// carries one. The table is keyed by a digest of the token, and the token
// itself is compared in constant time, so a look-up's timing tells nothing
// about stored tokens.
//
// Sessions made for the web console (AuthenticateWeb, GenerateWebToken) are
// marked web-only: the console finds them by its token id, but the gRPC
// interceptors do not accept their token as a bearer token, so a leaked web
// token is no gRPC credential.
//
// Thread-safety: SessionManager is safe for concurrent use (one read/write
// lock guards the table and the lifetime); Session records never change
// once made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logweave/logger.h"
#include "platform/errors.h"
#include "quillasrv/server/users.h"

namespace quillasrv::server {

using SysTime = std::chrono::system_clock::time_point;

struct Session {
  std::string Token;
  std::string UserID;
  UserRole Role;
  SysTime CreatedAt{};
  SysTime ExpiresAt{};
  bool WebOnly = false;

  // Every role but "ro" (also roles that are not one of the four).
  bool HasWritePermission() const { return Role != kRoleReadOnly; }
  bool IsAdmin() const { return RoleIsAdmin(Role); }
};

// "svc" sessions last 42 x 365 days.
inline constexpr std::chrono::seconds kServiceSessionLifetime{42LL * 365 * 24 * 3600};

class SessionManager {
 public:
  using NowFunc = std::function<SysTime()>;

  explicit SessionManager(std::shared_ptr<logweave::Logger> logger, NowFunc now = {});
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The users collection used for sign-in; set when the metadata database
  // is open.
  void SetUserStore(std::shared_ptr<UserStore> store);
  // The hash compared when a sign-in names a user that does not exist.
  void SetMissHash(std::string hash);

  // Checks name and password against the stored bcrypt hash. Every
  // failure (unknown user, unreadable record, wrong password) is the same
  // "invalid username or password" after one bcrypt comparison.
  platform::Result<ServerUser> AuthenticateUser(std::string_view name, std::string_view password);

  platform::Result<Session> CreateSession(const ServerUser& user);
  // Valid while now is not after ExpiresAt; an expired session is removed.
  // Never extends a session.
  std::optional<Session> ValidateSession(std::string_view token);
  void RemoveSession(std::string_view token);
  // A new token for the session ("svc": the same session unchanged); the
  // old token is invalid from then on. "invalid session token" when absent.
  platform::Result<Session> RefreshSession(std::string_view token);
  size_t CleanupExpiredSessions();
  void SetSessionTimeout(std::chrono::nanoseconds d);
  std::chrono::nanoseconds GetSessionTimeout(std::string_view role) const;

  size_t GetSessionStats() const;
  size_t GetActiveSessionsForUser(std::string_view user) const;
  std::vector<std::string> FindSessionsByUserID(std::string_view user) const;
  size_t RemoveAllSessionsForUser(std::string_view user);

  // Web console sign-in: a web-only session and its web token (HS512,
  // 24 hours); returns the token and the session's expiry in Unix seconds.
  platform::Result<std::pair<std::string, int64_t>> AuthenticateWeb(std::string_view name,
                                                                    std::string_view password);
  bool UserExistsWeb(std::string_view name);
  platform::Result<std::pair<std::string, int64_t>> GenerateWebToken(std::string_view name,
                                                                     std::string_view tokenID);

  SysTime Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

 private:
  struct Entry {
    Session session;
  };
  std::string Key(std::string_view token) const;
  const Entry* FindLocked(std::string_view token) const;
  void Store(Session s);

  std::shared_ptr<logweave::Logger> logger_;
  NowFunc now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> sessions_;  // digest of token -> entry
  std::chrono::nanoseconds sessionTimeout_{std::chrono::minutes(60)};
  std::atomic<std::shared_ptr<UserStore>> users_;
  std::atomic<std::shared_ptr<const std::string>> missHash_;
};

// A new session token (32 random bytes, URL-safe base64, 44 characters).
platform::Result<std::string> GenerateToken();

// A bcrypt hash of 32 fresh random bytes, made once per server.
std::string NewMissHash();

// The process-wide signing secret of web tokens: set once, before anything
// signs or verifies.
void SetWebTokenSecret(std::string secret);

// The compact HS512 token {"seq":0,"role","sub","exp","iat","jti"}.
platform::Result<std::string> GenerateJWT(std::string_view user, std::string_view tokenID,
                                          std::string_view role, SysTime now);

}  // namespace quillasrv::server
