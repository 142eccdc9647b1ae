// Time and duration texts of log records and log file names.
//
// Thread-safety: pure functions (a per-thread cache of the current second),
// safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace logweave {

using SysTime = std::chrono::system_clock::time_point;

// "2026-03-01 08:15:02.417": the record time layout, UTC or local time.
void AppendRecordTime(std::string& out, SysTime t, bool local);
// Parses the record time layout back (in UTC or local time); false when
// the text does not have that form.
bool ParseRecordTime(std::string_view text, bool local, SysTime* out);

// The `Dur` form: whole milliseconds, and "." with six digits of the rest
// when the duration is not a whole number of milliseconds (1.5s -> 1500,
// 1234567ns -> 1.234567, 500ns -> 0.000500).
void AppendDurMillis(std::string& out, std::chrono::nanoseconds d);

// The `Time` form: "2026-03-01T08:15:02.5Z", milliseconds without trailing
// zeros (no point when zero), "Z" for a zero offset, else "+hh:mm"/"-hh:mm";
// written in the zone given by utcOffset.
void AppendTimeValue(std::string& out, SysTime t, std::chrono::minutes utcOffset);

// year * 10000 + month * 100 + day of t, in UTC or local time.
int64_t DayKey(SysTime t, bool local);

// "2026-03-01T08-15-02": the stamp in rotated log file names.
std::string FileTimeStamp(SysTime t, bool local);

}  // namespace logweave
