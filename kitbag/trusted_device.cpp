#include "kitbag/trusted_device.h"

#include <openssl/crypto.h>

#include <cstdio>

#include "kitbag/hashes.h"
#include "kitbag/random_text.h"

namespace kitbag {

using namespace std::chrono;

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string FormatTimeStamp(TimeStamp t) {
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out = buf;
  int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

platform::Result<TimeStamp> ParseTimeStamp(std::string_view text) {
  auto bad = [&] {
    return platform::Fail(platform::errors::Errorf("parsing time %q: not an RFC 3339 time", text));
  };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!digits(0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(5, 2, mo) ||
      text[7] != '-' || !digits(8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, h) || text[13] != ':' || !digits(14, 2, mi) || text[16] != ':' ||
      !digits(17, 2, s)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 9) {
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (text[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && s == 0 && nanos == 0 && offset == 0) {
    return kZeroTime;
  }
  int64_t secs =
      int64_t(sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + s - offset;
  // Nanosecond time points span the years 1678 to 2261.
  if (secs <= -9223372036LL || secs >= 9223372036LL) {
    return platform::Fail(platform::errors::Errorf("parsing time %q: out of range", text));
  }
  return TimeStamp{nanoseconds{secs * 1000000000LL + nanos}};
}

platform::Result<NewTrustedDeviceResult> NewTrustedDevice(std::string_view label,
                                                          nanoseconds lifetime) {
  if (lifetime <= nanoseconds::zero()) return platform::Fail(ErrTrustedDevicesDisabled);
  auto token = SecureRandomString(32);
  if (!token) return platform::Fail(token.error());
  NewTrustedDeviceResult r;
  r.Token = std::move(*token);
  r.Device.TokenHash = SHA256Hex(r.Token);
  r.Device.Label = std::string(Trim(label));
  r.Device.CreatedOn = time_point_cast<nanoseconds>(system_clock::now());
  r.Device.ExpiresAt = r.Device.CreatedOn + lifetime;
  return r;
}

std::vector<TrustedDevice> PruneTrustedDevices(std::vector<TrustedDevice> devices, TimeStamp now) {
  std::erase_if(devices, [&](const TrustedDevice& d) { return !(d.ExpiresAt > now); });
  return devices;
}

TrustedDeviceMatch MatchTrustedDevice(std::vector<TrustedDevice> devices, std::string_view token,
                                      TimeStamp now) {
  token = Trim(token);
  TrustedDeviceMatch m;
  m.Devices = PruneTrustedDevices(std::move(devices), now);
  if (token.empty()) return m;
  std::string hash = SHA256Hex(token);
  for (TrustedDevice& d : m.Devices) {
    if (d.TokenHash.size() == hash.size() &&
        CRYPTO_memcmp(d.TokenHash.data(), hash.data(), hash.size()) == 0) {
      d.LastUsedOn = now;
      m.Matched = true;
      break;
    }
  }
  return m;
}

}  // namespace kitbag
