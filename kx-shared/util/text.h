// Small text checks of the records, the REST handlers and the cluster code.
//
// Thread-safety: pure functions (LongUID draws from the id generator, which
// is safe for concurrent use).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kxshared::util {

// Non-empty and only ASCII letters, digits, "-" and "."; nothing else about
// its structure is looked at.
bool IsHostname(std::string_view text);
// 1 to 128 bytes of ASCII letters, digits and . _ { } % [ ] -
bool IsValidSSH2SoftwareID(std::string_view text);
// One address of RFC 5322: an addr-spec, or a display name (words or quoted
// strings) followed by the address in angle brackets; surrounding blanks are
// allowed.
bool IsValidEmail(std::string_view text);
bool IsStringInSlice(std::string_view text, const std::vector<std::string>& list);
// Split at every ",", each part trimmed of blanks, empty parts dropped.
std::vector<std::string> GetSliceFromCommaDelimited(std::string_view text);

// What SanitizeString keeps: kind 0 ASCII letters, digits, "_" and "-"; kind
// 1 also "."; kind 2 ASCII letters, digits and _ / , . ! ~ @ # $ % ^ & ( ) +
// = { } ; " ' [ ] -. Any other kind gives the empty text.
inline constexpr int kSanitizeName = 0;
inline constexpr int kSanitizeFileName = 1;
inline constexpr int kSanitizeText = 2;
// Every maximal run of characters the kind does not allow becomes one
// replacement.
std::string SanitizeString(std::string_view text, std::string_view replacement, int kind);

// Two fresh document ids joined: 54 base62 characters.
std::string LongUID();

}  // namespace kxshared::util
