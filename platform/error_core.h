// The error value type itself; most code includes platform/errors.h, which
// adds wrapping, joining and printf-style errors.
//
// Thread-safety: Error values are immutable and safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class Error;

// The polymorphic node behind an Error. Derive from it for typed errors.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The whole text of the error, causes included where the node renders them.
  virtual std::string Message() const = 0;
  // Direct causes: none, one (a wrap) or several (a join).
  virtual std::vector<Error> Unwrap() const;
  // Extra matches besides identity; consulted by errors::Is for every node.
  virtual bool Is(const Error& target) const;
  // Whether this error reports a time-out (deadlines, network time-outs).
  virtual bool Timeout() const { return false; }
};

class Error {
 public:
  Error() = default;  // "no error"; tests false
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A fixed error compared by identity: keep it in an `inline const` global.
  static Error Sentinel(std::string message);

  explicit operator bool() const { return node_ != nullptr; }
  // The error's text; empty for "no error".
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  const ErrorNode* Node() const { return node_.get(); }

  // Identity: the same node. Use Is() to look through wrap chains.
  bool operator==(const Error& o) const { return node_ == o.node_; }

  // True when target is this error or any error of its cause tree (depth
  // first), or when a node of the tree answers Is(target) itself.
  bool Is(const Error& target) const;
  // The first node of type T in the cause tree, depth first; nullptr if none.
  template <class T>
  const T* As() const;
  // True when any node of the cause tree reports a time-out.
  bool Timeout() const;

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A value or an error. The result of a call that can fail must be looked
// at: handle it, pass it on, or discard it with a comment that says why
// (`(void)call(); // best effort: ...`).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
  template <class U>
    requires(!std::is_same_v<U, T> && std::is_constructible_v<Base, const std::expected<U, Error>&>)
  Result(const std::expected<U, Error>& o) : Base(o) {}
  template <class U>
    requires(!std::is_same_v<U, T> && std::is_constructible_v<Base, std::expected<U, Error>&&>)
  Result(std::expected<U, Error>&& o) : Base(std::move(o)) {}
};
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A value's error, or "no error" when it holds a value.
template <class T>
Error ErrOf(const Result<T>& r) {
  return r.has_value() ? Error() : r.error();
}

template <class T>
const T* Error::As() const {
  if (!node_) return nullptr;
  if (auto* t = dynamic_cast<const T*>(node_.get())) return t;
  for (const Error& c : node_->Unwrap()) {
    if (auto* t = c.template As<T>()) return t;
  }
  return nullptr;
}

// Common sentinels of the platform layer.
inline const Error ErrEOF = Error::Sentinel("EOF");
inline const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
inline const Error ErrClosed = Error::Sentinel("use of closed network connection");
inline const Error ErrChanClosed = Error::Sentinel("queue closed");
inline const Error ErrInvalidArgument = Error::Sentinel("invalid argument");

}  // namespace platform
