// What a scan can end in besides a verdict: the stage at which an exchange
// with the scanner failed and what is known of its effect, an answer that
// carries no verdict, a content that could not be read, and the fixed
// failures of the client and its pool.
//
// Thread-safety: immutable values, safe to share.
#pragma once

#include <cstdint>
#include <string>

#include "kitbag/icapcli/header.h"
#include "platform/errors.h"

namespace kitbag::icapcli {

// "icap: client is closed"
inline const platform::Error ErrClosed = platform::Error::Sentinel("icap: client is closed");
// "icap: every connection is in use": waiting for a connection ended with
// the caller's context (the error also matches the context's error).
inline const platform::Error ErrBusy =
    platform::Error::Sentinel("icap: every connection is in use");
// "icap: sending stopped, the scanner has answered"
inline const platform::Error ErrSendingStopped =
    platform::Error::Sentinel("icap: sending stopped, the scanner has answered");

// The stage at which an exchange failed.
enum class Phase : int {
  Connecting = 0,  // "connecting"
  Options = 1,     // "asking for options"
  Sending = 2,     // "sending"
  Waiting = 3,     // "waiting for the answer"
};
inline constexpr Phase PhaseConnecting = Phase::Connecting;
inline constexpr Phase PhaseOptions = Phase::Options;
inline constexpr Phase PhaseSending = Phase::Sending;
inline constexpr Phase PhaseWaiting = Phase::Waiting;
// The texts above; "unknown phase" for any other value.
std::string String(Phase p);

enum class Verdict : int {
  Unknown = 0,   // "unknown"
  Clean = 1,     // "clean"
  Rejected = 2,  // "rejected"
};
inline constexpr Verdict VerdictUnknown = Verdict::Unknown;
inline constexpr Verdict VerdictClean = Verdict::Clean;
inline constexpr Verdict VerdictRejected = Verdict::Rejected;
// The texts above; "unknown" for any other value.
std::string String(Verdict v);

// The exchange with the scanner failed at Phase. Message: "icap: connection
// failed while <phase>: <cause>"; Unwrap gives Err.
class TransportError final : public platform::ErrorNode {
 public:
  TransportError(icapcli::Phase phase, int64_t bodySent, bool responseStarted, platform::Error err)
      : Phase(phase), BodySent(bodySent), ResponseStarted(responseStarted), Err(std::move(err)) {}

  icapcli::Phase Phase;
  int64_t BodySent = 0;          // content bytes written before the failure
  bool ResponseStarted = false;  // at least one byte of the answer had been read
  platform::Error Err;

  std::string Message() const override;
  std::vector<platform::Error> Unwrap() const override { return {Err}; }
  // The exchange ended before the scanner answered anything and before any
  // of the content was sent (connecting or asking for options).
  bool Unreachable() const;
  // The scanner may have seen part of the content or begun to answer.
  bool Ambiguous() const { return BodySent > 0 || ResponseStarted; }
};

// The scanner answered with a status that carries no verdict. Message:
// "icap: scanner answered <status> <reason> (error code <code>)", without
// the parenthesis when ErrorCode is empty.
class StatusError final : public platform::ErrorNode {
 public:
  int Status = 0;
  std::string Reason;
  std::string ErrorCode;  // the trimmed first "X-Error-Code" value; may be empty
  icapcli::Header Header;

  std::string Message() const override;
};

// Reading the content to be scanned failed. Message: "icap: reading the
// content failed: <cause>"; Unwrap gives Err.
class SourceError final : public platform::ErrorNode {
 public:
  explicit SourceError(platform::Error err) : Err(std::move(err)) {}
  platform::Error Err;
  std::string Message() const override;
  std::vector<platform::Error> Unwrap() const override { return {Err}; }
};

}  // namespace kitbag::icapcli
