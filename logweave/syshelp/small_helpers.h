// Splitting comma-separated lists and spreading durations.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace logweave::syshelp {

// Splits at every comma; each piece loses surrounding white space, then
// leading and trailing double quotes, then leading and trailing single
// quotes; empty pieces are dropped.
std::vector<std::string> GetSliceFromCommaDelimited(std::string_view text);

// d spread uniformly over [d(1-f), d(1+f)) (non-cryptographic randomness,
// 53 bits); d itself when d <= 0, f <= 0 or f > 1.
std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d, double f);

}  // namespace logweave::syshelp
