// Time-based one-time passwords (RFC 6238 over HOTP, RFC 4226) with the one
// profile used everywhere: HMAC-SHA1, 6 digits, 30-second steps from the
// Unix epoch, a 20-byte secret written as unpadded RFC 4648 base32 (32
// characters).
//
// Verification never fails with an error: a secret that does not decode or
// a code of the wrong length simply does not match. Replay refusal is the
// caller's: VerifyTOTPCounter returns the step that matched so that a
// counter already accepted can be refused.
//
// Thread-safety: pure functions, safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kitbag {

// A fresh secret: 20 random bytes in unpadded base32 (32 characters).
platform::Result<std::string> GenerateTOTPSecret();

// The "otpauth://totp/" URI for authenticator applications. The label is
// issuer ":" account escaped as one URL path segment; the query holds
// algorithm=SHA1, digits=6, issuer, period=30 and secret, in that order.
std::string TOTPProvisioningURI(std::string_view issuer, std::string_view account,
                                std::string_view secret);

// The outcome of a check: whether the code matched and, if so, the latest
// time step that it matched (0 when none).
struct TOTPCheck {
  int64_t Counter = 0;
  bool OK = false;
};

// Checks a code against the current time, accepting the steps from
// -window to +window around the current one (a negative window counts as 0).
// Blanks inside or around the code are ignored.
bool VerifyTOTP(std::string_view secret, std::string_view code, int window);
TOTPCheck VerifyTOTPCounter(std::string_view secret, std::string_view code, int window);
// The same check at a given instant.
TOTPCheck VerifyTOTPCounterAt(std::string_view secret, std::string_view code,
                              std::chrono::system_clock::time_point instant, int window);

// One HOTP value: 6 decimal digits with leading zeros.
std::string Hotp(std::span<const uint8_t> key, uint64_t counter);

// Tolerant decoding of a stored or typed secret: blanks around and inside
// are removed, letters upper-cased, trailing "=" stripped, then unpadded
// base32 is decoded. Fails with "illegal base32 data at input byte N".
platform::Result<std::string> DecodeTOTPSecret(std::string_view secret);

// Unpadded RFC 4648 base32 of data.
std::string Base32NoPadEncode(std::string_view data);

}  // namespace kitbag
