// Random texts for tokens and names, and a bounded random integer for
// jitter.
//
// RandomString and SecureRandomString draw from the cryptographic random
// source and carry 6 bits of randomness per character. RandIntRange uses a
// fast non-cryptographic generator and must never be used for secrets.
//
// Thread-safety: all functions are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"

namespace kitbag {

// n characters of standard base64 (A-Z a-z 0-9 + /) from n random bytes;
// empty for n <= 0. Stops the process when the random source fails.
std::string RandomString(int n);

// n characters of URL-safe base64 (A-Z a-z 0-9 - _) from n random bytes.
// Fails with "random string length must be positive" for n <= 0, and with
// the source's error when the random source fails.
platform::Result<std::string> SecureRandomString(int n);

// A uniformly distributed integer with min <= result < max. max must be
// greater than min: an empty range is a programming error and stops the
// process.
int64_t RandIntRange(int64_t min, int64_t max);

}  // namespace kitbag
