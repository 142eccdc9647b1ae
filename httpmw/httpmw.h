// Request filters for the HTTP routers of the programs: a request body
// limit, CORS, security headers with an optional HTTPS redirect, and the
// client-address extractor that believes forwarding headers only from
// trusted proxies. The body limit, CORS and security filters ask their
// provider for the settings on every request, so a reload takes effect on
// the next request.
//
// Thread-safety: the middlewares and extractors are safe for concurrent
// use; providers must be too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/http/middleware.h"
#include "platform/http/router.h"

namespace httpmw {

using platform::http::Exchange;
using platform::http::IPExtractor;
using platform::http::Middleware;
using SkipperFunc = platform::http::Skipper;

struct BodyLimitConfig {
  SkipperFunc Skipper;
  int64_t LimitBytes = 0;  // below 1: no limit
};

struct CORSConfig {
  SkipperFunc Skipper;
  std::vector<std::string> AllowOrigins;  // "*" is the wildcard
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  std::vector<std::string> ExposeHeaders;
  bool AllowCredentials = false;
  int MaxAge = 0;  // seconds; 0 sends none
  bool UnsafeWildcardOriginWithCredentials = false;
};

struct SecureConfig {
  SkipperFunc Skipper;
  int STSSeconds = 0;
  bool STSIncludeSubdomains = false;
  bool STSPreload = false;
  bool ContentTypeNosniff = false;
  std::string XSSProtection;
  bool FrameDeny = false;
  std::string CustomFrameOptions;
  std::string ContentSecurityPolicy;
  std::string ReferrerPolicy;
  bool SSLRedirect = false;
  std::string SSLHost;
  bool SSLTemporaryRedirect = false;
};

template <class T>
using Provider = std::function<T()>;

// A declared length above the limit: 413 "request body too large" before
// the handler runs; otherwise the body is read through a counter that
// fails with the same refusal on the read that crosses the limit.
Middleware BodyLimitWithProvider(Provider<BodyLimitConfig> p);
// Preflight answers and response headers for allowed origins (exact,
// case-sensitive match, or "*").
Middleware CORSWithProvider(Provider<CORSConfig> p);
// Security headers, or a redirect of plain requests to HTTPS.
Middleware SecureWithProvider(Provider<SecureConfig> p);

// The client address: the peer's host unless the peer is a trusted proxy
// (an address or CIDR network of the list; texts that are neither are
// ignored; an empty list trusts nobody); from a trusted proxy "X-Real-IP"
// when it is an address, else the right-most "X-Forwarded-For" entry that
// is not trusted (canonical form), the left-most when all are trusted, and
// the peer when an entry on the way is not an address.
IPExtractor DualIPExtractor(const std::vector<std::string>& trustedProxies);

}  // namespace httpmw
