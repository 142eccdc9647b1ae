// Errors as values: a cheap, immutable, shareable error with an optional
// chain of causes. Fixed failures are sentinels compared by identity through
// the whole chain; typed errors derive from ErrorNode and are found with As<T>.
//
// Thread-safety: all functions are safe for concurrent use.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error_core.h"
#include "platform/format.h"

namespace platform {

namespace errors {

// A new error with a fixed text (a fresh identity each call).
Error New(std::string message);

// "<message>: <cause>" wrapping cause; returns "no error" when cause is none.
Error WrapMsg(const Error& cause, std::string message);

// Wrap with a printf-style message (see platform/format.h).
template <class... Args>
Error Wrap(const Error& cause, std::string_view fmt, Args&&... args) {
  if (!cause) return Error();
  return WrapMsg(cause, Sprintf(fmt, std::forward<Args>(args)...));
}

// Several causes; text joined by newlines; nulls are skipped; none at all
// gives "no error".
Error Join(std::vector<Error> errs);
template <class... E>
Error Join(const Error& a, const E&... rest) {
  return Join(std::vector<Error>{a, rest...});
}

// printf-style error: every %w argument becomes a cause and stays matchable.
template <class... Args>
Error Errorf(std::string_view fmt, Args&&... args);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
template <class T>
const T* As(const Error& err) {
  return err.template As<T>();
}
inline bool IsTimeout(const Error& err) { return err.Timeout(); }

// The node type behind Errorf/Wrap, exposed for As<>.
class MessageError : public ErrorNode {
 public:
  MessageError(std::string msg, std::vector<Error> causes)
      : msg_(std::move(msg)), causes_(std::move(causes)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

Error ErrorfImpl(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... Args>
Error Errorf(std::string_view fmt, Args&&... args) {
  return ErrorfImpl(fmt, {FmtArg(std::forward<Args>(args))...});
}

}  // namespace errors

}  // namespace platform
