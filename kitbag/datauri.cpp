#include "kitbag/datauri.h"

#include <cctype>
#include <optional>

namespace kitbag {
namespace {

constexpr std::string_view kPrefixes[] = {
    "data:image/png;base64,",
    "data:image/jpeg;base64,",
    "data:image/gif;base64,",
    "data:image/webp;base64,",
    "data:image/svg+xml;base64,",
    "data:image/x-icon;base64,",
    "data:image/vnd.microsoft.icon;base64,",
};

int Val64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

platform::Error Illegal(size_t at) {
  return platform::errors::Errorf("illegal base64 data at input byte %d", at);
}

// Standard-alphabet base64; `padded` requires "=" padding to a multiple of
// four, otherwise "=" is refused. Line breaks are skipped.
platform::Result<std::string> Decode64(std::string_view in, bool padded) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0, quantum = 0;
  size_t i = 0;
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = Val64(c);
    if (v < 0) return platform::Fail(Illegal(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++quantum;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  int rem = quantum % 4;
  if (rem == 1) return platform::Fail(Illegal(i == in.size() ? i - 1 : i));
  if (i < in.size()) {  // at "="
    if (!padded || rem == 0) return platform::Fail(Illegal(i));
    size_t need = static_cast<size_t>(4 - rem);
    size_t got = 0;
    for (; i < in.size(); ++i) {
      if (in[i] == '\r' || in[i] == '\n') continue;
      if (in[i] != '=' || got == need) return platform::Fail(Illegal(i));
      ++got;
    }
    if (got != need) return platform::Fail(Illegal(in.size()));
  } else if (padded && rem != 0) {
    return platform::Fail(Illegal(in.size()));
  }
  return out;
}

}  // namespace

bool IsInlineImageDataURI(std::string_view text, int maxLen) {
  if (text.empty()) return false;
  if (maxLen > 0 && text.size() > static_cast<size_t>(maxLen)) return false;
  for (std::string_view prefix : kPrefixes) {
    if (!text.starts_with(prefix)) continue;
    std::string_view rest = text.substr(prefix.size());
    if (rest.empty()) return false;
    for (char c : rest) {
      if (Val64(c) < 0 && c != '=') return false;
    }
    return true;
  }
  return false;
}

platform::Result<InlineImage> ParseInlineImageDataURI(std::string_view text) {
  constexpr std::string_view kHead = "data:image/";
  constexpr std::string_view kMarker = ";base64,";
  if (!text.starts_with(kHead)) {
    return platform::Fail(platform::errors::New("not an inline image data URI"));
  }
  std::string_view rest = text.substr(kHead.size());
  size_t at = rest.find(kMarker);
  if (at == std::string_view::npos || at == 0) {
    return platform::Fail(platform::errors::New("inline image data URI is not base64 encoded"));
  }
  std::string subtype(rest.substr(0, at));
  for (char& c : subtype) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) {
      return platform::Fail(
          platform::errors::New("inline image data URI has an invalid media type"));
    }
  }
  std::string_view payload = rest.substr(at + kMarker.size());
  if (payload.empty()) {
    return platform::Fail(platform::errors::New("inline image data URI has no payload"));
  }
  auto data = Decode64(payload, true);
  if (!data) data = Decode64(payload, false);
  if (!data) {
    return platform::Fail(platform::errors::Errorf(
        "inline image data URI payload is not valid base64: %w", data.error()));
  }
  return InlineImage{"image/" + subtype, std::move(*data)};
}

}  // namespace kitbag
