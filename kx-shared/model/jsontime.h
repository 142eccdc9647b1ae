// Time as the stored records carry it: the system's one record-time value
// (platform/timeval.h). RFC 3339 text with the fraction of a second written
// only where set (up to nanoseconds, trailing zeros dropped), the zero time
// "0001-01-01T00:00:00Z" standing for "unset", and the UTC offset kept so that
// a record read and written back keeps its text. Comparisons look at the
// instant only. Its JSON adapters live with it: writing goes through Format(),
// which refuses years outside 0..9999; reading null leaves the value as it is.
#pragma once

#include "platform/timeval.h"

namespace kxshared::model {

using Time = platform::Time;

}  // namespace kxshared::model
