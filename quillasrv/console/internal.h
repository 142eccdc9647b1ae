// Shared pieces of the console's handlers: the console object, the web
// token check, the revoked-token set and the request helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "httplog/httplog.h"
#include "kitbag/bounded_ttl_map.h"
#include "platform/http/exchange.h"
#include "platform/http/server.h"
#include "quillasrv/console/console.h"

namespace quillasrv::console {

using platform::Status;
using platform::http::Exchange;

// The claims of a verified web token.
struct Claims {
  std::string token;  // the compact token
  std::string sub, role, jti;
  int64_t seq = 0, iat = 0, exp = 0;
};

// Web token ids that may no longer be used, each kept 24 hours; at most
// 1,000,000 (the oldest goes first). Keys are digests of the ids.
class RevokedTokens {
 public:
  explicit RevokedTokens(std::shared_ptr<logweave::Logger> log);
  void Revoke(std::string_view jti);
  bool Contains(std::string_view jti);

 private:
  std::shared_ptr<logweave::Logger> log_;
  kitbag::BoundedTTLMap<bool> map_;
};

// Verifies a compact token (HS256/384/512 under key, not expired, the
// console's claims): the claims, or "invalid token", "invalid token
// claims", "revoked token".
platform::Result<Claims> ParseWebToken(std::string_view token, const std::string& key,
                                       RevokedTokens& revoked);

// {"message", "type"}.
Status Msg(Exchange& ex, int code, std::string_view message, std::string_view type = "error");

class Console final : public WebConsole {
 public:
  Console(std::shared_ptr<Backend> b, Options o);
  ~Console() override;

  platform::Status Setup();
  platform::Status Start() override;
  void Stop() override;
  std::string ListenAddress() override;
  platform::Error CheckError() override;
  platform::http::Router& Router() override { return router_; }

  // Request helpers.
  const Claims* ClaimsOf(Exchange& ex);
  // The command's context (a background context with the caller's session)
  // and node id, then the processor.
  platform::Result<server::CommandResult> Run(Exchange& ex, server::Command& c);
  // The request body decoded as JSON ("request body is empty" without one).
  platform::Result<nlohmann::json> ExtractJSON(Exchange& ex);
  int64_t HardLimit();

  // Handlers.
  Status Login(Exchange& ex);
  Status Logout(Exchange& ex);
  Status Refresh(Exchange& ex);
  Status ListDatabases(Exchange& ex);
  Status CreateDatabase(Exchange& ex);
  Status GetDatabase(Exchange& ex);
  Status DropDatabase(Exchange& ex);
  Status ListCollections(Exchange& ex, bool ex2);
  Status CreateCollection(Exchange& ex);
  Status GetCollection(Exchange& ex);
  Status DeleteCollection(Exchange& ex);
  Status ListUsers(Exchange& ex);
  Status CreateUser(Exchange& ex);
  Status GetUser(Exchange& ex);
  Status UpdateUser(Exchange& ex);
  Status DeleteUser(Exchange& ex);
  Status GetStats(Exchange& ex);
  Status GetConfig(Exchange& ex);
  Status GenerateUID(Exchange& ex);
  Status ListDocuments(Exchange& ex);
  Status WriteDocument(Exchange& ex, bool replace);
  Status GetDocument(Exchange& ex);
  Status DeleteDocument(Exchange& ex);
  Status DocumentExists(Exchange& ex);
  Status DeleteManyDocuments(Exchange& ex);
  Status CountDocuments(Exchange& ex);
  Status QueryDocuments(Exchange& ex, bool pureJSON);
  Status Download(Exchange& ex, bool json);
  Status Upload(Exchange& ex, int kind);

 private:
  void Routes(const server::WebUISettings& w);

  std::shared_ptr<Backend> b_;
  Options opts_;
  std::shared_ptr<logweave::Logger> log_;
  std::string key_;
  std::unique_ptr<RevokedTokens> revoked_;
  std::shared_ptr<httplog::RequestLogMiddleware> reqLog_;
  platform::http::Router router_;
  std::shared_ptr<platform::http::FileSystem> embedded_;
  std::unique_ptr<platform::http::Server> server_;
  std::jthread serveTask_;
  std::mutex errMu_;
  platform::Error err_;
  std::string addr_;
};

}  // namespace quillasrv::console
