// The database server's web console: one HTTP or HTTPS listener serving the
// embedded browser application and a JSON REST API ("/api/auth" sign-in
// with web tokens, "/api/v1" databases, collections, documents, queries,
// users, statistics, configuration, backups, exports and imports) and
// Prometheus metrics ("/metrics").
//
// The console reaches data only through its Backend, which runs commands
// through the server's command processor under the caller's session (made
// from the caller's web token), so the processor applies the caller's
// rights.
//
// Use from the server program, after the server started:
//   auto c = console::New(console::NewServerBackend(server));
//   if (!c || !(*c)->Start()) ... the start fails;
//   ... on stop: (*c)->Stop();   // 10 s grace for requests in flight
//
// Thread-safety: Start and Stop are for the owning thread; requests are
// served concurrently, one thread per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logweave/logger.h"
#include "platform/errors.h"
#include "platform/http/router.h"
#include "platform/http/static_files.h"
#include "quilla/interfaces.h"
#include "quillasrv/server/commands.h"
#include "quillasrv/server/config.h"
#include "quillasrv/server/dbcache.h"
#include "quillasrv/server/users.h"

namespace quillasrv::server {
class Server;
}

namespace quillasrv::console {

// What the console needs of the database server.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs a command through the server's command processor.
  virtual platform::Result<server::CommandResult> Process(server::Command& c) = 0;
  // Web sign-in: checks the password, stores a web-only session and signs a
  // web token; returns the token and the session's expiry (Unix seconds).
  virtual platform::Result<std::pair<std::string, int64_t>> AuthenticateWeb(
      std::string_view user, std::string_view password) = 0;
  virtual bool UserExistsWeb(std::string_view user) = 0;
  // A new web token with the user's current role under tokenID.
  virtual platform::Result<std::pair<std::string, int64_t>> GenerateWebToken(
      std::string_view user, std::string_view tokenID) = 0;
  // The key that verifies web tokens (the signing secret).
  virtual std::string WebTokenKey() = 0;
  virtual std::string NewUID() = 0;
  virtual std::string NodeID() = 0;
  // The server configuration in force.
  virtual server::ServerConfig Config() = 0;
  virtual nlohmann::json ServerStats() = 0;
  // The registry of databases.
  virtual platform::Result<std::vector<server::DatabaseMeta>> ListDatabases() = 0;
  // A user of the metadata database ("document not found" when absent).
  virtual platform::Result<server::ServerUser> GetUser(std::string_view id) = 0;
  // An existing database, never creating one; null when it does not exist.
  virtual platform::Result<std::shared_ptr<quilla::Database>> ExistingDatabase(
      std::string_view name) = 0;
  virtual std::shared_ptr<logweave::Logger> Logger() = 0;
};

// The backend over a running server. It makes the process's web-token
// signing secret (32 random bytes, set with the server's
// SetWebTokenSecret) and keeps it to verify tokens: one console per
// process.
platform::Result<std::unique_ptr<Backend>> NewServerBackend(server::Server& srv);

struct Options {
  // Folder of the temporary files of uploads and downloads; empty: the
  // system's temporary folder.
  std::string tempDir;
  // Largest upload body (restore, import, analyses); larger ones get 413.
  int64_t maxUploadBytes = int64_t{4} << 30;
  // A folder whose files replace the embedded application when it exists
  // (relative to the working directory).
  std::string overrideDir = "web/static-vue";
};

class WebConsole {
 public:
  virtual ~WebConsole() = default;
  // Starts listening on the settings' address (TLS when enabled) and serves
  // on a task of its own; fails at once when TLS is enabled without the
  // files, the key pair cannot be loaded or the address cannot be bound.
  virtual platform::Status Start() = 0;
  // Stops accepting, lets requests in flight end within 10 s, then closes
  // what is left. Idempotent.
  virtual void Stop() = 0;
  // The bound address once started ("127.0.0.1:31173").
  virtual std::string ListenAddress() = 0;
  // A failure of the serving task after Start, once; none otherwise.
  virtual platform::Error CheckError() = 0;
  // The router (for in-process use and tests).
  virtual platform::http::Router& Router() = 0;
};

// Builds the console and its router from the backend's configuration.
// Fails when the request log cannot be made.
platform::Result<std::unique_ptr<WebConsole>> New(std::shared_ptr<Backend> backend,
                                                  Options opts = {});

// The application files compiled into the program.
std::vector<platform::http::EmbeddedFile> EmbeddedWebFiles();

}  // namespace quillasrv::console
