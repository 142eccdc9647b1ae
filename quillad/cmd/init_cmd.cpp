#include <cstdlib>
#include <iostream>
#include <string>

#include "quillad/cmd/cmd.h"
#include "quillad/interfaces/settings.h"
#include "quillad/server/paths.h"
#include "quillad/service/service.h"
#include "quillasrv/server/users.h"

namespace quillad::cmd {

using interfaces::Settings;

namespace {
// A container installation has no service manager: exactly "1".
bool ContainerMode() {
  const char* v = std::getenv("KX_CONTAINER_MODE");
  return v != nullptr && std::string(v) == "1";
}
}  // namespace

int runInit() {
  if (!ContainerMode()) {
    std::string name = Settings::Global().GetString("init_servicename");
    if (name.empty()) {
      std::cout << "Service name not specified, use --servicename or -s to specify it" << std::endl;
      return 1;
    }
    service::SetServiceName(name);
    auto status = service::ServiceStatus();
    if (status.err) {
      std::cout << status.err.Message() << std::endl;
      return 1;
    }
    if (status.number == 4) {
      std::cout << "QuillaDB Server system service `" << name
                << "` is already running, cannot initialize a running service" << std::endl;
      return 1;
    }
  }
  std::string initFile = Settings::Global().GetString("initfile");
  if (initFile.empty()) {
    std::cout << "Initialization file not specified, use --initfile or -i to specify it"
              << std::endl;
    return 1;
  }
  auto abs = server::AbsolutePath(initFile);
  if (!abs) {
    std::cout << "Error resolving absolute path for initialization file: " << abs.error().Message()
              << std::endl;
    return 1;
  }
  auto clean = server::CleanFilePath(*abs);
  if (!clean) {
    std::cout << "Invalid initialization file path: " << clean.error().Message() << std::endl;
    return 1;
  }
  if (!server::FileExists(*clean)) {
    std::cout << "Initialization file does not exist: " << *clean << std::endl;
    return 1;
  }
  std::cout << "Initialization file: " << *clean << std::endl;
  bool hard = Settings::Global().GetBool("hard");
  if (hard) {
    std::cout << "Hard initialization requested, existing metadata database will be overwritten"
              << std::endl;
  } else {
    std::cout << "Soft initialization requested, existing metadata database will not be "
                 "overwritten"
              << std::endl;
  }
  if (auto st = quillasrv::server::InitUsersFromFile(*clean, hard); !st) {
    std::cout << "Error initializing users for service `" << service::CurrentServiceName()
              << "` from file `" << *clean << "`: " << st.error().Message() << std::endl;
    std::cout << "Please check that the system service is STOPPED or NON-EXISTENT," << std::endl;
    std::cout << "and that the initialization file is correct and accessible." << std::endl;
    return 1;
  }
  std::cout << "QuillaDB Server initialized successfully" << std::endl;
  return 0;
}

}  // namespace quillad::cmd
