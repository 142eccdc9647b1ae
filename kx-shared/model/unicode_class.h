// The Unicode general-category classes that password rules count: upper-case
// (Lu), lower-case (Ll) and title-case (Lt) letters, numbers (N*),
// punctuation (P*), symbols (S*), marks (M*) and separators (Z*).
//
// The table is generated from the Unicode character database by
// gen_unicode_classes.py. Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace kxshared::model {

enum class UnicodeClass : uint8_t { kNone, kLu, kLl, kLt, kN, kP, kS, kM, kZ };

// The class of one code point; kNone for every other category.
UnicodeClass ClassOf(char32_t cp);

// Whether some character of the UTF-8 text belongs to one of the classes. An
// invalid byte reads as U+FFFD, a symbol (kS).
bool StringContainsClasses(std::string_view text, std::initializer_list<UnicodeClass> classes);

}  // namespace kxshared::model
