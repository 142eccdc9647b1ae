// Trimming of surrounding white space (Unicode White_Space), shared by the
// helpers of this package.
//
// Thread-safety: pure function.
#pragma once

#include <string_view>

namespace logweave::syshelp {

// s without leading and trailing white space code points.
std::string_view TrimWhiteSpace(std::string_view s);

}  // namespace logweave::syshelp
