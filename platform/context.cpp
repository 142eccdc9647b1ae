#include "platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/background.h"

namespace platform {
namespace {

class DeadlineExceededError final : public ErrorNode {
 public:
  std::string Message() const override { return "context deadline exceeded"; }
  bool Timeout() const override { return true; }
};

}  // namespace

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error(std::make_shared<DeadlineExceededError>());

// ---------------------------------------------------------------- DoneSignal

struct DoneSignal::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  uint64_t nextId = 0;
  std::map<uint64_t, std::function<void()>> callbacks;
};

DoneSignal::DoneSignal() : impl_(std::make_unique<Impl>()) {}
DoneSignal::~DoneSignal() = default;

bool DoneSignal::IsDone() const {
  std::lock_guard lk(impl_->mu);
  return impl_->done;
}

void DoneSignal::Wait() const {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->done; });
}

bool DoneSignal::WaitUntil(TimePoint t) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_until(lk, t, [&] { return impl_->done; });
}

uint64_t DoneSignal::Register(std::function<void()> fn) const {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->done) {
      uint64_t id = ++impl_->nextId;
      impl_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool DoneSignal::Unregister(uint64_t id) const {
  if (id == 0) return false;
  std::lock_guard lk(impl_->mu);
  return impl_->callbacks.erase(id) > 0;
}

bool DoneSignal::Raise() const {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->done) return false;
    impl_->done = true;
    cbs.swap(impl_->callbacks);
  }
  impl_->cv.notify_all();
  for (auto& [id, fn] : cbs) RunGuarded("context end callback", fn);
  return true;
}

const DoneSignal& DoneSignal::Never() {
  static const DoneSignal* never = new DoneSignal();
  return *never;
}

// ------------------------------------------------------------------ contexts

namespace {

class BackgroundCtx final : public Context {
 public:
  std::optional<TimePoint> Deadline() const override { return std::nullopt; }
  const DoneSignal& Done() const override { return DoneSignal::Never(); }
  Error Err() const override { return Error(); }
  Error Cause() const override { return Error(); }
  const std::any* Value(const void*) const override { return nullptr; }
};

// A cancellable child: ends when cancelled, at its deadline, or when its
// parent ends (taking over the parent's error and cause).
class CancelCtx final : public Context, public std::enable_shared_from_this<CancelCtx> {
 public:
  CancelCtx(Ctx parent, std::optional<TimePoint> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  ~CancelCtx() override {
    // Normally already unregistered by Cancel; a context dropped without
    // being cancelled leaves nothing behind in its parent.
    if (parentReg_) parent_->Done().Unregister(parentReg_);
    if (timer_) timer_->Stop();
  }

  // Links the child to its parent; must run once after construction.
  void Start(Error deadlineCause) {
    std::weak_ptr<CancelCtx> weak = weak_from_this();
    const DoneSignal& pd = parent_->Done();
    if (&pd != &DoneSignal::Never()) {
      uint64_t id = pd.Register([weak] {
        if (auto self = weak.lock()) self->Cancel(self->parent_->Err(), self->parent_->Cause());
      });
      std::lock_guard lk(mu_);
      if (!done_.IsDone()) parentReg_ = id;
    }
    if (deadline_ && !done_.IsDone()) {
      auto cause = deadlineCause ? deadlineCause : ErrDeadlineExceeded;
      if (*deadline_ <= Clock::now()) {
        Cancel(ErrDeadlineExceeded, cause);
      } else {
        auto t = Timer::At(*deadline_, [weak, cause] {
          if (auto self = weak.lock()) self->Cancel(ErrDeadlineExceeded, cause);
        });
        std::lock_guard lk(mu_);
        if (done_.IsDone())
          t->Stop();
        else
          timer_ = std::move(t);
      }
    }
  }

  // Ends the context once: records err and cause, unregisters from the
  // parent, stops the deadline timer, raises the signal.
  void Cancel(Error err, Error cause) {
    uint64_t reg = 0;
    std::shared_ptr<Timer> timer;
    {
      std::lock_guard lk(mu_);
      if (err_) return;
      err_ = err;
      cause_ = cause ? cause : err;
      reg = parentReg_;
      parentReg_ = 0;
      timer = std::move(timer_);
    }
    if (reg) parent_->Done().Unregister(reg);
    if (timer) timer->Stop();
    done_.Raise();
  }

  std::optional<TimePoint> Deadline() const override {
    return deadline_ ? deadline_ : parent_->Deadline();
  }
  const DoneSignal& Done() const override { return done_; }
  Error Err() const override {
    std::lock_guard lk(mu_);
    return err_;
  }
  Error Cause() const override {
    std::lock_guard lk(mu_);
    return cause_;
  }
  const std::any* Value(const void* key) const override { return parent_->Value(key); }

 private:
  Ctx parent_;
  std::optional<TimePoint> deadline_;
  DoneSignal done_;
  mutable std::mutex mu_;
  Error err_, cause_;
  uint64_t parentReg_ = 0;
  std::shared_ptr<Timer> timer_;
};

class ValueCtx final : public ContextWrapper {
 public:
  ValueCtx(Ctx parent, const void* key, std::any value)
      : ContextWrapper(std::move(parent)), key_(key), value_(std::move(value)) {}
  const std::any* Value(const void* key) const override {
    return key == key_ ? &value_ : inner_->Value(key);
  }

 private:
  const void* key_;
  std::any value_;
};

class WithoutCancelCtx final : public ContextWrapper {
 public:
  using ContextWrapper::ContextWrapper;
  std::optional<TimePoint> Deadline() const override { return std::nullopt; }
  const DoneSignal& Done() const override { return DoneSignal::Never(); }
  Error Err() const override { return Error(); }
  Error Cause() const override { return Error(); }
};

std::shared_ptr<CancelCtx> MakeChild(Ctx parent, std::optional<TimePoint> deadline, Error cause) {
  if (!parent) parent = Background();
  if (deadline) {
    if (auto pd = parent->Deadline(); pd && *pd <= *deadline) deadline.reset();
  }
  auto c = std::make_shared<CancelCtx>(std::move(parent), deadline);
  c->Start(std::move(cause));
  return c;
}

CancelFunc CancelOf(const std::shared_ptr<CancelCtx>& c) {
  // Holding the child strongly keeps its parent registration meaningful
  // until the caller cancels, as callers are expected to.
  return [c] { c->Cancel(ErrCanceled, ErrCanceled); };
}

}  // namespace

Ctx Background() {
  static const Ctx bg = std::make_shared<BackgroundCtx>();
  return bg;
}

std::pair<Ctx, CancelFunc> WithCancel(Ctx parent) {
  auto c = MakeChild(std::move(parent), std::nullopt, Error());
  return {c, CancelOf(c)};
}

std::pair<Ctx, CancelCauseFunc> WithCancelCause(Ctx parent) {
  auto c = MakeChild(std::move(parent), std::nullopt, Error());
  return {c, [c](Error cause) { c->Cancel(ErrCanceled, cause ? cause : ErrCanceled); }};
}

std::pair<Ctx, CancelFunc> WithDeadline(Ctx parent, TimePoint deadline) {
  auto c = MakeChild(std::move(parent), deadline, Error());
  return {c, CancelOf(c)};
}

std::pair<Ctx, CancelFunc> WithTimeout(Ctx parent, Clock::duration timeout) {
  return WithDeadline(std::move(parent), Clock::now() + timeout);
}

std::pair<Ctx, CancelFunc> WithDeadlineCause(Ctx parent, TimePoint deadline, Error cause) {
  auto c = MakeChild(std::move(parent), deadline, std::move(cause));
  return {c, CancelOf(c)};
}

std::pair<Ctx, CancelFunc> WithTimeoutCause(Ctx parent, Clock::duration timeout, Error cause) {
  return WithDeadlineCause(std::move(parent), Clock::now() + timeout, std::move(cause));
}

Ctx WithValue(Ctx parent, const void* key, std::any value) {
  if (!parent) parent = Background();
  return std::make_shared<ValueCtx>(std::move(parent), key, std::move(value));
}

Ctx WithoutCancel(Ctx parent) {
  if (!parent) parent = Background();
  return std::make_shared<WithoutCancelCtx>(std::move(parent));
}

std::function<bool()> AfterFunc(const Ctx& ctx, std::function<void()> fn) {
  struct State {
    std::mutex mu;
    bool ran = false, stopped = false;
    std::function<void()> fn;
  };
  auto st = std::make_shared<State>();
  st->fn = std::move(fn);
  Ctx keep = ctx ? ctx : Background();
  uint64_t id = keep->Done().Register([st] {
    {
      std::lock_guard lk(st->mu);
      if (st->stopped) return;
      st->ran = true;
    }
    // Nobody joins this thread (see AfterFunc in the header): it owns st.
    std::thread([st] { RunGuarded("AfterFunc function", st->fn); }).detach();
  });
  return [st, keep, id]() {
    std::lock_guard lk(st->mu);
    if (st->ran || st->stopped) return false;
    st->stopped = true;
    keep->Done().Unregister(id);
    return true;
  };
}

Status Sleep(const Ctx& ctx, Clock::duration d) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return Ok();
  }
  if (ctx->Done().WaitFor(d)) return Fail(ctx->Err());
  return Ok();
}

}  // namespace platform
