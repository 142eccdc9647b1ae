// Small text helpers of the records: white-space trimming as the stored
// records define it (ASCII and Unicode white space), ASCII case mapping and
// the case-insensitive reading of JSON object members.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kitbag/json_fields.h"

namespace kxshared::model {

// Trims ASCII white space and the Unicode white-space characters (U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
std::vector<std::string> SplitString(std::string_view s, char sep);
std::string HexLower(std::string_view bytes);

// The member named key of a JSON object: exact match first, else the first
// member whose name matches ignoring ASCII case; nullptr when none.
template <class J>
const J* Member(const J& j, std::string_view key) {
  return kitbag::JsonMember(j, key);
}

// Reads a member into out when present and not null; nlohmann's exceptions
// propagate to the decoding function that catches them.
template <class J, class T>
void ReadMember(const J& j, std::string_view key, T& out) {
  if (const J* m = Member(j, key); m && !m->is_null()) m->get_to(out);
}

}  // namespace kxshared::model
