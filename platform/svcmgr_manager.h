// The manager side of the service manager: one Manager per state folder
// registers, starts, controls, stops and queries services.
//
// The registry of services (svcmgr_registry.cpp) keeps each service's
// registration, pid record and last reported status as files in the state
// folder. Starting (svcmgr_start.cpp) runs the command line as a detached
// process after its dependencies. Control and stop (svcmgr_control.cpp)
// reach the process as signals and wait a bounded time for its answer.
//
// Thread-safety: a Manager is safe for concurrent use, also by several
// processes on the same state folder (changes take an exclusive file lock).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/svcmgr_types.h"

namespace platform::svcmgr {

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
  // The status of the service with that key; the caller holds the state
  // folder's lock. Settles what a process that is gone left behind.
  Result<ServiceStatus> QueryLocked(const std::string& key);
  Status StartWithDeps(std::string_view name, const std::vector<std::string>& args, int depth);
  Result<std::vector<std::string>> RunningDependents(const std::string& key);

  std::string dir_;
};

}  // namespace platform::svcmgr
