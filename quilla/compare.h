// The dynamic value of the query side and its one order and one equality.
//
// A document field or a condition value is an `Any` (nlohmann::json): no
// value (absent or JSON null), a boolean, an integer (signed or unsigned 64
// bits), a double, a text, a list (any array), an object, or a binary value.
// Binary values carry three kinds the JSON model lacks, told apart by their
// subtype: a time instant (timeValue), a number held as its decimal text
// (numberText) and, for any other subtype or none, a byte string.
//
// Every value falls into one of seven classes; values of different classes
// order by class alone, values of one class by the rule of the class:
//   0 null         no value
//   1 empty list   a list without elements
//   2 boolean      false before true
//   3 number       every integer and double, and a number text that parses;
//                  compared by numeric value across representations
//   4 text         texts and byte strings, bytewise (no case folding, no
//                  locale)
//   5 time         by instant, zones ignored
//   6 other        non-empty lists, objects, number texts that do not parse:
//                  by their default renderings (renderValue), as texts
// compareEqual agrees with compareValues() == 0 in classes 0 to 5; in class
// 6 two values are equal when their JSON encodings are byte-identical.
//
// The same order serves the condition evaluator, the cursor's sort and the
// finder's in-memory sort. Within the number and text classes it agrees with
// the byte order of the index key encodings.
//
// Thread-safety: pure functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "quilla/records.h"
#include "quilla/timestamp.h"

namespace quilla {

// Binary subtypes that mark the special kinds.
inline constexpr uint64_t kTimeValueSubtype = 0x71540001;
inline constexpr uint64_t kNumberTextSubtype = 0x71540002;

// A time instant as a dynamic value.
Any timeValue(const Time& t);
// The instant of a time value; nullopt for any other value.
std::optional<Time> asTime(const Any& v);
// A number held as its decimal text (as a JSON decoder that keeps number
// texts delivers it).
Any numberText(std::string_view text);
// The text of a number-text value; nullopt for any other value.
std::optional<std::string> asNumberText(const Any& v);
// A binary value that is neither a time nor a number text.
bool isByteString(const Any& v);
// The bytes of a byte string (or of any binary value) as text.
std::string byteStringText(const Any& v);

inline bool isNoValue(const Any& v) { return v.is_null() || v.is_discarded(); }
inline bool isList(const Any& v) { return v.is_array(); }

enum ValueClass : int {
  kClassNull = 0,
  kClassEmptyList = 1,
  kClassBoolean = 2,
  kClassNumber = 3,
  kClassText = 4,
  kClassTime = 5,
  kClassOther = 6,
};

// A number in one of three representations. Unsigned is used only for
// values from 2^63 up.
struct Numeric {
  enum Kind { kSigned, kUnsigned, kFloat };
  Kind kind = kSigned;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;

  // -1, 0 or +1. With a float on either side both compare as doubles (a NaN
  // compares equal to every number); every unsigned value lies above every
  // signed one.
  int compare(const Numeric& other) const;
};

int valueClass(const Any& v);
// The number a value holds; nullopt for every value that is not a number (a
// plain text holding digits included).
std::optional<Numeric> asNumber(const Any& v);
// The order: -1 (a before b), 0 (same place) or +1.
int compareValues(const Any& a, const Any& b);
// The equality behind "$eq", "$in" and "$contains".
bool compareEqual(const Any& a, const Any& b);
inline bool sameClass(const Any& a, const Any& b) { return valueClass(a) == valueClass(b); }
// The value a document is placed by when sorted on a field holding v: the
// smallest element of a non-empty list ascending, the largest descending
// (the earliest among equal ones); any other value itself. The result refers
// into v.
const Any& sortKey(const Any& v, SortOrder order);

// The default rendering of a value as text: texts as they are, integers in
// plain decimal, floats in their shortest form (exponent form, as in "1e+06"
// or "1.5e-07", when the decimal exponent is below -4 or 6 or more), lists as "[a b]", objects as
// "map[k:v k2:v2]" in key order, no value as "<nil>".
std::string renderValue(const Any& v);

// Appends the JSON encoding of a value: times as RFC 3339 texts, number
// texts as they are (refused unless they are JSON numbers), byte strings as
// base64 texts, objects in ascending key order. Fails without appending for
// values JSON cannot hold (NaN, infinities).
platform::Status appendValueJSON(std::string& out, const Any& v);
platform::Result<std::string> encodeValueJSON(const Any& v);

// The simple Unicode lower-case mapping applied per character; bytes that
// are not valid UTF-8 are kept.
std::string lowerText(std::string_view s);

}  // namespace quilla
