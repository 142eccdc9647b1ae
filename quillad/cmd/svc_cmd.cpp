#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "quillad/cmd/cmd.h"
#include "quillad/interfaces/settings.h"
#include "quillad/server/paths.h"
#include "quillad/service/service.h"
#include "quillasrv/server/users.h"

namespace quillad::cmd {

namespace svcmgr = platform::svcmgr;
using interfaces::Settings;

namespace {

// Sets the current service name from the command's flag; false (after the
// message, printed or logged) when it is empty.
bool TakeServiceName(const char* key, const std::shared_ptr<logweave::Logger>& logToo) {
  std::string name = Settings::Global().GetString(key);
  if (name.empty()) {
    const char* msg = "Service name not specified, use --servicename or -s to specify it";
    if (logToo) {
      logToo->Err().Comment("%s", msg).Write();
    } else {
      std::cout << msg << std::endl;
    }
    return false;
  }
  service::SetServiceName(name);
  return true;
}

void PrintInitFailure(const std::string& name, const std::string& path,
                      const platform::Error& err) {
  std::cout << "Error initializing users for service `" << name << "` from file `" << path
            << "`: " << err.Message() << std::endl;
  std::cout << "Please check that the system service is STOPPED or NON-EXISTENT," << std::endl;
  std::cout << "and that the initialization file is correct and accessible." << std::endl;
}

}  // namespace

int runSvcInstall() {
  auto logger = OpenCommandLogger("-install");
  if (!logger) return 1;
  auto& log = *logger;
  struct Closer {
    std::shared_ptr<logweave::Logger> l;
    ~Closer() { l->Close(); }
  } closer{log};
  if (!TakeServiceName("inst_servicename", nullptr)) return 1;
  const std::string name = service::CurrentServiceName();
  std::string initFile = Settings::Global().GetString("inst_initfile");
  auto status = service::ServiceStatus();
  if (!status.err && status.number != 9 && !initFile.empty()) {
    std::cout << "QuillaDB Server system service `" << name
              << "` already exists, refusing to initialize over it" << std::endl;
    std::cout << "Run the command without --initfile to update the service, or remove the "
                 "service first using `quillad svc remove -s "
              << name << "`" << std::endl;
    return 1;
  }
  if (!initFile.empty()) {
    auto abs = server::AbsolutePath(initFile);
    if (!abs) {
      log->Err()
          .Error(abs.error())
          .Comment("%s", "Error resolving absolute path for initialization file")
          .Write();
      return 1;
    }
    auto clean = server::CleanFilePath(*abs);
    if (!clean) {
      log->Err().Error(clean.error()).Comment("%s", "Invalid initialization file path").Write();
      return 1;
    }
    if (!server::FileExists(*clean)) {
      log->Err().Comment("%s", "Initialization file does not exist: " + *clean).Write();
      return 1;
    }
    log->Dbg().Comment("%s", "Using initialization file: " + *clean).Write();
    if (auto st = quillasrv::server::InitUsersFromFile(*clean, true); !st) {
      PrintInitFailure(name, *clean, st.error());
      return 1;
    }
    std::cout << "QuillaDB Server initialized successfully" << std::endl;
  }
  auto out = service::InstallService(log);
  if (out.err) {
    std::cout << out.err.Message() << std::endl;
    return 1;
  }
  std::cout << "QuillaDB Server system service `" << name << "`: unit file "
            << service::UnitActionWord(out.action) << std::endl;
  return 0;
}

int runSvcRemove() {
  auto logger = OpenCommandLogger("-remove");
  if (!logger) return 1;
  struct Closer {
    std::shared_ptr<logweave::Logger> l;
    ~Closer() { l->Close(); }
  } closer{*logger};
  if (!TakeServiceName("remove_servicename", nullptr)) return 1;
  if (auto st = service::RemoveService(*logger); !st) {
    std::cout << st.error().Message() << std::endl;
    return 1;
  }
  return 0;
}

int runSvcStart() {
  auto logger = OpenCommandLogger("-start");
  if (!logger) return 1;
  struct Closer {
    std::shared_ptr<logweave::Logger> l;
    ~Closer() { l->Close(); }
  } closer{*logger};
  if (!TakeServiceName("start_servicename", *logger)) return 1;
  if (auto st = service::StartService(*logger); !st) {
    (*logger)->Err().Error(st.error()).Comment("%s", "could not start the service").Write();
    return 1;
  }
  return 0;
}

int runSvcStop() {
  auto logger = OpenCommandLogger("-stop");
  if (!logger) return 1;
  struct Closer {
    std::shared_ptr<logweave::Logger> l;
    ~Closer() { l->Close(); }
  } closer{*logger};
  if (!TakeServiceName("stop_servicename", nullptr)) return 1;
  if (auto st = service::controlService(svcmgr::Cmd::Stop, svcmgr::State::Stopped); !st) {
    std::cout << st.error().Message() << std::endl;
    return 1;
  }
  return 0;
}

int runSvcRestart() {
  auto logger = OpenCommandLogger("-restart");
  if (!logger) return 1;
  struct Closer {
    std::shared_ptr<logweave::Logger> l;
    ~Closer() { l->Close(); }
  } closer{*logger};
  if (!TakeServiceName("restart_servicename", nullptr)) return 1;
  if (auto st = service::controlService(svcmgr::Cmd::Stop, svcmgr::State::Stopped); !st) {
    std::cout << st.error().Message() << std::endl;
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (auto st = service::StartService(*logger); !st) {
    std::cout << st.error().Message() << std::endl;
    return 1;
  }
  return 0;
}

int runSvcStatus() {
  if (!TakeServiceName("status_servicename", nullptr)) return 1;
  auto s = service::ServiceStatus();
  if (s.err) {
    std::cout << s.err.Message() << std::endl;
    return 1;
  }
  std::cout << "[" << s.number << "] " << s.word << std::endl;
  return 0;
}

}  // namespace quillad::cmd
