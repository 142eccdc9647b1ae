// A function run every period on a thread of its own: the client's token
// refresh and its health tasks.
//
// The task's owner keeps it and ends it with Stop (or by destroying it),
// which waits for the thread; the function must not call Stop. Start may be
// called again at any time, also from the function, and restarts the wait
// with the new period; Pause holds the task until the next Start. Whatever
// the function throws is reported (platform::ReportCurrentException) and
// the task goes on.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quillasrv::client {

class PeriodicTask {
 public:
  // A task that does not run until Start; name is how failures name it.
  PeriodicTask(std::string name, std::function<void()> fn);
  ~PeriodicTask() { Stop(); }
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Runs the function one period from now, and every period after; a task
  // already started begins a new wait. Nothing happens after Stop.
  void Start(std::chrono::steady_clock::duration period);
  // No further run starts until the next Start; a run under way finishes.
  void Pause();
  // Ends the task and waits until its thread has ended. Idempotent.
  void Stop();
  // Started and neither paused nor stopped.
  bool Running() const;

 private:
  void Loop(std::stop_token stop);

  const std::string name_;
  const std::function<void()> fn_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::steady_clock::duration period_{};
  uint64_t generation_ = 0;  // raised by Start and Pause
  bool running_ = false;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace quillasrv::client
