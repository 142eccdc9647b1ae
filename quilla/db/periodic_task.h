// A background task that runs one cycle every interval on a thread of its
// own until its owner stops it.
//
// The task holds nothing of its owner, so it can never end the owner's
// life: the cycle may reach the owner only because the owner stops the task
// (Stop, or destroying it) before anything the cycle uses goes away. A tick
// missed while a cycle ran long is dropped: the next cycle comes a whole
// interval after the late one. Whatever a cycle throws is reported through
// platform::ReportCurrentException and the task goes on.
//
// Thread-safety: Stop may be called from any thread except the task's own,
// and more than once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace quilla::db {

class PeriodicTask {
 public:
  // Starts the thread; the first cycle runs one interval from now.
  PeriodicTask(std::string name, std::chrono::nanoseconds interval, std::function<void()> cycle);
  // Stops the task.
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Ends the wait for the next cycle, lets a cycle that is running finish,
  // and joins the thread.
  void Stop();

  const std::string& Name() const { return name_; }

 private:
  void Run(const std::stop_token& stop);

  const std::string name_;
  const std::chrono::nanoseconds interval_;
  const std::function<void()> cycle_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: started once everything it reads is in place
};

}  // namespace quilla::db
