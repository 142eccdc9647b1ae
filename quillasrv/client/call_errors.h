// Error conventions of the remote client.
//
// - A failed gRPC call becomes a StatusError: its code is kept so that the
//   retry loop and the callers can sort it (StatusCodeOf finds it through any
//   wrapping), and its text is "rpc error: code = <Name> desc = <message>".
//   The server's message is the full text of its error chain ("a: b: c").
//   The StatusError answers errors::Is for a fixed error of the database
//   whose text is one link of that chain: the leading link when the code is
//   the one the server's status table gives that error, any later link (a
//   cause the server wrapped) whatever the code. So sentinels stay
//   matchable across the wire even where no operation maps them explicitly.
// - WrapErr puts a context message around a failure: a database error record
//   (quilla::Error, sentinels included) passes through unchanged, anything
//   else becomes a record with the message and the failure as its cause.
// - SetResultError turns a server's message back into the insert/update
//   sentinels.
// - PlainError is a bare text error that never equals a fixed error.
//
// Thread-safety: all functions are safe for concurrent use.
#pragma once

#include <grpcpp/support/status.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "quilla/errors.h"

namespace quillasrv::client {

// A failed call's status.
class StatusError final : public platform::ErrorNode {
 public:
  StatusError(grpc::StatusCode code, std::string message)
      : code_(code), message_(std::move(message)) {}
  std::string Message() const override;
  bool Is(const platform::Error& target) const override;
  bool Timeout() const override { return code_ == grpc::StatusCode::DEADLINE_EXCEEDED; }

  grpc::StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
};

// The standard name of a status code ("Unavailable", "NotFound", ...).
std::string_view StatusCodeName(grpc::StatusCode code);

// A StatusError for a non-OK status; "no error" for OK.
platform::Error FromStatus(const grpc::Status& st);
// The same as a Status: success for OK, else the StatusError.
platform::Status FromGrpc(const grpc::Status& st);

// What a call on a closed connection gives: Canceled "grpc: the client
// connection is closing".
platform::Error ClientClosingError();

// "<filled format>: <cause>" wrapping cause. Not a database error record,
// so WrapErr still puts its context around it.
template <class... Args>
platform::Error WrapF(const platform::Error& cause, std::string_view format, Args&&... args) {
  return platform::errors::WrapMsg(cause, platform::Sprintf(format, std::forward<Args>(args)...));
}

// The code of the first StatusError in err's cause tree; nullopt when err
// carries none.
std::optional<grpc::StatusCode> StatusCodeOf(const platform::Error& err);

// Whether err is, or wraps, a call status with the code Unimplemented.
bool IsUnimplemented(const platform::Error& err);

// A bare error carrying only its text.
platform::Error PlainError(std::string text);

// wrapErr: no cause gives a record with the filled format; a database error
// record is returned unchanged; anything else gives a record with the filled
// format (the cause's own text when the format is empty) wrapping the cause.
platform::Error WrapErrMsg(const platform::Error& cause, std::string message, bool formatEmpty);
template <class... Args>
platform::Error WrapErr(const platform::Error& cause, std::string_view format, Args&&... args) {
  if (cause && dynamic_cast<const quilla::Error*>(cause.Node())) return cause;
  return WrapErrMsg(cause, platform::Sprintf(format, std::forward<Args>(args)...), format.empty());
}

// A reply's failure text as a database error record (no cause).
platform::Error ReplyError(std::string_view errorMessage);

// setResultError: the insert/update sentinels for their exact texts (white
// space trimmed); "no error" for any other text.
platform::Error SetResultError(std::string_view text);

// Semantic-version gates on the server's reported version. A text that does
// not parse satisfies none of them.
bool VersionAbove(std::string_view version, std::string_view floor);    // > floor
bool VersionAtLeast(std::string_view version, std::string_view floor);  // >= floor

// The server versions that gate features.
inline constexpr std::string_view kDeleteStreamAbove = "6.1.2";
inline constexpr std::string_view kScrollerMinVersion = "6.2.0";
inline constexpr std::string_view kFullTextMinVersion = "6.14.0";

// Returned when a full-text feature meets a server older than 6.14.0.
inline const platform::Error ErrFullTextUnsupported = quilla::NewError(
    "the connected server predates full text indexes (QuillaDB 6.14.0): full text indexes, the "
    "$text operator, the $textScore sort and text scores need a 6.14.0 or later server");

}  // namespace quillasrv::client
