// One HTTP request and its response, as handlers and middlewares see them.
//
// Request: the parsed head (Boost.Beast fields, names case-insensitive), the
// path parameters of the matched route, and the body as a stream that is
// read on demand (nothing of it is held unless a handler reads it).
//
// Response: headers, status and body. Body bytes go through the current
// Writer (a middleware may swap in a filter such as gzip); the last writer
// buffers up to 32 KiB so that small answers leave in one write with a
// Content-Length. A larger answer is streamed: with the Content-Length the
// handler set, or chunked. Status 1xx, 204 and 304 carry no body; the body of
// an answer to HEAD is counted but not sent.
//
// Exchange: both, plus the matched route, request-scoped values and the
// client address as the router's extractor reports it.
//
// Thread-safety: an Exchange belongs to the connection task serving it.
#pragma once

#include <any>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"

namespace platform::http {

using Fields = boost::beast::http::fields;
using RequestHead = boost::beast::http::request_header<>;

// The body of a request, read in pieces. Read returns the count read, 0 at
// the end of the body, or an error (a bound that was crossed, a broken
// connection).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A body that is already in memory.
std::shared_ptr<BodyReader> StringBody(std::string body);

class Request {
 public:
  // head must outlive the request. remoteAddr is "host:port".
  Request(const RequestHead& head, std::shared_ptr<BodyReader> body, std::string remoteAddr,
          bool tls);

  std::string_view Method() const;
  // The request target as received (path and query).
  std::string_view Target() const { return target_; }
  // The path part of the target, not decoded.
  std::string_view Path() const { return path_; }
  // The query part without "?"; empty when none.
  std::string_view RawQuery() const { return query_; }
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> QueryParam(std::string_view name) const;
  // The first value of a header; empty when absent.
  std::string_view Header(std::string_view name) const;
  const Fields& Headers() const { return *head_; }
  // A cookie of the "Cookie" header; nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The declared body length; nullopt when none was declared (chunked).
  std::optional<uint64_t> ContentLength() const;
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned Version() const { return head_->version(); }
  std::string_view Host() const { return Header("Host"); }
  bool IsTLS() const { return tls_; }
  // The peer's address, "host:port" (brackets around IPv6).
  const std::string& RemoteAddr() const { return remote_; }

  BodyReader& Body() { return *body_; }
  std::shared_ptr<BodyReader> BodyPtr() const { return body_; }
  void SetBody(std::shared_ptr<BodyReader> body) { body_ = std::move(body); }
  // The whole body; more than limit bytes: ErrBodyTooLarge (413).
  Result<std::string> ReadAll(size_t limit);

 private:
  const RequestHead* head_;
  std::shared_ptr<BodyReader> body_;
  std::string remote_;
  bool tls_;
  std::string_view target_, path_, query_;
};

// Where body bytes go.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

class Response {
 public:
  // Raw bytes to the peer (the connection); fails when the peer is gone.
  using Transport = std::function<Status(std::string_view)>;

  // head: the request is HEAD; version: 11 or 10; keepAlive: the request
  // allows keeping the connection.
  Response(Transport transport, bool head, unsigned version, bool keepAlive);
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  Fields& Header() { return header_; }
  // Sets the status once; later calls are ignored. Writing without it
  // means 200.
  void WriteHeader(int code);
  // Body bytes through the current writer.
  Status Write(std::string_view data);
  // Sends the head and the buffered bytes now (the answer streams).
  Status Flush();
  // WriteHeader was called or a body byte was written.
  bool Committed() const { return committed_; }
  int StatusCode() const { return status_; }
  // Body bytes that reached the last writer (after filters such as gzip).
  int64_t Size() const { return size_; }
  // The sum of the lengths of the header values sent (0 before sending).
  int64_t HeaderValueBytes() const { return headerBytes_; }
  // Installs a writer in front of the current one and returns the one it
  // replaces (a filter writes to that one).
  Writer* SwapWriter(Writer* w);
  Writer* CurrentWriter() { return writer_; }

  // The server's end of the answer: sends what is left. After it the
  // response is complete; KeepAlive tells whether the connection may serve
  // another request.
  Status Finish();
  bool KeepAlive() const { return keepAlive_; }
  // The peer could not be written to (it went away).
  bool Broken() const { return broken_; }

 private:
  class RawWriter;
  Status RawWrite(std::string_view data);
  Status SendHead(bool final);
  Status SendRaw(std::string_view data);

  Transport transport_;
  bool head_;
  unsigned version_;
  bool keepAlive_;
  Fields header_;
  int status_ = 200;
  bool committed_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bool finished_ = false;
  std::optional<uint64_t> declared_;
  int64_t size_ = 0;
  int64_t sentBody_ = 0;
  int64_t headerBytes_ = 0;
  std::string buf_;
  std::unique_ptr<Writer> raw_;
  Writer* writer_;
};

class Router;

class Exchange {
 public:
  Exchange(Request& req, Response& res, Ctx ctx);

  Request& Req() { return *req_; }
  Response& Res() { return *res_; }
  // The request's context: ends when the server shuts down.
  const Ctx& Context() const { return ctx_; }

  // A path parameter of the matched route, decoded; empty when absent.
  std::string_view Param(std::string_view name) const;
  // The registered path pattern of the matched route ("/items/:id");
  // empty when no route matched.
  const std::string& RoutePath() const { return routePath_; }
  // The client address the router's extractor derives (by default the
  // peer's host).
  const std::string& RealIP();

  // Request-scoped values under text keys.
  void Set(std::string_view key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // A form value: the url-encoded body (read at most 10 MiB once, for a
  // "application/x-www-form-urlencoded" request), then the query.
  Result<std::optional<std::string>> FormValue(std::string_view name);

  // Answers. Each sets the status and the content type and writes the body.
  Status Blob(int code, std::string_view contentType, std::string_view body);
  Status String(int code, std::string_view text);  // text/plain; charset=UTF-8
  Status HTML(int code, std::string_view html);    // text/html; charset=UTF-8
  // application/json; charset=UTF-8, through the system's JSON writer.
  Status JSON(int code, const nlohmann::json& v);
  Status JSON(int code, const nlohmann::ordered_json& v);
  Status NoContent(int code);
  Status Redirect(int code, std::string_view location);

 private:
  friend class Router;
  Request* req_;
  Response* res_;
  Ctx ctx_;
  std::string routePath_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::any>> values_;
  const std::function<std::string(Exchange&)>* ipExtractor_ = nullptr;
  std::optional<std::string> realIP_;
  std::optional<std::vector<std::pair<std::string, std::string>>> form_;
};

// Percent-decoding of a path segment ("+" stays) or a query component
// ("+" is a blank); nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);
// Name/value pairs of a url-encoded text, decoded; malformed pairs are
// skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);

// The host part of "host:port" (brackets removed); the text itself when it
// has no port.
std::string HostOf(std::string_view hostport);

}  // namespace platform::http
