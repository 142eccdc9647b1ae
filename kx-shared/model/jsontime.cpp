#include "kx-shared/model/jsontime.h"

#include <fmt/format.h>

#include <limits>

namespace kxshared::model {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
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

platform::Error ParseError(std::string_view text, std::string_view what) {
  return platform::errors::Errorf("parsing time %q as RFC 3339: %s", text, what);
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  sec += FloorDiv(nsec, 1'000'000'000);
  nsec -= FloorDiv(nsec, 1'000'000'000) * 1'000'000'000;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using std::chrono::nanoseconds;
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (sec_ <= -kMaxSec) return std::chrono::system_clock::time_point::min();
  if (sec_ >= kMaxSec) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          nanoseconds(sec_ * 1'000'000'000 + nsec_)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  Time t = Unix(sec_ + FloorDiv(ns, 1'000'000'000),
                nsec_ + (ns - FloorDiv(ns, 1'000'000'000) * 1'000'000'000));
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  return std::chrono::nanoseconds((sec_ - o.sec_) * 1'000'000'000 + (nsec_ - o.nsec_));
}

platform::Result<Time> Time::Parse(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return platform::Fail(ParseError(s, "bad layout"));
  }
  if (month < 1 || month > 12) return platform::Fail(ParseError(s, "month out of range"));
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(year, month)) {
    return platform::Fail(ParseError(s, "day out of range"));
  }
  if (hour > 23 || minute > 59 || second > 59) {
    return platform::Fail(ParseError(s, "clock out of range"));
  }
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start >= 9) return platform::Fail(ParseError(s, "fraction too long"));
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return platform::Fail(ParseError(s, "empty fraction"));
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return platform::Fail(ParseError(s, "bad time zone offset"));
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return platform::Fail(ParseError(s, "missing time zone"));
  }
  if (pos != s.size()) return platform::Fail(ParseError(s, "extra text"));
  int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  Time t = Unix(local - offset, nsec);
  t.offset_ = offset;
  return t;
}

platform::Result<std::string> Time::Format() const {
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  if (y < 0 || y > 9999) {
    return platform::Fail(
        platform::errors::New("Time.MarshalJSON: year outside of range [0,9999]"));
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (nsec_ != 0) {
    std::string frac = fmt::format("{:09d}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    int o = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', o / 3600, (o / 60) % 60);
  }
  return out;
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
  auto parsed = Time::Parse(j.template get_ref<const std::string&>());
  if (!parsed) throw J::type_error::create(302, parsed.error().Message(), &j);
  t = *parsed;
}
}  // namespace

void to_json(nlohmann::json& j, const Time& t) { ToJSON(j, t); }
void to_json(nlohmann::ordered_json& j, const Time& t) { ToJSON(j, t); }
void from_json(const nlohmann::json& j, Time& t) { FromJSON(j, t); }
void from_json(const nlohmann::ordered_json& j, Time& t) { FromJSON(j, t); }

}  // namespace kxshared::model
