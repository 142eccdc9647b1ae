// Reading record members from JSON objects the way every record reader of
// the system does: the member with exactly the field's key, else the first
// member whose name equals it ignoring ASCII case.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

namespace kitbag {

inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member named key of a JSON object (nlohmann::json or ordered_json);
// nullptr when there is none or j is not an object.
template <class BasicJson>
const BasicJson* JsonMember(const BasicJson& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it != j.end()) return &*it;
  for (auto m = j.begin(); m != j.end(); ++m) {
    if (EqualFoldAscii(m.key(), key)) return &*m;
  }
  return nullptr;
}

}  // namespace kitbag
