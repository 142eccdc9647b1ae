// Readers of command results shared by the core service's handlers: typed
// values of a result's meta map, with a fallback when the value is missing
// or of another type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/numeric.h"
#include "quillasrv/server/commands.h"

namespace quillasrv::server {

inline std::string MetaString(const MetaMap& m, std::string_view key) {
  auto it = m.find(key);
  return (it != m.end() && it->second.is_string()) ? it->second.get<std::string>() : std::string();
}

inline bool MetaBool(const MetaMap& m, std::string_view key, bool dflt = false) {
  auto it = m.find(key);
  return (it != m.end() && it->second.is_boolean()) ? it->second.get<bool>() : dflt;
}

// An integer value only.
inline std::optional<int64_t> MetaInt(const MetaMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_number_integer()) return std::nullopt;
  return it->second.get<int64_t>();
}

// An integer, or a floating-point number truncated toward zero (a result
// that travelled through JSON); 0 when absent.
inline int64_t MetaCount(const MetaMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_number()) return 0;
  if (it->second.is_number_integer()) return it->second.get<int64_t>();
  return platform::ClampToInt64(it->second.get<double>());
}

// Closes a result's cursor on every way out. The handlers have read what
// they send by then; a failed close changes nothing the client gets.
struct CursorCloser {
  quilla::CursorPtr cur;
  ~CursorCloser() {
    if (cur) (void)cur->Close();
  }
};

}  // namespace quillasrv::server
