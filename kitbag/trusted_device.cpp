#include "kitbag/trusted_device.h"

#include <openssl/crypto.h>

#include "kitbag/hashes.h"
#include "kitbag/random_text.h"
#include "platform/timeval.h"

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
  return platform::Time::FromUnixNano(t.time_since_epoch().count()).RFC3339();
}

platform::Result<TimeStamp> ParseTimeStamp(std::string_view text) {
  auto t = platform::Time::Parse(text);
  if (!t) {
    return platform::Fail(platform::errors::Errorf("parsing time %q: not an RFC 3339 time", text));
  }
  if (t->IsZero()) return kZeroTime;
  // Nanosecond time points span the years 1678 to 2261.
  if (t->Unix() <= -9223372036LL || t->Unix() >= 9223372036LL) {
    return platform::Fail(platform::errors::Errorf("parsing time %q: out of range", text));
  }
  return TimeStamp{nanoseconds{t->UnixNano()}};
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
