#include "quilla/errors.h"

namespace quilla {

std::string Error::Message() const {
  if (!wrapped_) return message_;
  return message_ + ": " + wrapped_.Message();
}

std::vector<platform::Error> Error::Unwrap() const {
  if (!wrapped_) return {};
  return {wrapped_};
}

bool Error::Is(const platform::Error& target) const {
  auto* other = dynamic_cast<const Error*>(target.Node());
  if (other == nullptr) return false;
  return message_ == other->message_ && ErrorsEqual(wrapped_, other->wrapped_);
}

platform::Error Error::Wrap(const platform::Error& cause) const {
  return NewError(message_, cause ? cause : wrapped_);
}

platform::Error NewError(std::string message, platform::Error wrapped) {
  return platform::Error(std::make_shared<Error>(std::move(message), std::move(wrapped)));
}

bool ErrorsEqual(const platform::Error& a, const platform::Error& b) {
  if (!a || !b) return !a && !b;
  if (a == b) return true;
  auto* ra = dynamic_cast<const Error*>(a.Node());
  auto* rb = dynamic_cast<const Error*>(b.Node());
  if (ra == nullptr || rb == nullptr) return false;
  return ra->message() == rb->message() && ErrorsEqual(ra->wrapped(), rb->wrapped());
}

WrappedError WrapErrorMsg(const platform::Error& err, std::string formatted, bool formatEmpty) {
  if (auto* rec = err ? dynamic_cast<const Error*>(err.Node()) : nullptr) {
    return {rec->message(), rec->wrapped()};
  }
  if (err && formatEmpty) return {err.Message(), err};
  return {std::move(formatted), err};
}

const std::vector<platform::Error>& AllSentinels() {
  static const std::vector<platform::Error> all = {
      ErrDocumentNotFound,
      ErrEngineClosed,
      ErrDocumentExists,
      ErrDocumentMissing,
      ErrBatchHasErrors,
      ErrTransactionClosed,
      ErrNestedTransaction,
      ErrTransactionCommitFailed,
      ErrNotAuthorized,
      ErrInvalidSessionToken,
      ErrInvalidClusterPSK,
      ErrInvalidCredentials,
      ErrBadRequest,
      ErrCursorAccess,
      ErrFinder,
      ErrUnknownCommand,
      ErrUnexpected,
      ErrDatabaseOperation,
      ErrNoWritePermission,
      ErrDatabaseDropped,
      ErrScrollerNotFound,
      ErrForbidden,
      ErrSkipBeyondHardLimit,
      ErrFullTextUnsupported,
      ErrResultTruncated,
      ErrContinuationMismatch,
      ErrResumeUnsupported,
  };
  return all;
}

bool isPassThroughSentinel(const platform::Error& err) {
  for (const auto* s :
       {&ErrDocumentNotFound, &ErrEngineClosed, &ErrDocumentExists, &ErrDocumentMissing,
        &ErrTransactionClosed, &ErrNestedTransaction, &ErrTransactionCommitFailed}) {
    if (err.Is(*s)) return true;
  }
  return false;
}

}  // namespace quilla
