// The command tree of quillad and the handlers of its commands. Every flag
// is bound to a key of the settings registry; handlers read their flags
// through those keys, print their messages on standard output and return
// the process's exit status (1 on failure, 0 otherwise).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "logweave/logger.h"
#include "platform/errors.h"

namespace quillad::cmd {

// Runs the command tree on the process's arguments and returns the exit
// status. A command or flag that does not exist is status 1.
int Execute(int argc, char** argv);

// The log of a command: "quillad" and the suffix ("-run", "-install", ...),
// rotating files in the system's temporary folder, lowest severity trace,
// at most 10 files of 1,000,000 bytes.
platform::Result<std::shared_ptr<logweave::Logger>> OpenCommandLogger(std::string_view suffix);

int runServe();
int runSvcInstall();
int runSvcRemove();
int runSvcStart();
int runSvcStop();
int runSvcRestart();
int runSvcStatus();
int runInit();
int runInfo(bool compact, bool json);
int runLicense();
int ensureCertificates();

// The one-line JSON of "info --json", line break included.
platform::Result<std::string> displayJSONInfo();

// Version facts of this program, fixed when it is built.
inline constexpr std::string_view kProgramName = "quillad";
inline constexpr std::string_view kLibraryVersion = "6.14.0";
inline constexpr std::string_view kMinCompatibleDataLayoutVersion = "6.0.0";

}  // namespace quillad::cmd
