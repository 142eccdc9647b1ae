// Time as the stored records carry it: RFC 3339 text with the fraction of a
// second written only where set (up to nanoseconds, trailing zeros dropped),
// and the zero time "0001-01-01T00:00:00Z" standing for "unset".
//
// Time keeps the instant (seconds since the Unix epoch plus nanoseconds) and
// the UTC offset it was read or made with, so that a record read and written
// back keeps its text. Comparisons look at the instant only.
//
// Thread-safety: a plain value.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kxshared::model {

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated.
  static constexpr int64_t kZeroUnix = -62135596800;

  // The zero time.
  Time() = default;

  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // The current time in UTC.
  static Time Now();

  // RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"): "T" between date and
  // time, an optional fraction of 1 to 9 digits, "Z" or "+hh:mm"/"-hh:mm".
  static platform::Result<Time> Parse(std::string_view text);
  // The text form above; the zero time gives "0001-01-01T00:00:00Z". Fails
  // for years outside 0..9999, which the text form cannot hold.
  platform::Result<std::string> Format() const;

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Offset east of UTC in seconds.
  int32_t OffsetSeconds() const { return offset_; }
  // The same instant in UTC.
  Time UTC() const;
  // The instant as a clock time point (clamped to the clock's range).
  std::chrono::system_clock::time_point ToSys() const;

  Time Add(std::chrono::nanoseconds d) const;
  // a - b.
  std::chrono::nanoseconds Sub(const Time& other) const;

  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// JSON: the text form; reading accepts null (no change). A text that does
// not parse, or a year outside 0..9999 when writing, throws nlohmann's
// type_error/other_error; callers decode through functions that catch them.
void to_json(nlohmann::json& j, const Time& t);
void to_json(nlohmann::ordered_json& j, const Time& t);
void from_json(const nlohmann::json& j, Time& t);
void from_json(const nlohmann::ordered_json& j, Time& t);

}  // namespace kxshared::model
