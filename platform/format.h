// printf-style texts as the system's messages write them, %q quoting and the
// one duration notation ("1h30m0s", "1m30s", "1.5s", "250ms", "0s").
//
// Verbs: %s text, %d integer, %v natural form of any argument, %q quoted
// text, %w an error (wrapped by Errorf, rendered as its text elsewhere),
// %t boolean, %x/%X hexadecimal (integers, or the bytes of a text), %f/%g/%e
// floats, %c a character, %T a rough type name, %% a percent sign. Flags,
// width and precision ("%08.3f", "%-10s", "%5d") are honoured.
// A missing argument renders "%!v(MISSING)"; extra arguments are ignored.
//
// Thread-safety: all functions are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/error_core.h"

namespace platform {

// The duration notation: hours and minutes as whole numbers, then seconds
// with the fraction they need ("1h30m0s", "1m30s", "2m0s", "1.5s"); below a
// second the largest unit that keeps a whole part ("250ms", "1.234567ms",
// "1µs", "10ns"); "0s" for zero; a leading "-" for negative values.
std::string FormatDuration(std::chrono::nanoseconds d);
// Reads the texts FormatDuration writes and sequences like "1h15m", "300ms",
// "-1.5h", "2us"; nullopt on anything else.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The %q form: a double-quoted text with backslash escapes for quotes,
// backslashes, control characters and invalid UTF-8 bytes.
std::string Quote(std::string_view s);

// One formatting argument. Durations render in the duration notation, errors
// as their text, null C strings as "<nil>".
class FmtArg {
 public:
  using Value = std::variant<std::monostate, std::string_view, std::string, int64_t, uint64_t,
                             double, bool, char, std::chrono::nanoseconds, Error>;

  FmtArg(std::string_view v) : v_(v) {}
  FmtArg(const std::string& v) : v_(std::string_view(v)) {}
  FmtArg(std::string&& v) : v_(std::move(v)) {}
  FmtArg(const char* v) : v_(v ? Value(std::string_view(v)) : Value(std::monostate{})) {}
  FmtArg(char v) : v_(v) {}
  FmtArg(bool v) : v_(v) {}
  FmtArg(const Error& v) : v_(v) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      FmtArg(T v) {
    if constexpr (std::is_signed_v<T>)
      v_ = static_cast<int64_t>(v);
    else
      v_ = static_cast<uint64_t>(v);
  }
  template <class T>
  requires std::is_floating_point_v<T> FmtArg(T v) : v_(static_cast<double>(v)) {}
  template <class T>
  requires std::is_enum_v<T> FmtArg(T v) : v_(static_cast<int64_t>(v)) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string SprintfImpl(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... Args>
std::string Sprintf(std::string_view fmt, Args&&... args) {
  return SprintfImpl(fmt, {FmtArg(std::forward<Args>(args))...});
}

// The natural (%v) text of one argument.
std::string ToText(const FmtArg& arg);

}  // namespace platform
