#include "quilla/timestamp.h"

#include <ctime>
#include <limits>

namespace quilla {
namespace {

using namespace std::chrono;

int32_t LocalOffset(int64_t unixSec) {
  time_t t = static_cast<time_t>(unixSec);
  struct tm tmv;
  if (localtime_r(&t, &tmv) == nullptr) return 0;
  return static_cast<int32_t>(tmv.tm_gmtoff);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::Now() {
  Time t = FromSysTime(system_clock::now());
  t.offset_ = LocalOffset(t.sec_);
  return t;
}

Time Time::NowUTC() { return FromSysTime(system_clock::now()); }

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offsetSeconds) {
  // Normalise the nanoseconds into [0, 1e9).
  sec += FloorDiv(nsec, 1000000000);
  nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, 1000000000) * 1000000000);
  Time t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromUnixNano(int64_t ns, int32_t offsetSeconds) {
  int64_t sec = FloorDiv(ns, 1000000000);
  return FromUnix(sec, static_cast<int32_t>(ns - sec * 1000000000), offsetSeconds);
}

Time Time::FromSysTime(system_clock::time_point tp, int32_t offsetSeconds) {
  return FromUnixNano(duration_cast<nanoseconds>(tp.time_since_epoch()).count(), offsetSeconds);
}

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (sec_ > kMax / 1000000000 - 1) return kMax;
  if (sec_ < kMin / 1000000000 + 1) return kMin;
  return sec_ * 1000000000 + nsec_;
}

Time Time::Add(nanoseconds d) const {
  int64_t ns = d.count();
  return FromUnix(sec_ + ns / 1000000000, nsec_ + static_cast<int32_t>(ns % 1000000000), offset_);
}

std::string Time::RFC3339() const {
  int64_t local = sec_ + offset_;
  int64_t dayCount = FloorDiv(local, 86400);
  int64_t secOfDay = local - dayCount * 86400;
  year_month_day ymd{sys_days{days{static_cast<int>(dayCount)}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(secOfDay / 3600),
                        static_cast<int>(secOfDay / 60 % 60), static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", nsec_);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int off = offset_;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

std::optional<Time> Time::Parse(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t localSec = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                     h * 3600 + mi * 60 + se;
  return FromUnix(localSec - offset, nsec, offset);
}

}  // namespace quilla
