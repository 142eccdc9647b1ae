// The vocabulary of the service manager: start types, states, control
// requests, registrations, statuses and the refusals, with the numbers and
// texts Windows uses for them, so that messages built around them read the
// same on both systems.
//
// Thread-safety: plain values.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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
// Win32ExitCode of a service that ended with a service-specific exit code:
// Windows' ERROR_SERVICE_SPECIFIC_ERROR.
inline constexpr uint32_t kExitServiceSpecific = 1066;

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

}  // namespace platform::svcmgr
