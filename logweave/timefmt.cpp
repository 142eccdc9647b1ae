#include "logweave/timefmt.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/timeval.h"

namespace logweave {
namespace {

using namespace std::chrono;

struct Civil {
  int year, mon, day, hour, min, sec;
};

// The offset east of UTC of the machine's time zone at the instant (the
// system's zone rules).
int64_t LocalOffset(time_t secs) {
  struct tm tm;
  localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
}

// The calendar date and clock time of Unix seconds, in UTC or local time.
Civil ToCivil(time_t secs, bool local) {
  sys_seconds tp{seconds(int64_t(secs) + (local ? LocalOffset(secs) : 0))};
  sys_days day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  return {int(ymd.year()),          int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count())};
}

inline void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

inline void Put4(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 1000 % 10);
  p[1] = static_cast<char>('0' + v / 100 % 10);
  p[2] = static_cast<char>('0' + v / 10 % 10);
  p[3] = static_cast<char>('0' + v % 10);
}

// Seconds and milliseconds of t, flooring toward the past.
void Split(SysTime t, time_t* secs, int* millis) {
  auto ms = floor<milliseconds>(t.time_since_epoch()).count();
  auto s = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  *secs = static_cast<time_t>(s);
  *millis = static_cast<int>(ms - s * 1000);
}

}  // namespace

void AppendRecordTime(std::string& out, SysTime t, bool local) {
  // The date and time of day change once a second; each thread keeps the
  // text of the last second it formatted.
  thread_local time_t cachedSec = -1;
  thread_local bool cachedLocal = false;
  thread_local char cached[19];
  time_t secs;
  int millis;
  Split(t, &secs, &millis);
  if (secs != cachedSec || local != cachedLocal) {
    Civil c = ToCivil(secs, local);
    Put4(cached, c.year);
    cached[4] = '-';
    Put2(cached + 5, c.mon);
    cached[7] = '-';
    Put2(cached + 8, c.day);
    cached[10] = ' ';
    Put2(cached + 11, c.hour);
    cached[13] = ':';
    Put2(cached + 14, c.min);
    cached[16] = ':';
    Put2(cached + 17, c.sec);
    cachedSec = secs;
    cachedLocal = local;
  }
  char buf[23];
  std::memcpy(buf, cached, 19);
  buf[19] = '.';
  buf[20] = static_cast<char>('0' + millis / 100);
  buf[21] = static_cast<char>('0' + millis / 10 % 10);
  buf[22] = static_cast<char>('0' + millis % 10);
  out.append(buf, 23);
}

bool ParseRecordTime(std::string_view s, bool local, SysTime* out) {
  if (s.size() != 23) return false;
  auto num = [&](size_t at, size_t n, int* v) {
    int r = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[at + i];
      if (c < '0' || c > '9') return false;
      r = r * 10 + (c - '0');
    }
    *v = r;
    return true;
  };
  int y, mo, d, h, mi, se, ms;
  if (!num(0, 4, &y) || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d) ||
      s[10] != ' ' || !num(11, 2, &h) || s[13] != ':' || !num(14, 2, &mi) || s[16] != ':' ||
      !num(17, 2, &se) || s[19] != '.' || !num(20, 3, &ms))
    return false;
  // Out-of-range fields carry over (month 13 is January of the next year,
  // February 30 is March 1 or 2), as calendar arithmetic does.
  sys_seconds utc = sys_days((year{y} / January + months{mo - 1}) / 1) + days{d - 1} + hours{h} +
                    minutes{mi} + seconds{se};
  if (local) {
    // The local clock reading to an instant needs the system's zone rules.
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    tm.tm_isdst = -1;
    utc = sys_seconds(seconds(mktime(&tm)));
  }
  *out = SysTime(utc) + milliseconds(ms);
  return true;
}

void AppendDurMillis(std::string& out, nanoseconds d) {
  int64_t ns = d.count();
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  char buf[32];
  char* p = buf;
  if (ns < 0) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, u / 1000000).ptr;
  uint64_t rest = u % 1000000;
  if (rest != 0) {
    *p++ = '.';
    for (int i = 5; i >= 0; --i) {
      p[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    p += 6;
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

void AppendTimeValue(std::string& out, SysTime t, minutes utcOffset) {
  auto offset = static_cast<int32_t>(duration_cast<seconds>(utcOffset).count());
  out += platform::Time::FromSysTime(floor<milliseconds>(t), offset).RFC3339();
}

int64_t DayKey(SysTime t, bool local) {
  time_t secs;
  int millis;
  Split(t, &secs, &millis);
  Civil c = ToCivil(secs, local);
  return int64_t(c.year) * 10000 + c.mon * 100 + c.day;
}

std::string FileTimeStamp(SysTime t, bool local) {
  time_t secs;
  int millis;
  Split(t, &secs, &millis);
  Civil c = ToCivil(secs, local);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d", c.year, c.mon, c.day,
                        c.hour, c.min, c.sec);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace logweave
