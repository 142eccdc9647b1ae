// The one-line form of a text field for logs and notifications.
//
// Thread-safety: pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace kitbag {

// Tab, line feed and carriage return become a blank; other control
// characters (U+0000-U+001F, U+007F-U+009F) and format characters (Unicode
// category Cf, such as U+200B or U+FEFF) are dropped; invalid UTF-8 becomes
// U+FFFD; white space is trimmed at both ends. With maxChars > 0 the result
// is cut to that many characters and trimmed again. Runs of blanks stay.
std::string SingleLineField(std::string_view text, int maxChars);

// Whether cp is in Unicode general category Cf (format characters).
bool IsFormatChar(char32_t cp);
// Whether cp is Unicode white space (as trimmed by SingleLineField).
bool IsUnicodeSpace(char32_t cp);

}  // namespace kitbag
