#include "kitbag/breaker.h"

#include <atomic>
#include <mutex>

#include "kitbag/notifier.h"

namespace kitbag {

using platform::Error;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

// The refusal: its text joins the sentinel and the last failure, and both
// stay reachable by identity.
class OpenError final : public platform::ErrorNode {
 public:
  explicit OpenError(Error last) : last_(std::move(last)) {}
  std::string Message() const override {
    return last_ ? ErrCircuitOpen.Message() + ": " + last_.Message() : ErrCircuitOpen.Message();
  }
  std::vector<Error> Unwrap() const override {
    if (last_) return {ErrCircuitOpen, last_};
    return {ErrCircuitOpen};
  }

 private:
  Error last_;
};

}  // namespace

struct Breaker::Impl {
  BreakerOptions opts;
  Breaker::Clock now;
  mutable std::mutex mu;
  bool open = false;
  TimePoint openUntil{};
  bool probing = false;
  TimePoint probeStarted{};
  int64_t failures = 0;
  Error lastErr;

  // Under mu: whether a call at t is refused.
  bool Refuses(TimePoint t) const {
    if (!open) return false;
    return probing ? (t - probeStarted < opts.MaxProbe) : (t < openUntil);
  }

  void Report(bool probe, Error outcome) {
    std::function<void()> notify;
    {
      std::lock_guard lk(mu);
      if (!outcome) {
        bool wasOpen = open;
        open = probing = false;
        openUntil = {};
        failures = 0;
        lastErr = Error();
        if (wasOpen && opts.Observer) notify = [obs = opts.Observer] { obs(false, Error()); };
      } else if (open) {
        if (probe) probing = false;
        openUntil = now() + opts.Cooldown;
        lastErr = outcome;
      } else {
        ++failures;
        lastErr = outcome;
        if (failures >= opts.Threshold) {
          open = true;
          probing = false;
          openUntil = now() + opts.Cooldown;
          if (opts.Observer) notify = [obs = opts.Observer, outcome] { obs(true, outcome); };
        }
      }
    }
    if (notify) Notifier::Shared().Post(std::move(notify));
  }
};

Breaker::Breaker(BreakerOptions opts, Clock now) : impl_(std::make_shared<Impl>()) {
  if (opts.Threshold <= 0) opts.Threshold = 1;
  if (opts.Cooldown <= std::chrono::steady_clock::duration::zero())
    opts.Cooldown = std::chrono::seconds(30);
  if (opts.MaxProbe <= std::chrono::steady_clock::duration::zero())
    opts.MaxProbe = std::chrono::minutes(2);
  impl_->opts = std::move(opts);
  impl_->now = now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); });
}

platform::Result<BreakerDone> Breaker::Allow() {
  bool probe = false;
  {
    std::lock_guard lk(impl_->mu);
    Impl& m = *impl_;
    if (m.open) {
      TimePoint t = m.now();
      if (m.Refuses(t)) return platform::Fail(Error(std::make_shared<OpenError>(m.lastErr)));
      m.probing = true;
      m.probeStarted = t;
      probe = true;
    }
  }
  auto used = std::make_shared<std::atomic<bool>>(false);
  return BreakerDone([impl = impl_, probe, used](Error outcome) {
    if (used->exchange(true)) return;
    impl->Report(probe, std::move(outcome));
  });
}

bool Breaker::Admits() const {
  std::lock_guard lk(impl_->mu);
  return !impl_->Refuses(impl_->now());
}

BreakerState Breaker::State() const {
  std::lock_guard lk(impl_->mu);
  const Impl& m = *impl_;
  return BreakerState{m.open, m.probing, m.failures, m.lastErr, m.openUntil};
}

void Breaker::Reset() { impl_->Report(false, Error()); }

void Breaker::ReportFailure(Error err) { impl_->Report(false, std::move(err)); }

std::unique_ptr<Breaker> NewBreaker(BreakerOptions opts) {
  return std::make_unique<Breaker>(std::move(opts));
}

}  // namespace kitbag
