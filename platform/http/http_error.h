// HTTP errors: what a handler or middleware returns to end a request with a
// status and a message. The router's error handler turns them into the
// answer; other errors become 500 there.
//
// Thread-safety: values; safe to share.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace platform::http {

// An HTTP status with its message ("Not Found" when made without one).
// Message() is the message alone; Code() the status.
class HTTPError : public ErrorNode {
 public:
  HTTPError(int code, std::string message, Error internal = {})
      : code_(code), message_(std::move(message)), internal_(std::move(internal)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrap() const override {
    if (!internal_) return {};
    return {internal_};
  }
  int Code() const { return code_; }

 private:
  int code_;
  std::string message_;
  Error internal_;
};

// The standard reason phrase of a status ("Not Found"); "" when unknown.
std::string_view StatusText(int code);

// An HTTPError; an empty message takes the status's reason phrase.
Error NewHTTPError(int code, std::string_view message = {}, Error internal = {});

// The status an error carries: the first HTTPError in its chain, else 500.
int StatusOf(const Error& err);

// 413 "request body too large": the refusal of every body bound.
Error ErrBodyTooLarge();

}  // namespace platform::http
