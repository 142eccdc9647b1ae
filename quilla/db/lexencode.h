// Index key encodings of values.
//
// Number text (lexEncodeNumber). A number is first written in decimal:
// integers as their plain digits; floats with 6 decimals, or with 20 when
// the value is not 0 and its magnitude is below 1e-10 (correctly rounded),
// trailing zeros removed down to one ("3.0", "0.0"); a number held as its
// JSON text as it stands when it has neither "." nor an exponent, else
// parsed as a float and written as one. The decimal text then goes through
// an order-preserving codec: a class byte ("7" >= 1, "6" in (0,1), "5" zero,
// "4" in (-1,0), "3" <= -1), the magnitude in base 36 (continued with "z",
// or "0" in the inverted alphabet, at 35 and above), the significant digits
// (inverted for negatives) and "~" after a negative. Byte order of the
// results follows numeric order for decimal texts:
//   0 -> "5", 1 -> "711", 10 -> "721", 1.5 -> "7115", 0.05 -> "6y5",
//   -1 -> "3yy~", -1.5 -> "3yyu~", -0.5 -> "40u~".
// The float printing rule makes magnitudes from 1e-10 up to about 5e-7 print
// as "0.0" (zero) while smaller ones keep 20 decimals and encode above zero;
// this is the stored format and is kept as it is.
//
// Index value (encodeIndexValue), untagged, one byte space for all kinds:
// null -> 0x00 "NULL"; [] -> 0x00 "[]"; true/false -> "t"/"f"; texts and
// byte strings as they are (lower-cased for a case-insensitive index);
// numbers -> number text; anything else -> its compact JSON text.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "quilla/records.h"

namespace quilla::db {

// Integers (signed or unsigned), floats and number texts.
bool isNumberValue(const Any& v);

// The decimal text of a number value (steps above); fails for a number text
// that does not parse and for a value that is not a number.
platform::Result<std::string> numberDecimalText(const Any& v);
// The plain decimal text of a float: 6 decimals, or 20 for magnitudes below
// 1e-10, trailing zeros trimmed to one.
std::string floatDecimalText(double d);
// The order-preserving codec over a decimal text; never fails.
std::string lexEncodeDecimal(std::string_view s);
// Both steps.
platform::Result<std::string> lexEncodeNumber(const Any& v);
std::string lexEncodeInt64(int64_t v);

// The elements of a list value (is-list true, also for an empty list); for
// anything else is-list false.
std::pair<std::vector<Any>, bool> extractSliceValues(const Any& v);

// The untagged index encoding of one value; lowerCase for "text" indices.
platform::Result<std::string> encodeIndexValue(const Any& v, bool lowerCase = false);
// The encoding, or the value's default printed form when encoding fails.
std::string mustEncodeIndexValue(const Any& v, bool lowerCase = false);

// The default printed form of a value: texts as they are, integers in plain
// decimal, floats in their shortest exact form with an exponent ("1e+06",
// "1e-05") when the decimal exponent is below -4 or 6 and above, lists as
// "[a b]", objects as "map[k:v]", null as "<nil>". The same text as
// renderValue (quilla/db/compare.h), under the name the index code uses.
std::string printValue(const Any& v);

}  // namespace quilla::db
