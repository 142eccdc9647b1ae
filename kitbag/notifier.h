// The thread that tells observers about state changes (a circuit breaker
// opening or closing): notifications run one at a time, in the order they
// were posted, outside every lock of the poster, so an observer may call
// back into what it observes. An observer must return promptly: it holds up
// every later notification.
//
// A notification that throws is reported through
// platform::ReportCurrentException and the next one runs. At most
// maxPending notifications wait; one posted beyond that is dropped and
// reported through platform::ReportBackgroundFailure.
//
// Thread-safety: Post and Flush may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kitbag {

class Notifier {
 public:
  static constexpr size_t kDefaultMaxPending = 4096;

  explicit Notifier(size_t maxPending = kDefaultMaxPending);
  // Runs what is queued, then stops and joins the thread.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues fn; false when maxPending notifications wait (fn is dropped).
  bool Post(std::function<void()> fn);
  // Returns once every notification posted before the call has run. Called
  // from a notification it returns at once.
  void Flush();

  // The process's notifier; it lives as long as the process.
  static Notifier& Shared();

 private:
  void Run(std::stop_token stop);

  const size_t maxPending_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  uint64_t posted_ = 0;  // notifications queued so far
  uint64_t done_ = 0;    // notifications finished so far
  std::jthread worker_;  // last: started once the state above exists
};

}  // namespace kitbag
