// Running a program with a time-out and collecting its output.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kxshared::util {

// The failure of a program that ran: "exit status N", or "signal: killed"
// when it was killed (at the time-out among others). Stderr holds what it
// wrote to its standard error.
class CommandExitError final : public platform::ErrorNode {
 public:
  CommandExitError(int exitCode, int signal, std::string stderrText)
      : exitCode_(exitCode), signal_(signal), stderr_(std::move(stderrText)) {}
  std::string Message() const override;
  int ExitCode() const { return exitCode_; }  // -1 when ended by a signal
  int Signal() const { return signal_; }      // 0 when it exited
  const std::string& Stderr() const { return stderr_; }

 private:
  int exitCode_;
  int signal_;
  std::string stderr_;
};

struct CommandResult {
  std::string output;   // standard output, also when it failed
  platform::Error err;  // start failure or CommandExitError
};

// Runs program (looked up in PATH when it has no "/") with args and this
// process's environment, killing it after timeout (30 s by default). When
// program is exactly "systemctl" and NO_SYSTEMD is set to anything non-empty,
// nothing runs and the result is empty and successful.
CommandResult ExecuteCommand(std::string_view program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kxshared::util
