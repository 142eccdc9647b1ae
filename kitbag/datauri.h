// Inline images (data URIs) of the consoles' customisation.
//
// Thread-safety: pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kitbag {

// True for a base64 data URI of a PNG, JPEG, GIF, WebP, SVG or icon image
// (prefix compared case-sensitively) whose payload is non-empty and made only
// of base64 characters; false when maxLen > 0 and the text is longer (in
// bytes). The payload is not decoded.
bool IsInlineImageDataURI(std::string_view text, int maxLen);

struct InlineImage {
  std::string MediaType;  // "image/" + the lower-cased subtype
  std::string Data;       // the decoded bytes
};

// Splits and decodes "data:image/<subtype>;base64,<payload>" (payload with
// or without padding). Fails, in this order of checks, with "not an inline
// image data URI", "inline image data URI is not base64 encoded", "inline
// image data URI has an invalid media type", "inline image data URI has no
// payload" and "inline image data URI payload is not valid base64: <cause>".
platform::Result<InlineImage> ParseInlineImageDataURI(std::string_view text);

}  // namespace kitbag
