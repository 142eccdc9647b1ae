#include "platform/timeval.h"

#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

namespace platform {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 400 Gregorian years always hold 146097 days. The calendar types cover
// years -32767..32767; a day count outside them is moved into their range by
// whole 400-year cycles and the cycles are added back to the year.
constexpr int64_t kDaysPer400Years = 146097;

struct CivilDate {
  int64_t year;
  unsigned month, day;
};

CivilDate CivilFromDays(int64_t daysSinceEpoch) {
  const int64_t cycles = FloorDiv(daysSinceEpoch, kDaysPer400Years);
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{daysSinceEpoch - cycles * kDaysPer400Years}}};
  return {static_cast<int>(ymd.year()) + cycles * 400, static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int32_t LocalOffset(int64_t unixSec) {
  time_t t = static_cast<time_t>(unixSec);
  struct tm tmv;
  if (localtime_r(&t, &tmv) == nullptr) return 0;
  return static_cast<int32_t>(tmv.tm_gmtoff);
}

Error ParseError(std::string_view text, std::string_view what) {
  return errors::Errorf("parsing time %q as RFC 3339: %s", text, what);
}

}  // namespace

Time Time::Now() {
  Time t = FromSysTime(std::chrono::system_clock::now());
  t.offset_ = LocalOffset(t.sec_);
  return t;
}

Time Time::NowUTC() { return FromSysTime(std::chrono::system_clock::now()); }

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offsetSeconds) {
  int64_t carry = FloorDiv(nsec, kNanosPerSecond);
  Time t;
  t.sec_ = sec + carry;
  t.nsec_ = static_cast<int32_t>(nsec - carry * kNanosPerSecond);
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromUnixNano(int64_t ns, int32_t offsetSeconds) {
  return FromUnix(0, ns, offsetSeconds);
}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp, int32_t offsetSeconds) {
  return FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count(),
      offsetSeconds);
}

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (sec_ > kMax / kNanosPerSecond - 1) return kMax;
  if (sec_ < kMin / kNanosPerSecond + 1) return kMin;
  return sec_ * kNanosPerSecond + nsec_;
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using Clock = std::chrono::system_clock;
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (sec_ <= -kMaxSec) return Clock::time_point::min();
  if (sec_ >= kMaxSec) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(sec_ * kNanosPerSecond + nsec_)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  int64_t sec = FloorDiv(ns, kNanosPerSecond);
  return FromUnix(sec_ + sec, nsec_ + (ns - sec * kNanosPerSecond), offset_);
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // The zero time lies about 6.4e19 ns before today: more than a duration
  // holds, so the difference is taken wide and clamped.
  __int128 ns =
      (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (ns > kMax) return std::chrono::nanoseconds(kMax);
  if (ns < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

Result<Time> Time::ParseResult(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return Fail(ParseError(s, "bad layout"));
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.month().ok()) return Fail(ParseError(s, "month out of range"));
  if (!date.ok()) return Fail(ParseError(s, "day out of range"));
  if (hour > 23 || minute > 59 || second > 59) return Fail(ParseError(s, "clock out of range"));
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start >= 9) return Fail(ParseError(s, "fraction too long"));
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(ParseError(s, "empty fraction"));
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return Fail(ParseError(s, "bad time zone offset"));
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(ParseError(s, "missing time zone"));
  }
  if (pos != s.size()) return Fail(ParseError(s, "extra text"));
  const int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  const int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  return FromUnix(local - offset, nsec, offset);
}

std::optional<Time> Time::Parse(std::string_view text) {
  auto t = ParseResult(text);
  if (!t) return std::nullopt;
  return *t;
}

namespace {

// The text form of (Unix seconds, nanoseconds, offset); year is set to the
// calendar year so that the caller can refuse the ones RFC 3339 cannot hold.
// Days and the second of the day are split before the offset is added, so
// that no step leaves the int64 range, whatever the instant.
std::string TextForm(int64_t sec, int32_t nsec, int32_t offset, int64_t& year) {
  int64_t dayCount = FloorDiv(sec, 86400);
  int64_t secOfDay = sec % 86400;
  if (secOfDay < 0) secOfDay += 86400;
  secOfDay += offset;
  const int64_t carry = FloorDiv(secOfDay, 86400);
  dayCount += carry;
  secOfDay -= carry * 86400;
  const CivilDate date = CivilFromDays(dayCount);
  year = date.year;
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(year), date.month, date.day,
                        static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                        static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nsec != 0) {
    n = std::snprintf(buf, sizeof buf, "%09d", nsec);
    while (n > 0 && buf[n - 1] == '0') --n;
    out += '.';
    out.append(buf, static_cast<size_t>(n));
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    int off = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', off / 3600,
                  off / 60 % 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string Time::RFC3339() const {
  int64_t year;
  return TextForm(sec_, nsec_, offset_, year);
}

Result<std::string> Time::Format() const {
  int64_t year;
  std::string text = TextForm(sec_, nsec_, offset_, year);
  if (year < 0 || year > 9999) {
    return Fail(errors::New("Time.MarshalJSON: year outside of range [0,9999]"));
  }
  return text;
}

namespace {

template <class J>
void ToJSON(J& j, const Time& t) {
  auto text = t.Format();
  if (!text) throw J::other_error::create(599, text.error().Message(), nullptr);
  j = *text;
}

template <class J>
void FromJSON(const J& j, Time& t) {
  if (j.is_null()) return;
  if (!j.is_string()) throw J::type_error::create(302, "a time must be a JSON string", &j);
  auto parsed = Time::ParseResult(j.template get_ref<const std::string&>());
  if (!parsed) throw J::type_error::create(302, parsed.error().Message(), &j);
  t = *parsed;
}

}  // namespace

void to_json(nlohmann::json& j, const Time& t) { ToJSON(j, t); }
void to_json(nlohmann::ordered_json& j, const Time& t) { ToJSON(j, t); }
void from_json(const nlohmann::json& j, Time& t) { FromJSON(j, t); }
void from_json(const nlohmann::ordered_json& j, Time& t) { FromJSON(j, t); }

}  // namespace platform
