// The service of the database server: registration with the service
// manager, control from the command line, and the run of the server in the
// foreground or under the service manager.
//
// Every operation acts on the current service name, which each service
// command sets from its own flag; a running server always knows itself as
// "quillad". The service manager's state lives in the folder "services" of
// the data folder.
//
// Thread-safety: the operations are meant for the single command a process
// runs; the current service name is safe to read and set from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logweave/logger.h"
#include "platform/errors.h"
#include "platform/svcmgr.h"
#include "quillad/interfaces/server.h"

namespace quillad::service {

inline constexpr std::string_view kDefaultServiceName = "quillad";
inline constexpr std::string_view kDisplayName = "QuillaDB Server";
inline constexpr std::string_view kDescription =
    "Lightweight, high-performance, document-oriented NoSQL database server by Korvalith, Inc.";

// How long the whole stop may take, and the pause of a restart between
// the stop and the start.
inline constexpr auto kStopBound = std::chrono::seconds(30);
inline constexpr auto kControlPoll = std::chrono::milliseconds(300);

std::string CurrentServiceName();
void SetServiceName(std::string name);

// The folder of the service manager's state: "services" in the data folder.
std::string ServiceStateDir();

// What InstallService did: 0 "created", 1 "unchanged".
enum class UnitAction { Created = 0, Unchanged = 1 };
std::string_view UnitActionWord(UnitAction a);

struct InstallOutcome {
  UnitAction action = UnitAction::Created;
  std::string detail;
  platform::Error err;
};

// The number and word of the service's state: 1 to 7 as the service manager
// reports them, 9 "non-existent" when no service of the name is registered,
// 0 "unknown" with err set when the state could not be read.
struct StatusOutcome {
  int number = 0;
  std::string word;
  platform::Error err;
};

// Makes the daemon object that serves; the default makes the real one.
using ServerFactory = std::function<std::unique_ptr<interfaces::Server>()>;
void SetServerFactory(ServerFactory f);

// Set when a stop did not finish within its bound; the program then ends
// at once without waiting for the stuck stop.
inline const platform::Error ErrStopTimedOut =
    platform::Error::Sentinel("the server did not stop within 30s");

// Runs the server: under the service manager as its service, otherwise in
// the foreground until an interrupt, terminate or hang-up signal, then
// stops it within 30 s. Fails with ErrStopTimedOut when the stop overran,
// and with the start's or the stop's error.
platform::Status RunService(const std::shared_ptr<logweave::Logger>& logger);

// The program's absolute path.
platform::Result<std::string> exePath();
// "serve", "-c" and the absolute path of the "cfg" setting (the working
// folder when it is empty).
std::vector<std::string> getCompleteArgs();

InstallOutcome InstallService(const std::shared_ptr<logweave::Logger>& logger);
platform::Status RemoveService(const std::shared_ptr<logweave::Logger>& logger);
platform::Status StartService(const std::shared_ptr<logweave::Logger>& logger);
// Sends the control and waits (polling every 300 ms, at most 30 s) until
// the service reports the wanted state.
platform::Status controlService(platform::svcmgr::Cmd code, platform::svcmgr::State wanted);
StatusOutcome ServiceStatus();

// The handler the service manager runs.
class SvcHandler : public platform::svcmgr::Handler {
 public:
  explicit SvcHandler(bool isWinSvc) : isWinSvc(isWinSvc) {}
  std::pair<bool, uint32_t> Execute(
      const std::vector<std::string>& args,
      platform::Chan<platform::svcmgr::ChangeRequest>& requests,
      platform::Chan<platform::svcmgr::StatusReport>& status) override;

  bool isWinSvc;
};

}  // namespace quillad::service
