// A service manager for Linux that behaves as the Windows service control
// manager does for the programs that register, start, stop and query their
// own services, and the dispatcher a service program runs under it.
//
// Services are registered in a state folder (one per installation, usually
// under the data folder): their command line, display name, description,
// start type, error control, dependencies and recovery actions. A start runs
// the command line as a detached process (a new session, stdin from
// /dev/null, stdout and stderr appended to "<name>.log" in the state folder,
// working folder "/") and records its pid with the process's start time and
// the boot id, so a stale pid file never names an unrelated process. The
// process finds its service through the environment variables
// KX_SVCMGR_SERVICE and KX_SVCMGR_DIR and reports its state through
// RunDispatcher; control requests reach it as signals (stop SIGTERM, pause
// SIGUSR1, continue SIGUSR2).
//
// Service names are compared without regard to case, as on Windows; each
// service's files in the state folder use the lower-case name. Recovery
// actions are recorded with the registration; nothing applies them.
//
// Error texts are those Windows gives for the same refusals, so messages
// built around them read the same on both systems.
//
// Thread-safety: a Manager is safe for concurrent use, also by several
// processes on the same state folder (changes take an exclusive file lock).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/chan.h"
#include "platform/errors.h"

namespace platform::svcmgr {

enum class StartType : uint32_t { Automatic = 2, Manual = 3, Disabled = 4 };

// The Windows service states (numbers as there).
enum class State : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Control requests (numbers as on Windows).
enum class Cmd : uint32_t { Stop = 1, Pause = 2, Continue = 3, Interrogate = 4, Shutdown = 5 };

// Bits of ServiceStatus::Accepts.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptPauseAndContinue = 2;
inline constexpr uint32_t kAcceptShutdown = 4;

// Exit code recorded for a service process that ended without reporting
// "stopped" (killed or crashed): Windows' ERROR_PROCESS_ABORTED.
inline constexpr uint32_t kExitProcessAborted = 1067;

enum class RecoveryType : uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };

struct RecoveryAction {
  RecoveryType Type = RecoveryType::None;
  std::chrono::milliseconds Delay{0};
  bool operator==(const RecoveryAction&) const = default;
};

struct Recovery {
  std::vector<RecoveryAction> Actions;
  std::chrono::seconds ResetPeriod{0};  // failure-count reset period
  bool operator==(const Recovery&) const = default;
};

// A service registration.
struct Config {
  std::vector<std::string> CommandLine;  // the program's absolute path first
  std::string DisplayName;
  std::string Description;
  StartType Start = StartType::Manual;
  uint32_t ErrorControl = 0;
  std::vector<std::string> Dependencies;  // names of services started first
  std::string ServiceStartName;           // the account; empty: the default
  bool DelayedAutoStart = false;
  uint32_t SidType = 0;
  bool operator==(const Config&) const = default;
};

struct ServiceStatus {
  State CurrentState = State::Stopped;
  uint32_t Accepts = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  pid_t ProcessId = 0;  // 0 when stopped
};

// Refusals, with the texts Windows gives.
inline const Error ErrServiceExists = Error::Sentinel("The specified service already exists.");
inline const Error ErrServiceDoesNotExist =
    Error::Sentinel("The specified service does not exist as an installed service.");
inline const Error ErrServiceAlreadyRunning =
    Error::Sentinel("An instance of the service is already running.");
inline const Error ErrServiceNotActive = Error::Sentinel("The service has not been started.");
inline const Error ErrServiceCannotAcceptCtrl =
    Error::Sentinel("The service cannot accept control messages at this time.");
inline const Error ErrInvalidServiceControl =
    Error::Sentinel("The requested control is not valid for this service.");
inline const Error ErrServiceMarkedForDelete =
    Error::Sentinel("The specified service has been marked for deletion.");
inline const Error ErrServiceDisabled = Error::Sentinel(
    "The service cannot be started, either because it is disabled or because it has no "
    "enabled devices associated with it.");
inline const Error ErrDependentServicesRunning = Error::Sentinel(
    "A stop control has been sent to a service that other running services are dependent on.");
inline const Error ErrServiceDependencyDeleted =
    Error::Sentinel("The dependency service does not exist or has been marked for deletion.");
inline const Error ErrServiceDependencyFail =
    Error::Sentinel("The dependency service or group failed to start.");
inline const Error ErrInvalidServiceName =
    Error::Sentinel("The format of the specified service name is invalid.");
inline const Error ErrServiceRequestTimeout = Error::Sentinel(
    "The service did not respond to the start or control request in a timely fashion.");
inline const Error ErrNotServiceProcess =
    Error::Sentinel("The service process could not connect to the service controller.");

class Manager {
 public:
  // A manager over the state folder, created (with parents, mode 0750) when
  // missing. Fails when the folder cannot be made or locked.
  static Result<std::unique_ptr<Manager>> Open(std::string stateDir);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& StateDir() const { return dir_; }

  // Registers a service. ErrServiceExists when the name is taken (also by
  // a service marked for deletion), ErrInvalidServiceName for an empty
  // name, one over 256 bytes, one with "/", "\", control characters or a
  // leading "."; an empty command line or a relative program path is
  // ErrInvalidArgument.
  Status Create(std::string_view name, const Config& cfg);
  // The registration; ErrServiceDoesNotExist when there is none.
  Result<Config> QueryConfig(std::string_view name);
  // Replaces the registration of an existing service.
  Status UpdateConfig(std::string_view name, const Config& cfg);
  Status SetRecovery(std::string_view name, const Recovery& rec);
  Result<Recovery> QueryRecovery(std::string_view name);
  // Names of the registered services (as registered), sorted.
  std::vector<std::string> List();

  // Removes a registration. A service that is not stopped is marked for
  // deletion and removed once it has stopped; meanwhile Start refuses it
  // with ErrServiceMarkedForDelete and Create of the same name with
  // ErrServiceExists. A second Delete of a marked service fails with
  // ErrServiceMarkedForDelete.
  Status Delete(std::string_view name);

  // Starts the service's command line as a detached process and returns
  // once the program runs (it does not wait for it to report "running").
  // args reach the service's handler. Stopped dependencies are started
  // first and waited for (at most 30 s each). Refusals:
  // ErrServiceAlreadyRunning, ErrServiceDisabled, ErrServiceMarkedForDelete,
  // ErrServiceDependencyDeleted, ErrServiceDependencyFail; a program that
  // cannot be run fails with "could not run %s: %s".
  Status Start(std::string_view name, const std::vector<std::string>& args = {});

  // The current status. A pid file whose process is gone (or is another
  // process now) is removed and the service reads stopped, with the exit
  // code it reported, or kExitProcessAborted when it reported none.
  Result<ServiceStatus> Query(std::string_view name);

  // Sends a control request and returns, as Windows does, once the
  // service's handler has taken it, with the status reported at that
  // moment (ErrServiceRequestTimeout after 30 s). Interrogate only reads the
  // status. Refusals:
  // ErrServiceNotActive (stopped), ErrServiceCannotAcceptCtrl (the service
  // does not accept that control in its current state),
  // ErrDependentServicesRunning (stop while a running service depends on
  // it), ErrInvalidServiceControl (shutdown, which only the system sends).
  Result<ServiceStatus> Control(std::string_view name, Cmd cmd);

  // Stops a service whatever it accepts: SIGTERM, then SIGKILL when the
  // process is still there after `grace`; returns once it is gone (at most
  // 5 s after the kill). A stopped service is no error.
  // ErrDependentServicesRunning as for Control.
  Status Stop(std::string_view name, std::chrono::milliseconds grace);
  // Stop (when not stopped) and Start.
  Status Restart(std::string_view name, std::chrono::milliseconds grace);

  // The file that receives the service process's standard output and error.
  std::string LogFile(std::string_view name) const;

 private:
  explicit Manager(std::string dir);
  struct Lock;
  Result<ServiceStatus> QueryLocked(const std::string& key);
  Status StartWithDeps(std::string_view name, const std::vector<std::string>& args, int depth);
  Result<std::vector<std::string>> RunningDependents(const std::string& key);

  std::string dir_;
};

// ---- The service side ----

// Whether this process is the process of a service that a Manager started:
// the environment names a state folder and a service whose pid record
// names this very process. Children of a service inherit the environment
// but are not the recorded process, so they answer false.
Result<bool> IsServiceProcess();

// A control request as the service's handler receives it.
struct ChangeRequest {
  Cmd Request = Cmd::Interrogate;
  ServiceStatus CurrentStatus;
};

// A state the handler reports.
struct StatusReport {
  State CurrentState = State::StartPending;
  uint32_t Accepts = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs the service: reports states on `status`, reads requests from
  // `requests` (closed when no more can come), and returns when the service
  // has ended: whether the exit code is service-specific, and the code.
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                            Chan<ChangeRequest>& requests,
                                            Chan<StatusReport>& status) = 0;
};

// Runs the handler as the service of this process (one per process) and
// returns when Execute has returned and "stopped" with its exit code has
// been recorded. Stop requests arrive for SIGTERM and SIGINT, pause for
// SIGUSR1, continue for SIGUSR2; SIGHUP is ignored while it runs. The name
// is not used: a process of its own runs whichever service started it, as
// on Windows. ErrNotServiceProcess when IsServiceProcess is false.
Status RunDispatcher(std::string_view name, Handler& handler);

// ---- Console events of a foreground program ----

// Catches interrupt (SIGINT), terminate (SIGTERM) and hang-up (SIGHUP), the
// stand-ins of Ctrl+C, Ctrl+Break and a closed console, while it lives.
// Events after the first are swallowed, so a second Ctrl+C does not end a
// program that is already stopping. One instance per process at a time.
class ConsoleSignals {
 public:
  static Result<std::unique_ptr<ConsoleSignals>> Install();
  ~ConsoleSignals();  // restores the previous handlers
  ConsoleSignals(const ConsoleSignals&) = delete;
  ConsoleSignals& operator=(const ConsoleSignals&) = delete;

  // Waits for the first event and returns its signal number; later calls
  // return the same number at once. 0 when ctx ended first.
  int Wait(const Ctx& ctx);

 private:
  ConsoleSignals() = default;
  int first_ = 0;
};

}  // namespace platform::svcmgr
