// The service side of the service manager: a program that a Manager started
// runs its Handler under RunDispatcher, which reports the handler's states
// to the state folder and turns control signals into requests.
//
// The process finds its service through the environment variables
// KX_SVCMGR_SERVICE and KX_SVCMGR_DIR that the Manager sets; control
// requests arrive as signals (stop SIGTERM, pause SIGUSR1, continue
// SIGUSR2).
//
// Thread-safety: one dispatcher per process; IsServiceProcess from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/chan.h"
#include "platform/svcmgr_types.h"

namespace platform::svcmgr {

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

}  // namespace platform::svcmgr
