#include "quillad/cmd/palette.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/format.h"
#include "platform/hex.h"

namespace quillad::cmd {

Color Color::FromHex(std::string_view hex) {
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  if (hex.size() != 6) return {};
  auto v = platform::HexDecode(hex);
  if (!v) return {};
  return {static_cast<unsigned char>((*v)[0]), static_cast<unsigned char>((*v)[1]),
          static_cast<unsigned char>((*v)[2])};
}

std::string Color::Paint(std::string_view text) const {
  if (!ColorsEnabled()) return std::string(text);
  return platform::Sprintf("\x1b[38;2;%d;%d;%dm", r, g, b) + std::string(text) + "\x1b[0m";
}

bool ColorsEnabled() {
  static const bool on = [] {
    const char* term = std::getenv("TERM");
    return ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
  }();
  return on;
}

const Color colorBrand = Color::FromHex("#F45B06");
const Color colorMuted = Color::FromHex("#666666");
const Color colorInfo = Color::FromHex("#007AFF");
const Color colorSuccess = Color::FromHex("#00C159");
const Color colorWarning = Color::FromHex("#FFA20C");
const Color colorSubtle = Color::FromHex("#A4A4A4");
const Color colorAccent = Color::FromHex("#009EFF");
const Color colorHighlight = Color::FromHex("#47CB74");

}  // namespace quillad::cmd
