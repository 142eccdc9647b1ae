// Severities of log records.
#pragma once

#include <cstdint>
#include <string_view>

namespace logweave {

using Severity = int;

inline constexpr Severity SeverityNone = 0;  // never written; not a logger's severity
inline constexpr Severity SeverityTrace = 1;
inline constexpr Severity SeverityDebug = 2;
inline constexpr Severity SeverityInfo = 3;
inline constexpr Severity SeverityWarning = 4;
inline constexpr Severity SeverityError = 5;

// The level a record is written at: 1, 2, 4 and 5 as themselves, every
// other value (3 and everything above 5 included) as info.
constexpr Severity RecordLevel(Severity s) {
  return (s == SeverityTrace || s == SeverityDebug || s == SeverityWarning || s == SeverityError)
             ? s
             : SeverityInfo;
}

// "trace", "debug", "info", "warn" or "error" for the record levels.
constexpr std::string_view LevelName(Severity level) {
  switch (level) {
    case SeverityTrace:
      return "trace";
    case SeverityDebug:
      return "debug";
    case SeverityWarning:
      return "warn";
    case SeverityError:
      return "error";
    default:
      return "info";
  }
}

}  // namespace logweave
