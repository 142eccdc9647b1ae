// A point in time as the system's records carry it: an instant with
// nanoseconds, the zone offset it was taken or read in (kept for the text
// form only), and a zero value "0001-01-01T00:00:00Z" standing for "not set".
//
// Text form: RFC 3339 with the fraction trimmed of trailing zeros (absent when
// zero) and "Z" for a zero offset, e.g. "2024-05-01T10:00:00.5+02:00". A value
// read and written back keeps its text. Comparisons look at the instant only.
//
// Reading accepts "T" or "t" between date and time, an optional fraction of 1
// to 9 digits, and "Z", "z", "+hh:mm" or "-hh:mm"; the date must exist and the
// clock lie in 00:00:00..23:59:59. Nothing may follow the zone.
//
// JSON: the text form; reading null leaves the value unchanged.
//
// Thread-safety: a plain value, safe to copy and share.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace platform {

class Time {
 public:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;

  // Now, with the local time zone's offset.
  static Time Now();
  // Now, in UTC.
  static Time NowUTC();
  static Time FromUnixNano(int64_t ns, int32_t offsetSeconds = 0);
  // nsec may lie outside [0, 1e9); it carries into the seconds.
  static Time FromUnix(int64_t sec, int64_t nsec = 0, int32_t offsetSeconds = 0);
  static Time FromSysTime(std::chrono::system_clock::time_point tp, int32_t offsetSeconds = 0);

  // Reads the text form; nullopt when it does not parse.
  static std::optional<Time> Parse(std::string_view text);
  // The same rules; the failure says why: "parsing time \"x\" as RFC 3339:
  // bad layout" (or "month out of range", "day out of range", "clock out of
  // range", "fraction too long", "empty fraction", "bad time zone offset",
  // "missing time zone", "extra text").
  static Result<Time> ParseResult(std::string_view text);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  // Unix seconds.
  int64_t Unix() const { return sec_; }
  // Nanoseconds within the second, 0..999999999.
  int32_t Nanosecond() const { return nsec_; }
  // Offset east of UTC in seconds.
  int32_t Offset() const { return offset_; }
  // Unix nanoseconds; saturates outside the representable range.
  int64_t UnixNano() const;
  // The same instant shown in UTC.
  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  // The instant as a clock time point, clamped to the clock's range.
  std::chrono::system_clock::time_point ToSys() const;

  // Keeps the offset.
  Time Add(std::chrono::nanoseconds d) const;
  // *this - other; saturates at the limits of std::chrono::nanoseconds.
  std::chrono::nanoseconds Sub(const Time& other) const;

  // The text form. Years outside 0..9999 are written with as many digits as
  // they need (and a minus sign), which the strict form below refuses.
  std::string RFC3339() const;
  // The text form; fails for years outside 0..9999, which RFC 3339 cannot
  // hold ("Time.MarshalJSON: year outside of range [0,9999]").
  Result<std::string> Format() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// JSON adapters (found by argument-dependent lookup). Writing uses Format():
// a year outside 0..9999 throws nlohmann's other_error; reading a non-string
// or a text that does not parse throws its type_error. Callers decode through
// functions that catch them.
void to_json(nlohmann::json& j, const Time& t);
void to_json(nlohmann::ordered_json& j, const Time& t);
void from_json(const nlohmann::json& j, Time& t);
void from_json(const nlohmann::ordered_json& j, Time& t);

}  // namespace platform
