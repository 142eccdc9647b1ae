#include "platform/chan.h"

namespace platform {

void WaitGroup::Add(int n) {
  std::lock_guard lk(core_->mu);
  core_->n += n;
  if (core_->n <= 0) {
    core_->n = 0;
    core_->cv.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock lk(core_->mu);
  core_->cv.wait(lk, [&] { return core_->n == 0; });
}

Status WaitGroup::Wait(const Ctx& ctx) {
  std::unique_lock lk(core_->mu);
  if (WaitWithContext(lk, core_->cv, core_, ctx, [&] { return core_->n == 0; })) return Ok();
  return Fail(ctx->Err());
}

}  // namespace platform
