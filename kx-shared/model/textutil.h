// Small text helpers of the records: white-space trimming as the stored
// records define it (ASCII and Unicode white space), splitting, and the
// reading of one JSON object member into a field.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json_member.h"

namespace kxshared::model {

// Trims ASCII white space and the Unicode white-space characters (U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
// Trims the ASCII white space (blank, tab, line feed, vertical tab, form
// feed, carriage return) only.
std::string_view TrimASCIISpace(std::string_view s);
std::vector<std::string> SplitString(std::string_view s, char sep);
// Whether the list holds the text.
bool Contains(const std::vector<std::string>& list, std::string_view s);

// Reads a member (platform::JsonMember: exact key, else ignoring ASCII case)
// into out when present and not null; nlohmann's exceptions propagate to the
// decoding function that catches them.
template <class J, class T>
void ReadMember(const J& j, std::string_view key, T& out) {
  if (const J* m = platform::JsonMember(j, key); m && !m->is_null()) m->get_to(out);
}

}  // namespace kxshared::model
