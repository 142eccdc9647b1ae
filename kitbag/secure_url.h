// The check that a configured URL is safe to call (update feed, webhooks
// and other endpoints): absolute, https (http only on a loopback host), and
// without credentials in the URL itself.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kitbag {

// No error when the URL may be used. Every message begins with label (the
// name of the setting): "<label> cannot be empty", "<label> is not a valid
// URL: ...", "<label> must be an absolute URL, for example ...", "<label>
// must not carry a username or password in the URL itself; ...", "<label>
// must use https (only a loopback host may use http)", "<label> must use
// https, not \"ftp\"".
platform::Status CheckSecureURL(std::string_view label, std::string_view url);

// The parts of a URL that the check needs, as a generic URI parser reads
// them (RFC 3986 with the usual leniencies).
struct URLParts {
  std::string scheme;  // as written
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string host;      // with port and brackets, as written
  std::string hostname;  // without port and brackets
};
// Fails with `parse "<url>": <why>` (invalid control character, missing
// protocol scheme, invalid port, missing ']', invalid character in the host
// name, invalid URL escape, colon in the first path segment).
platform::Result<URLParts> ParseURLParts(std::string_view url);

}  // namespace kitbag
