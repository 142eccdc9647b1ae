#include "kitbag/datauri.h"

#include "platform/ascii.h"
#include "platform/base64.h"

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

// The characters of a standard base64 payload, padding included.
bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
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
      if (!IsBase64Char(c)) return false;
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
    c = platform::ToLowerASCII(c);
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
  auto data = platform::Base64Decode(payload, platform::Base64Form::Std);
  if (!data) data = platform::Base64Decode(payload, platform::Base64Form::RawStd);
  if (!data) {
    return platform::Fail(platform::errors::Errorf(
        "inline image data URI payload is not valid base64: %w", data.error()));
  }
  return InlineImage{"image/" + subtype, std::move(*data)};
}

}  // namespace kitbag
