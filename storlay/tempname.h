// Temporary names of staged uploads: a prefix, random lower-case hex digits
// from the cryptographic source, a suffix (".kxstage-" + 24 digits + ".part",
// 38 characters). These names appear on disk next to the users' own files.
//
// Thread-safety: pure functions (New reads the random source).
#pragma once

#include <string>
#include <string_view>

namespace storlay::tempname {

inline constexpr std::string_view kStagePrefix = ".kxstage-";
inline constexpr std::string_view kStageSuffix = ".part";
inline constexpr int kStageDigits = 24;

// prefix + n/2 random bytes as lower-case hex + suffix.
std::string New(std::string_view prefix, std::string_view suffix, int digits);
// Exactly prefix + n hex digits (either case) + suffix; prefix and suffix
// compared exactly, or without regard to case with fold.
bool Is(std::string_view name, std::string_view prefix, std::string_view suffix, int digits,
        bool fold);

}  // namespace storlay::tempname
