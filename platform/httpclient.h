// Outgoing HTTP/1.1 over libcurl: one request, one response, under a
// cancellation context.
//
// What callers can rely on:
// - Only "http" and "https" URLs; no proxy (the environment's proxy
//   variables are ignored); HTTP/1.1; request headers are sent as given
//   (order and repeats kept) and libcurl adds none of its defaults beyond
//   Host, Content-Length and Transfer-Encoding (no Accept, no form
//   Content-Type, no "Expect: 100-continue" unless the caller sets one).
// - Any status code is a response, not an error. Transport failures
//   (resolution, connection, TLS, time-out, cancellation) are errors of type
//   HTTPURLError: `<Method> "<url>": <cause>`, where the cause is the
//   context's error when ctx ended (Is(ErrCanceled) / Is(ErrDeadlineExceeded)),
//   the error of a Resolve or AllowConnect hook when one refused, or an
//   HTTPTransportError (Timeout() true for the client's own time-out).
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed by
//   this client, one hop at a time, so that every hop passes the Resolve and
//   AllowConnect hooks and the CheckRedirect policy: 303 (and 301/302 of a
//   POST) become GET without body; 307/308 repeat method and body;
//   Authorization and Cookie headers are dropped when the host changes; at
//   most MaxRedirects hops, then "stopped after N redirects".
// - Connections are kept for reuse on a small set of idle handles.
//
// Hooks for guarded clients: Resolve pins the addresses a hop connects to
// (the name is not resolved again; Host, SNI and the certificate check keep
// the name), AllowConnect vets every socket libcurl is about to open, and
// ConfigureTLS sees the OpenSSL context of each new TLS connection.
//
// Thread-safety: an HTTPClient is safe for concurrent requests; its options
// are fixed at construction. Hooks may run concurrently on request threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"

struct ssl_ctx_st;

namespace platform {

// Header fields in order; a name may repeat.
using HTTPHeader = std::vector<std::pair<std::string, std::string>>;

// The first value of a header field, names compared ignoring ASCII case.
std::optional<std::string> HeaderGet(const HTTPHeader& h, std::string_view name);
// Every value of a header field, in order.
std::vector<std::string> HeaderValues(const HTTPHeader& h, std::string_view name);
// Removes every field of that name, then appends name: value.
void HeaderSet(HTTPHeader& h, std::string_view name, std::string_view value);
// The canonical form of a header name: the first letter and every letter
// after a hyphen upper-case, the rest lower-case ("content-type" ->
// "Content-Type"). A name holding a space or a character that is not
// allowed in header names is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  HTTPHeader Header;
  std::string Body;
  // Keep at most this many bytes of the response body; reading stops there
  // (the connection is then closed) and HTTPResponse::BodyTruncated is set.
  // nullopt: the whole body.
  std::optional<size_t> MaxResponseBody;
  // When the response head arrived but reading its body then failed
  // (connection lost, time-out, cancellation), return the response with
  // the bytes read and the failure in HTTPResponse::BodyError instead of
  // failing the call.
  bool TolerateBodyError = false;
};

// A request with a checked URL: absolute, "http" or "https", with a host,
// parseable by libcurl. Fails with "parse %q: <why>" otherwise, and with
// `net/http: invalid method %q` for a method that is not a token.
Result<HTTPRequest> NewHTTPRequest(std::string_view method, std::string_view url,
                                   std::string body = {});

struct HTTPResponse {
  int StatusCode = 0;
  HTTPHeader Header;
  std::string Body;
  bool BodyTruncated = false;
  // Only with HTTPRequest::TolerateBodyError: why the body is incomplete.
  Error BodyError;
  std::string URL;  // the URL that answered (after redirects)
};

// A transport failure reported by libcurl. Timeout() is true for
// time-outs. Message: libcurl's description, first letter in lower case.
class HTTPTransportError : public ErrorNode {
 public:
  HTTPTransportError(int code, std::string message) : code_(code), msg_(std::move(message)) {}
  std::string Message() const override { return msg_; }
  bool Timeout() const override;
  int CurlCode() const { return code_; }

 private:
  int code_;
  std::string msg_;
};

// `<Op> "<URL>": <cause>` with Op the method as "Get", "Post", ...
class HTTPURLError : public ErrorNode {
 public:
  HTTPURLError(std::string op, std::string url, Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {cause_}; }
  const std::string& Op() const { return op_; }
  const std::string& URL() const { return url_; }

 private:
  std::string op_, url_;
  Error cause_;
};

// Returned by a CheckRedirect policy to stop following and hand the
// redirect response itself to the caller as the final response.
inline const Error ErrUseLastResponse = Error::Sentinel("net/http: use last response");

struct HTTPClientOptions {
  // The whole exchange, redirects and body included; zero: no limit of the
  // client's own (the context still bounds it).
  std::chrono::milliseconds Timeout{0};
  // Connecting (TCP and TLS); zero: libcurl's default.
  std::chrono::milliseconds ConnectTimeout{0};
  // TCP keep-alive probe period; zero: off.
  std::chrono::seconds KeepAlive{30};
  // Idle connections older than this are not reused; zero: libcurl's
  // default.
  std::chrono::seconds IdleConnTimeout{90};
  // Idle handles (each keeping its connections) held for reuse.
  int MaxIdleHandles = 8;
  // Hops followed before "stopped after N redirects"; 0: the default 10.
  int MaxRedirects = 0;
  // Asked before each redirect hop with the next request and the requests
  // so far (oldest first). An error stops: ErrUseLastResponse returns the
  // redirect response, any other error fails the call with it. Unset:
  // follow.
  std::function<Status(const HTTPRequest& next, const std::vector<HTTPRequest>& via)> CheckRedirect;
  // Called for each hop with the URL's host (no brackets) and port before
  // connecting; returns the IP addresses (text) to connect to, in order. An
  // error fails the call with it. Not called for IP-literal hosts. Unset:
  // the system resolver.
  std::function<Result<std::vector<std::string>>(const Ctx& ctx, const std::string& host,
                                                 uint16_t port)>
      Resolve;
  // Called with every address a socket is about to be opened to; an error
  // refuses that socket and fails the call with it. Unset: allow all.
  std::function<Status(const std::string& ip, uint16_t port)> AllowConnect;
  // TLS: extra roots as PEM text or a file (instead of the system's),
  // verification switch, client certificate and key (PEM), and a hook that
  // may adjust each new OpenSSL context.
  std::string RootCAsPEM;
  std::string RootCAsFile;
  bool InsecureSkipVerify = false;
  std::string ClientCertPEM;
  std::string ClientKeyPEM;
  std::function<Status(ssl_ctx_st* ctx)> ConfigureTLS;
};

// A policy for CheckRedirect that follows no redirect.
Status NoRedirects(const HTTPRequest& next, const std::vector<HTTPRequest>& via);

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions opts = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and reads the response. The method, URL and headers
  // are checked first (bad ones fail without sending anything).
  Result<HTTPResponse> Do(const Ctx& ctx, const HTTPRequest& req);

  const HTTPClientOptions& Options() const { return opts_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> TakeHandle();
  void ReturnHandle(std::unique_ptr<Handle> h);
  Result<HTTPResponse> DoHop(const Ctx& ctx, const HTTPRequest& req,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             std::string& redirectURL);

  const HTTPClientOptions opts_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

// The process-wide client with default options (no time-out of its own:
// pass a context with a deadline).
HTTPClient& DefaultHTTPClient();

}  // namespace platform
