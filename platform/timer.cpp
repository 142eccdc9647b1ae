#include "platform/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/background.h"

namespace platform {

struct Timer::State {
  std::function<void()> fn;
  // Guarded by the wheel's mutex.
  bool pending = false;
  Clock::time_point when;
  uint64_t seq = 0;
};

namespace {

// The single timer thread. Entries are ordered by (time, sequence); a
// timer's entry is found again through its time and sequence.
class Wheel {
 public:
  // The wheel lives as long as the process: timers may be armed and stopped
  // during static destruction. Its thread holds the one owning reference and
  // never ends, so nothing it touches can go away beneath it.
  static Wheel& Get() {
    static Wheel* w = [] {
      auto wheel = std::make_shared<Wheel>();
      std::thread([wheel] { wheel->Run(); }).detach();
      return wheel.get();
    }();
    return *w;
  }

  void Arm(const std::shared_ptr<Timer::State>& s, Clock::time_point when) {
    std::lock_guard lk(mu_);
    if (s->pending) queue_.erase({s->when, s->seq});
    s->when = when;
    s->seq = ++seq_;
    s->pending = true;
    auto it = queue_.emplace(Key{when, s->seq}, s).first;
    // The thread sleeps until the earliest entry; only a new earliest one
    // needs to wake it (most timers are deadlines armed later than those
    // already waiting, and waking the thread for each costs a switch).
    if (it == queue_.begin()) cv_.notify_one();
  }

  bool Disarm(const std::shared_ptr<Timer::State>& s) {
    std::lock_guard lk(mu_);
    if (!s->pending) return false;
    queue_.erase({s->when, s->seq});
    s->pending = false;
    return true;
  }

 private:
 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      auto now = Clock::now();
      if (it->first.first > now) {
        // A copy: the entry may be erased while the lock is released.
        const Clock::time_point when = it->first.first;
        cv_.wait_until(lk, when);
        continue;
      }
      std::shared_ptr<Timer::State> s = it->second;
      queue_.erase(it);
      s->pending = false;
      std::function<void()> fn = s->fn;
      lk.unlock();
      // A timer function never ends the process; what it throws is reported.
      if (fn) RunGuarded("timer function", fn);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<Timer::State>> queue_;
  uint64_t seq_ = 0;
};

}  // namespace

std::shared_ptr<Timer> Timer::AfterFunc(Clock::duration d, std::function<void()> fn) {
  return At(Clock::now() + d, std::move(fn));
}

std::shared_ptr<Timer> Timer::At(Clock::time_point when, std::function<void()> fn) {
  auto s = std::make_shared<State>();
  s->fn = std::move(fn);
  Wheel::Get().Arm(s, when);
  return std::shared_ptr<Timer>(new Timer(s));
}

Timer::~Timer() = default;

bool Timer::Stop() { return Wheel::Get().Disarm(s_); }

bool Timer::Reset(Clock::duration d) {
  bool was = Wheel::Get().Disarm(s_);
  Wheel::Get().Arm(s_, Clock::now() + d);
  return was;
}

}  // namespace platform
