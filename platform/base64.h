// Base64 in its four common forms: the standard and the URL-safe alphabet,
// each with "=" padding or without.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error_core.h"

namespace platform {

enum class Base64Form {
  Std,     // A-Z a-z 0-9 + /, padded with "="
  RawStd,  // the same alphabet, no padding
  URL,     // A-Z a-z 0-9 - _, padded with "="
  RawURL,  // the URL alphabet, no padding
};

std::string Base64Encode(std::string_view bytes, Base64Form form = Base64Form::Std);
std::string Base64Encode(std::span<const uint8_t> bytes, Base64Form form = Base64Form::Std);

// The bytes of text in the given form. Carriage returns and line feeds are
// skipped wherever they stand. The padded forms need whole four-character
// groups with "=" only in the last group's third and fourth places; the raw
// forms refuse "=" and accept a last group of two or three characters.
// Fails with "illegal base64 data at input byte N" (N counts the raw text).
Result<std::string> Base64Decode(std::string_view text, Base64Form form = Base64Form::Std);

}  // namespace platform
