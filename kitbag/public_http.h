// HTTP clients that connect only to vetted addresses: the public-only
// client (public addresses, loopback on request) and the non-loopback
// client (anything but loopback, unspecified and multicast). Each hop,
// redirects included, resolves its host once through the client's own
// resolver, refuses the request when any address of the host breaks the
// rule ("address is not a public address: <host> resolves to <ip>",
// matching ErrNotPublicAddress), and pins the connection to the first
// address; the host name still goes into Host, SNI and the certificate
// check. Every socket libcurl opens is checked against the rule again, which
// also covers IP-literal URLs.
//
// Settings: the time-out (0 or less: 15 seconds) bounds connecting (TCP and
// TLS) and the whole exchange; TCP keep-alive every 30 seconds; up to 8
// idle handles kept, idle connections reused for 90 seconds; no proxy;
// default TLS verification; redirects followed unless WithNoRedirects.
//
// Thread-safety: the clients are safe for concurrent requests.
#pragma once

#include <memory>

#include "kitbag/dialer.h"
#include "platform/httpclient.h"

namespace kitbag {

// lookup replaces the system resolver (tests).
std::unique_ptr<platform::HTTPClient> NewPublicOnlyHTTPClient(platform::Clock::duration timeout,
                                                              bool allowLoopback,
                                                              LookupFunc lookup = nullptr);
std::unique_ptr<platform::HTTPClient> NewNonLoopbackHTTPClient(platform::Clock::duration timeout,
                                                               LookupFunc lookup = nullptr);

// The same client (same settings and hooks) with a redirect policy that
// follows no redirect: the redirect response itself is the final response.
std::unique_ptr<platform::HTTPClient> WithNoRedirects(std::unique_ptr<platform::HTTPClient> client);

}  // namespace kitbag
