// A point in time as the database's records carry it: an instant with
// nanoseconds, the zone offset it was taken in (kept for the text form only),
// and a zero value "0001-01-01T00:00:00Z" for "not set".
//
// Text form: RFC 3339 with the fraction trimmed of trailing zeros (absent when
// zero) and "Z" for a zero offset, e.g. "2024-05-01T10:00:00.5+02:00".
//
// Values are plain data, safe to copy and share.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilla {

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;

  // Now, in the local time zone.
  static Time Now();
  // Now, in UTC.
  static Time NowUTC();
  static Time FromUnixNano(int64_t ns, int32_t offsetSeconds = 0);
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offsetSeconds = 0);
  static Time FromSysTime(std::chrono::system_clock::time_point tp, int32_t offsetSeconds = 0);
  // Reads the RFC 3339 text form; nullopt when it does not parse.
  static std::optional<Time> Parse(std::string_view text);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }
  // Unix nanoseconds; saturates outside the representable range.
  int64_t UnixNano() const;
  // The same instant shown in UTC.
  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  Time Add(std::chrono::nanoseconds d) const;

  std::string RFC3339() const;

  // Instants compare regardless of the zone offset.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

}  // namespace quilla
