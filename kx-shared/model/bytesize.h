// Human-readable byte sizes: "10 GB", "1.5GiB", "1,000 kb", "512".
//
// Reading: a decimal number (commas are dropped, a fraction is allowed),
// optional blanks, then a unit compared without regard to case: none or "b"
// (bytes); "k"/"kb", "m"/"mb", "g"/"gb", "t"/"tb", "p"/"pb", "e"/"eb"
// (powers of 1000); "ki"/"kib" ... "ei"/"eib" (powers of 1024). The result is
// exact (the fraction of a byte is dropped). Writing: the metric form with
// six decimals, "1.500000 k".
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kxshared::model {

// Errors: "unhandled size name: <unit>", "invalid size number", "too large".
platform::Result<uint64_t> ParseByteSize(std::string_view text);

// The value scaled by the largest power of 1000 not above it, with six
// decimals, a blank and the metric prefix ("", k, M, G, T, P, E):
// 1500 -> "1.500000 k", 999 -> "999.000000 ".
std::string FormatMetricBytes(uint64_t value);

}  // namespace kxshared::model
