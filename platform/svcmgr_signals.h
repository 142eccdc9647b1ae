// Signals as events a thread waits for: SignalPipe turns caught signals into
// bytes on a pipe, and ConsoleSignals gives a foreground program the first
// request to end.
//
// Thread-safety: one SignalPipe per process at a time (the handlers write to
// the live one); Next, Install and Wait from one thread at a time.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace platform::svcmgr {

class SignalPipe {
 public:
  // While it lives, the signals in `caught` are delivered to the pipe and
  // those in `ignored` are ignored; `caught` is unblocked in the calling
  // thread. Fails when another SignalPipe lives.
  static Result<std::unique_ptr<SignalPipe>> Install(const std::vector<int>& caught,
                                                     const std::vector<int>& ignored);
  ~SignalPipe();  // restores the previous handlers
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // The next signal, waiting at most `wait`; 0 when none came.
  int Next(std::chrono::milliseconds wait);

 private:
  SignalPipe(UniqueFd r, UniqueFd w) : r_(std::move(r)), w_(std::move(w)) {}
  UniqueFd r_, w_;
  std::vector<std::pair<int, struct sigaction>> saved_;
};

// The ways a console program is asked to end: Ctrl+C (SIGINT), a
// termination request (SIGTERM) and a closed terminal (SIGHUP), caught while
// it lives. Events after the first are swallowed, so a second Ctrl+C does
// not end a program that is already stopping. One instance per process at a
// time (it holds the process's SignalPipe).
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
  explicit ConsoleSignals(std::unique_ptr<SignalPipe> pipe) : pipe_(std::move(pipe)) {}
  std::unique_ptr<SignalPipe> pipe_;
  int first_ = 0;
};

}  // namespace platform::svcmgr
