// UTF-8 decoding and encoding helpers.
//
// Thread-safety: all functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first code point of s: (code point, bytes used). An invalid or
// truncated sequence gives (kRuneError, 1); an empty text gives (kRuneError, 0).
// Surrogates and overlong forms are invalid.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// The UTF-8 form of a code point; invalid code points encode U+FFFD.
std::string EncodeRune(char32_t cp);

// Whether s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// The number of code points in s, counting each invalid byte as one.
size_t Utf8Count(std::string_view s);

// s with every invalid sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Whether cp is white space by Unicode's White_Space property (the Latin-1
// controls \t \n \v \f \r, space, U+0085, U+00A0 and the Zs/Zl/Zp code
// points).
bool IsSpaceRune(char32_t cp);

}  // namespace platform
