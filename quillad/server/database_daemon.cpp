#include "quillad/server/database_daemon.h"

#include <iostream>
#include <string>

#include "platform/errors.h"
#include "quillad/interfaces/settings.h"
#include "quillad/server/paths.h"
#include "quillasrv/server/config.h"
#include "quillasrv/server/server.h"

namespace quillad::server {

namespace errors = platform::errors;
using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

class DatabaseDaemon final : public interfaces::Server {
 public:
  Status Start() override {
    std::string cfg = interfaces::Settings::Global().GetString("cfg");
    if (cfg.empty()) {
      std::cout << "Configuration file not specified, use --cfg or -c to specify it" << std::endl;
      return Fail(errors::New("configuration file not specified, use --cfg or -c to specify it"));
    }
    auto abs = AbsolutePath(cfg);
    if (!abs) {
      std::cout << "Error resolving absolute path for configuration file: " << abs.error().Message()
                << std::endl;
      return Fail(
          errors::WrapMsg(abs.error(), "error resolving absolute path for configuration file"));
    }
    auto clean = CleanFilePath(*abs);
    if (!clean) {
      std::cout << "Invalid configuration file path: " << clean.error().Message() << std::endl;
      return Fail(errors::WrapMsg(clean.error(), "invalid configuration file path"));
    }
    if (!FileExists(*clean)) {
      std::cout << "Configuration file does not exist: " << *clean << std::endl;
      return Fail(errors::New("configuration file does not exist: " + *clean));
    }
    auto conf = quillasrv::server::ConfigFromFile(*clean);
    if (!conf) {
      std::cout << "Error reading configuration file: " << conf.error().Message() << std::endl;
      return Fail(errors::WrapMsg(conf.error(), "error reading configuration file"));
    }
    // The server is kept even when Start fails, so that HandleStop can
    // take down whatever it opened.
    auto made = quillasrv::server::Server::New(*conf);
    if (!made) return Fail(made.error());
    quillaServer = std::move(*made);
    return quillaServer->Start();
  }

  Status HandleStop() override {
    if (!quillaServer) return Ok();
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), kServerStopBound);
    auto st = quillaServer->Stop(ctx);
    cancel();
    return st;
  }

  std::unique_ptr<quillasrv::server::Server> quillaServer;
};

}  // namespace

std::unique_ptr<interfaces::Server> NewDatabaseDaemon() {
  return std::make_unique<DatabaseDaemon>();
}

}  // namespace quillad::server
