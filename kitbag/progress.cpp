#include "kitbag/progress.h"

#include <mutex>

#include "platform/format.h"
#include "platform/timer.h"

namespace kitbag {

namespace {

const char progressKeyTag = 0;
const void* const progressKey = &progressKeyTag;

// The context handed out: the inner cancellable child, its own counter, and
// an error that reads as deadline exceeded once progress stopped.
class ProgressCtx final : public platform::ContextWrapper {
 public:
  ProgressCtx(Ctx inner, std::shared_ptr<Progress> p)
      : ContextWrapper(std::move(inner)), progress_(std::move(p)), value_(progress_) {}

  // The watch lives as long as the context; it holds the cancel function of
  // the inner context, which must not hold the watch in turn.
  std::shared_ptr<void> watch;

  const std::any* Value(const void* key) const override {
    if (key == progressKey) return &value_;
    return inner_->Value(key);
  }

  Error Err() const override {
    Error err = inner_->Err();
    if (err && inner_->Cause().Is(ErrNoProgress)) return platform::ErrDeadlineExceeded;
    return err;
  }

 private:
  std::shared_ptr<Progress> progress_;
  std::any value_;
};

// Samples the counter every `every` and expires the context after `idle`
// without a change.
struct ProgressWatch : std::enable_shared_from_this<ProgressWatch> {
  std::shared_ptr<Progress> progress;
  Clock::duration idle{}, every{};
  platform::CancelCauseFunc expire;

  std::mutex mu;
  std::shared_ptr<platform::Timer> timer;
  bool done = false;
  uint64_t seen = 0;
  Clock::time_point seenAt;

  void Arm(Clock::duration d) {
    std::weak_ptr<ProgressWatch> weak = weak_from_this();
    if (timer) {
      timer->Reset(d);
      return;
    }
    timer = platform::Timer::AfterFunc(d, [weak] {
      if (auto self = weak.lock()) self->Check();
    });
  }

  void Check() {
    std::unique_lock lk(mu);
    if (done) return;
    auto now = Clock::now();
    uint64_t n = progress->Count();
    if (n != seen) {
      seen = n;
      seenAt = now;
    }
    auto since = now - seenAt;
    if (since < idle) {
      Arm(std::min(idle - since, every));
      return;
    }
    done = true;
    // The cancellation runs the stop callback on this thread; it must not
    // wait for mu, so expire after releasing it. `done` already keeps any
    // later sample from acting.
    lk.unlock();
    expire(Error(std::make_shared<NoProgressError>(idle)));
  }

  void Stop() {
    std::lock_guard lk(mu);
    done = true;
    if (timer) timer->Stop();
  }
};

}  // namespace

std::string NoProgressError::Message() const {
  return "the operation made no progress for " +
         platform::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(idle_));
}

bool NoProgressError::Is(const Error& target) const {
  return target == ErrNoProgress || target == platform::ErrDeadlineExceeded;
}

void Progress::Report() {
  for (Progress* p = this; p; p = p->outer_.get()) p->n_.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<Progress> ProgressOf(const Ctx& ctx) {
  if (!ctx) return nullptr;
  auto* p = platform::ValueAs<std::shared_ptr<Progress>>(ctx, progressKey);
  return p ? *p : nullptr;
}

std::pair<Ctx, platform::CancelFunc> WithProgressDeadline(Ctx parent, Clock::duration idle) {
  if (!parent) parent = platform::Background();
  auto [child, cancelCause] = platform::WithCancelCause(parent);
  auto progress = std::make_shared<Progress>(ProgressOf(parent));
  auto pctx = std::make_shared<ProgressCtx>(child, progress);
  platform::CancelFunc cancel = [cancelCause] { cancelCause(Error()); };
  if (idle > Clock::duration::zero()) {
    auto w = std::make_shared<ProgressWatch>();
    w->progress = progress;
    w->idle = idle;
    w->every = std::max<Clock::duration>(idle / 4, std::chrono::milliseconds(1));
    w->expire = cancelCause;
    w->seenAt = Clock::now();
    {
      std::lock_guard lk(w->mu);
      w->Arm(std::min(idle, w->every));
    }
    // Stop sampling once the context has ended for any reason.
    std::weak_ptr<ProgressWatch> weak = w;
    child->Done().Register([weak] {
      if (auto self = weak.lock()) self->Stop();
    });
    pctx->watch = w;
  }
  return {Ctx(std::move(pctx)), cancel};
}

void ReportProgress(const Ctx& ctx) {
  if (auto p = ProgressOf(ctx)) p->Report();
}

Error ctxDone(const Ctx& ctx) {
  if (!ctx || !ctx->Err()) return Error();
  return ctx->Cause();
}

}  // namespace kitbag
