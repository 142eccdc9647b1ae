// Reading record members from JSON objects the way every record reader of
// the system does: the member with exactly the field's key, else the first
// member whose name equals it ignoring ASCII case.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "platform/ascii.h"

namespace platform {

// The member named key of a JSON object (nlohmann::json or ordered_json);
// nullptr when there is none or j is not an object.
template <class BasicJson>
const BasicJson* JsonMember(const BasicJson& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it != j.end()) return &*it;
  for (auto m = j.begin(); m != j.end(); ++m) {
    if (EqualFoldASCII(m.key(), key)) return &*m;
  }
  return nullptr;
}

}  // namespace platform
