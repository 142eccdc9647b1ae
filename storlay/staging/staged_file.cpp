#include "storlay/staging/staged_file.h"

namespace storlay::staging {

namespace {
Error ErrOf(const Status& s) { return s ? Error() : s.error(); }
}  // namespace

File::File(FilePtr inner, std::function<Status()> publish, std::function<Status()> discard)
    : inner_(std::move(inner)), publish_(std::move(publish)), discard_(std::move(discard)) {}

Status File::Close() {
  std::call_once(once_, [this] {
    Error closeErr = ErrOf(inner_->Close());
    if (closeErr) {
      err_ = platform::errors::Join(closeErr, ErrOf(discard_()));
      return;
    }
    if (Error pubErr = ErrOf(publish_())) err_ = platform::errors::Join(pubErr, ErrOf(discard_()));
  });
  return Outcome();
}

Status File::Abort(const Error& cause) {
  std::call_once(once_, [this, &cause] {
    Error first;
    if (Aborter* a = AborterOf(inner_.get()))
      first = ErrOf(a->Abort(cause));
    else
      first = ErrOf(inner_->Close());
    err_ = platform::errors::Join(first, ErrOf(discard_()));
  });
  return Outcome();
}

Result<ReopenedContent> File::ReopenContent(const Ctx& ctx) {
  if (ContentReopener* r = ReopenerOf(inner_.get())) return r->ReopenContent(ctx);
  return platform::Fail(ErrNotSupported);
}

}  // namespace storlay::staging
