// A point in time as the database's records carry it: the system's one
// record-time value (platform/timeval.h), RFC 3339 text with nanoseconds and
// the zone offset it was taken in, and the zero time "0001-01-01T00:00:00Z"
// for "not set".
#pragma once

#include "platform/timeval.h"

namespace quilla {

using Time = platform::Time;

}  // namespace quilla
