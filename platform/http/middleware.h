// Framework middlewares: panic recovery, gzip answers and the cross-site
// request forgery guard.
//
// Thread-safety: the middlewares keep no per-request state between
// requests and are safe for concurrent use.
#pragma once

#include <functional>
#include <string>

#include "platform/http/router.h"

namespace platform::http {

using Skipper = std::function<bool(Exchange&)>;

// An exception escaping the rest of the chain becomes the error
// "[PANIC RECOVER] <what>" (answered 500 by the error handler); its text
// and, when given, the log function see it.
Middleware Recover(std::function<void(Exchange&, std::string_view what)> log = {});

struct GzipConfig {
  Skipper skipper;  // true: answer uncompressed
  int level = -1;   // zlib level; -1 the default
};

// Compresses the answer with gzip when the request accepts it
// ("Accept-Encoding" names gzip): "Content-Encoding: gzip", no
// Content-Length, "Vary: Accept-Encoding". Answers without a body, 206 and
// 304 answers, and answers that already carry a Content-Encoding pass
// unchanged.
Middleware Gzip(GzipConfig cfg = {});

struct CSRFConfig {
  Skipper skipper;
  size_t tokenLength = 32;
  std::string headerName = "X-CSRF-Token";
  std::string cookieName = "_csrf";
  std::string cookiePath = "/";
  int cookieMaxAge = 86400;
  std::string contextKey = "csrf";
};

// The guard: every request gets the token of its cookie (a fresh random one
// of tokenLength letters and digits when it has none), kept under
// contextKey and sent back in the cookie (renewing its lifetime; readable
// by scripts, SameSite=Lax). Requests other than GET, HEAD, OPTIONS and
// TRACE must carry the same token in headerName: a missing one is refused
// with 403 "missing csrf token in request header", a different one with
// 403 "invalid csrf token" (compared in constant time).
Middleware CSRF(CSRFConfig cfg = {});

}  // namespace platform::http
