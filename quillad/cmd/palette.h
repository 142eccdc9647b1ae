// The console palette: eight colours made from hexadecimal RGB texts, used
// by the coloured output of the commands. Coloured text goes to standard
// output as 24-bit colour sequences when standard output is a terminal
// that takes them; otherwise the text is written plain.
#pragma once

#include <string>
#include <string_view>

namespace quillad::cmd {

struct Color {
  unsigned char r = 0, g = 0, b = 0;
  // "#RRGGBB" (the "#" optional); black for anything else.
  static Color FromHex(std::string_view hex);
  // The text in this colour when colours are on, else the text itself.
  std::string Paint(std::string_view text) const;
};

extern const Color colorBrand;      // "#F45B06" banners, error markers, section headers
extern const Color colorMuted;      // "#666666" labels and ordinary message text
extern const Color colorInfo;       // "#007AFF" informational values
extern const Color colorSuccess;    // "#00C159" values, success marks
extern const Color colorWarning;    // "#FFA20C" warnings, filters, counts
extern const Color colorSubtle;     // "#A4A4A4" separators
extern const Color colorAccent;     // "#009EFF" progress marks and headings
extern const Color colorHighlight;  // "#47CB74" subtitles

// Whether Paint adds colour: standard output is a terminal and TERM is not
// "dumb".
bool ColorsEnabled();

}  // namespace quillad::cmd
