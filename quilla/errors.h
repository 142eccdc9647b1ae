// The document database's error record and its fixed sentinel values.
//
// An `Error` record is a message with an optional wrapped cause. Two records
// are equal when their messages are equal and their causes are equal (the
// same error value, or both absent), so a record received from a peer with a
// sentinel's text and no cause matches that sentinel. Matching walks the whole
// cause chain: platform::errors::Is(err, ErrDocumentNotFound).
//
// The sentinel texts are a wire contract with the database server and the
// remote client: never change them.
//
// Thread-safety: records are immutable once made and safe to share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/format.h"

namespace quilla {

// The error record. Hold it through platform::Error; find it with
// err.As<quilla::Error>().
class Error final : public platform::ErrorNode {
 public:
  explicit Error(std::string message, platform::Error wrapped = {})
      : message_(std::move(message)), wrapped_(std::move(wrapped)) {}

  // "message" alone, or "message: <cause text>".
  std::string Message() const override;
  std::vector<platform::Error> Unwrap() const override;
  // Equal records match (message and cause), besides identity.
  bool Is(const platform::Error& target) const override;

  const std::string& message() const { return message_; }
  const platform::Error& wrapped() const { return wrapped_; }

  // A copy of this record wrapping cause; a null cause keeps the current one.
  platform::Error Wrap(const platform::Error& cause) const;

 private:
  std::string message_;
  platform::Error wrapped_;
};

// A new record.
platform::Error NewError(std::string message, platform::Error wrapped = {});

// Record equality: both absent; both records with equal messages and equal
// causes; or otherwise the same error value.
bool ErrorsEqual(const platform::Error& a, const platform::Error& b);

// The message and cause from which a caller builds a new record.
struct WrappedError {
  std::string message;
  platform::Error cause;
};

// WrapError: when err is itself a record, its own message and cause (format
// and arguments are ignored); else when err is present and format empty, the
// text of err and err as cause; else the formatted text and err (possibly
// absent) as cause.
WrappedError WrapErrorMsg(const platform::Error& err, std::string formatted, bool formatEmpty);

template <class... Args>
WrappedError WrapError(const platform::Error& err, std::string_view format, Args&&... args) {
  if (err && err.Node() && dynamic_cast<const Error*>(err.Node())) {
    return WrapErrorMsg(err, std::string(), format.empty());
  }
  return WrapErrorMsg(err, platform::Sprintf(format, std::forward<Args>(args)...), format.empty());
}

// The database's one way of making and wrapping errors.
//
// newErr: a record whose message is the formatted text, wrapping nothing.
// wrapErr passes seven sentinels through unchanged (ErrDocumentNotFound,
// ErrEngineClosed, ErrDocumentExists, ErrDocumentMissing,
// ErrTransactionClosed, ErrNestedTransaction, ErrTransactionCommitFailed,
// also when they are wrapped inside the error), so the server can compare
// them; an error record keeps its own message and cause (the detail text is
// not used); any other error gets the formatted message and becomes the
// cause; no error gives a fresh record with the formatted message.
template <class... Args>
platform::Error newErr(std::string_view format, Args&&... args) {
  return NewError(platform::Sprintf(format, std::forward<Args>(args)...));
}

// Whether err is, or wraps, one of the seven pass-through sentinels.
bool isPassThroughSentinel(const platform::Error& err);

template <class... Args>
platform::Error wrapErr(const platform::Error& err, std::string_view format, Args&&... args) {
  if (err && isPassThroughSentinel(err)) return err;
  if (!err) return newErr(format, std::forward<Args>(args)...);
  auto parts = WrapError(err, format, std::forward<Args>(args)...);
  return NewError(std::move(parts.message), std::move(parts.cause));
}

// The 27 sentinels, in their fixed order.
inline const platform::Error ErrDocumentNotFound = NewError("document not found");
inline const platform::Error ErrEngineClosed = NewError("storage engine use after close");
inline const platform::Error ErrDocumentExists = NewError("cannot insert, document already exists");
inline const platform::Error ErrDocumentMissing =
    NewError("cannot update, document does not exist");
inline const platform::Error ErrBatchHasErrors = NewError("batch has errors");
inline const platform::Error ErrTransactionClosed = NewError("transaction already closed");
inline const platform::Error ErrNestedTransaction =
    NewError("nested transactions are not supported");
inline const platform::Error ErrTransactionCommitFailed = NewError("transaction commit failed");
inline const platform::Error ErrNotAuthorized =
    NewError("you are not authorized to perform this operation");
inline const platform::Error ErrInvalidSessionToken = NewError("invalid or expired session token");
inline const platform::Error ErrInvalidClusterPSK = NewError("invalid cluster PSK");
inline const platform::Error ErrInvalidCredentials = NewError("invalid credentials");
inline const platform::Error ErrBadRequest = NewError("bad request, invalid or missing parameters");
inline const platform::Error ErrCursorAccess = NewError("cursor error while accessing document");
inline const platform::Error ErrFinder = NewError("finder error");
inline const platform::Error ErrUnknownCommand = NewError("unknown command");
inline const platform::Error ErrUnexpected = NewError("unexpected exception");
inline const platform::Error ErrDatabaseOperation = NewError("database operation error");
inline const platform::Error ErrNoWritePermission =
    NewError("no write permission for this database");
inline const platform::Error ErrDatabaseDropped =
    NewError("database was dropped, operation not allowed");
inline const platform::Error ErrScrollerNotFound =
    NewError("scroller not found; it may have been evicted due to inactivity");
inline const platform::Error ErrForbidden =
    NewError("forbidden, you are not allowed to access this resource");
inline const platform::Error ErrSkipBeyondHardLimit = NewError(
    "skip offset is >= result set hard limit: the query would require scanning beyond the "
    "allowed limit");
inline const platform::Error ErrFullTextUnsupported =
    NewError("full text index does not support this operation");
inline const platform::Error ErrResultTruncated = NewError(
    "result set was truncated by a server side limit; add an explicit Limit and page, or raise "
    "the configured limits");
inline const platform::Error ErrContinuationMismatch = NewError(
    "the continuation token does not belong to this query or its plan has changed; restart the "
    "query");
inline const platform::Error ErrResumeUnsupported =
    NewError("this query builder cannot resume a query from a continuation token");

// The query side names the bad-request sentinel this way; one value, two names.
inline const platform::Error& ErrInvalidParameters = ErrBadRequest;

// Every sentinel in its fixed order (for tables and mappers).
const std::vector<platform::Error>& AllSentinels();

}  // namespace quilla
