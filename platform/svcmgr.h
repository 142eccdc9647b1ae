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
// The parts, one header each:
// - svcmgr_types.h: start types, states, control requests, registrations,
//   statuses and the refusals (with the texts Windows gives);
// - svcmgr_manager.h: the Manager: the registry of services in the state
//   folder, starting a service as a detached process, control requests and
//   stops with a bound;
// - svcmgr_dispatcher.h: the service side: IsServiceProcess, the Handler and
//   RunDispatcher;
// - svcmgr_signals.h: signals as events, and ConsoleSignals for a program
//   that runs in the foreground.
#pragma once

#include "platform/svcmgr_dispatcher.h"
#include "platform/svcmgr_manager.h"
#include "platform/svcmgr_signals.h"
#include "platform/svcmgr_types.h"
