// Trusted devices: a browser that passed the second factor gets a random
// token; only the SHA-256 of that token is stored, with a label and an
// expiry, so that the browser may skip the second factor until then.
//
// Time stamps are UTC instants with nanoseconds. The zero time (the first
// instant of year 1, "0001-01-01T00:00:00Z" in JSON) is kZeroTime; it orders
// before every other instant.
//
// Thread-safety: pure functions over values.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/json_member.h"

namespace kitbag {

using TimeStamp = std::chrono::sys_time<std::chrono::nanoseconds>;
inline constexpr TimeStamp kZeroTime = TimeStamp::min();

// The record-time text form (platform/timeval.h) in UTC: as many fractional
// digits as needed (none for whole seconds) and "Z"; kZeroTime as
// "0001-01-01T00:00:00Z".
std::string FormatTimeStamp(TimeStamp t);
// Reads the record-time text form with any zone offset into UTC; the zero
// time becomes kZeroTime, other instants outside what a TimeStamp holds fail.
platform::Result<TimeStamp> ParseTimeStamp(std::string_view text);

inline const platform::Error ErrTrustedDevicesDisabled =
    platform::Error::Sentinel("trusted devices are disabled");

struct TrustedDevice {
  std::string TokenHash;  // lower-case hex SHA-256 of the device token
  std::string Label;
  TimeStamp CreatedOn = kZeroTime;
  TimeStamp ExpiresAt = kZeroTime;
  TimeStamp LastUsedOn = kZeroTime;

  bool operator==(const TrustedDevice&) const = default;
};

struct NewTrustedDeviceResult {
  std::string Token;  // handed to the browser; never stored
  TrustedDevice Device;
};

// A new device record valid for lifetime from now, and its token (32
// characters of URL-safe base64). A lifetime of zero or less fails with
// ErrTrustedDevicesDisabled.
platform::Result<NewTrustedDeviceResult> NewTrustedDevice(std::string_view label,
                                                          std::chrono::nanoseconds lifetime);

// The devices, in their order, whose ExpiresAt lies strictly after now.
std::vector<TrustedDevice> PruneTrustedDevices(std::vector<TrustedDevice> devices, TimeStamp now);

struct TrustedDeviceMatch {
  std::vector<TrustedDevice> Devices;  // pruned at the instant; store it either way
  bool Matched = false;
};

// Prunes at now, then looks for the device of the token (blanks around it
// ignored; hashes compared in constant time) and stamps its LastUsedOn.
TrustedDeviceMatch MatchTrustedDevice(std::vector<TrustedDevice> devices, std::string_view token,
                                      TimeStamp now);

// JSON: "tokenHash", "label", "createdOn", "expiresAt", "lastUsedOn".
template <class BasicJson>
void to_json(BasicJson& j, const TrustedDevice& d) {
  j = BasicJson::object();
  j["tokenHash"] = d.TokenHash;
  j["label"] = d.Label;
  j["createdOn"] = FormatTimeStamp(d.CreatedOn);
  j["expiresAt"] = FormatTimeStamp(d.ExpiresAt);
  j["lastUsedOn"] = FormatTimeStamp(d.LastUsedOn);
}

template <class BasicJson>
void from_json(const BasicJson& j, TrustedDevice& d) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw BasicJson::type_error::create(302, "a trusted device must be a JSON object", &j);
  }
  auto text = [&](std::string_view key, std::string& out) {
    if (auto* m = platform::JsonMember(j, key); m && !m->is_null())
      out = m->template get<std::string>();
  };
  auto time = [&](std::string_view key, TimeStamp& out) {
    auto* m = platform::JsonMember(j, key);
    if (!m || m->is_null()) return;
    auto t = ParseTimeStamp(m->template get<std::string>());
    if (!t) throw BasicJson::other_error::create(501, t.error().Message(), m);
    out = *t;
  };
  text("tokenHash", d.TokenHash);
  text("label", d.Label);
  time("createdOn", d.CreatedOn);
  time("expiresAt", d.ExpiresAt);
  time("lastUsedOn", d.LastUsedOn);
}

}  // namespace kitbag
