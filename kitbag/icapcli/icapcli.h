// The ICAP client (RFC 3507): sends contents to an ICAP antivirus or
// data-loss-prevention service and returns the scanner's verdict.
//
// One Client stands for one ICAP service. It keeps a pool of connections
// (plain TCP or TLS) and the service's cached answer to OPTIONS (methods,
// preview size, file types to skip, connection limit, time to live).
// Scan sends one content: a preview when the service offers one, the rest
// streamed while a second thread already reads the answer, so a scanner
// that decides early stops the upload at once. A dead reused connection is
// retried once on a fresh one.
//
//   auto c = Client::New({.URL = "icap://127.0.0.1/avscan"});
//   auto r = (*c)->Scan(ctx, BytesRequest("upload.bin", data));
//   if (r && r->Verdict == VerdictRejected) Block(r->Threat);
//
// Everything read from the scanner is bounded: lines 8 KiB, an answer's
// head 64 KiB and 128 header lines, encapsulated HTTP heads 256 KiB, the
// body of an answer that is not an echo of the content 1 MiB (read and
// dropped, never kept), an echo at most 1 MiB beyond what was sent (counted
// and checksummed, never kept). Every read and write of an exchange has a
// deadline (see Config); the whole scan is bounded by the caller's context.
//
// Thread-safety: a Client is safe for concurrent use; any number of scans
// run at once, each on its own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/dialer.h"
#include "kitbag/icapcli/errors.h"
#include "kitbag/icapcli/header.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "platform/tls.h"

namespace kitbag::icapcli {

namespace internal {
class Pool;
class Conn;
struct Response;
}  // namespace internal

// The ICAP methods a client scans with, compared exactly.
inline constexpr std::string_view MethodRESPMOD = "RESPMOD";
inline constexpr std::string_view MethodREQMOD = "REQMOD";

// How TCP connections are made: (context, "tcp", "host:port").
using DialFunc = kitbag::DialFunc;

// The settings of a client. A field left empty, zero or negative takes the
// default given beside it.
struct Config {
  // "icap://host[:port]/service" (port 1344) or "icaps://..." (TLS, port
  // 11344). Required.
  std::string URL;
  // MethodRESPMOD (default) or MethodREQMOD.
  std::string Method;
  // TLS settings for "icaps"; copied, and the URL's host name becomes the
  // server name when it names none. Default: TLS 1.2 or later, verified
  // against the system's roots.
  std::shared_ptr<const platform::TLSConfig> TLSConfig;
  // Most connections at once, and most idle connections kept. Default 8.
  int64_t MaxConns = 0;
  // An idle connection older than this is not reused. Default 30 s.
  std::chrono::nanoseconds IdleTimeout{0};
  // TCP connect and TLS handshake together. Default 5 s.
  std::chrono::nanoseconds DialTimeout{0};
  // Each write; each read while an answer is streaming. Default 30 s.
  std::chrono::nanoseconds StallTimeout{0};
  // Time for the answer to begin once the content (or the preview) is
  // sent. Default 120 s.
  std::chrono::nanoseconds VerdictTimeout{0};
  // Never send a preview.
  bool DisablePreview = false;
  // Largest preview in bytes. Default 65536.
  int64_t MaxPreview = 0;
  // The "User-Agent" value. Default "icapcli".
  std::string UserAgent;
  // Default: platform::Dial.
  DialFunc Dial;
};

// What the service said in its answer to OPTIONS.
struct Options {
  std::vector<std::string> Methods;  // upper case; empty when none was named
  std::string Service;               // the first "Service" value
  std::string ISTag;                 // without surrounding white space and quotes
  int64_t Preview = -1;              // the preview size accepted; -1: none offered
  bool Allow204 = false;
  int64_t MaxConnections = 0;   // 0 when absent
  std::chrono::seconds TTL{0};  // 0 when absent
  // File extensions, lower case, without a leading dot; "*" for all.
  std::vector<std::string> TransferPreview, TransferIgnore, TransferComplete;
  platform::TimePoint FetchedAt{};
  icapcli::Header Header;  // the OPTIONS answer's headers

  // True when Methods is empty or holds method exactly.
  bool Supports(std::string_view method) const;
  // True when the service's "Transfer-Ignore" list covers the extension of
  // fileName (the text after the last "." after the last "/").
  bool Ignores(std::string_view fileName) const;
  // While the time since FetchedAt is below TTL (1 hour when 0), never
  // less than 10 seconds.
  bool Fresh(platform::TimePoint now) const;
};

// The content of a scan: a stream read to its end (platform::ErrEOF), then
// closed.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual platform::Result<size_t> Read(std::span<std::byte> buf) = 0;
  virtual platform::Status Close() = 0;
};

// Opens the content from its start; called once for every attempt.
using OpenFunc = std::function<platform::Result<std::unique_ptr<ReadCloser>>(const platform::Ctx&)>;

// One content to scan.
struct Request {
  // The content's file name or path; the path of the encapsulated HTTP
  // request.
  std::string Name;
  // The content's length; negative when unknown (no "Content-Length" is
  // sent then).
  int64_t Size = -1;
  OpenFunc Open;
  // The "Host" of the encapsulated HTTP request; "localhost" when empty.
  std::string Host;
  // Sent as "X-Client-IP" when not empty.
  std::string ClientIP;
  // Sent as "X-Authenticated-User" (Base64 of "Local://" and the name) when
  // not empty.
  std::string User;
  // Further ICAP headers; names the client sets itself are not sent.
  icapcli::Header Header;
};

// The outcome of a scan.
struct Result {
  // Always VerdictClean or VerdictRejected for a scan without error.
  icapcli::Verdict Verdict = VerdictUnknown;
  std::string Threat;  // cleaned threat name; empty when none was named
  // What decided: "header <name>", "http <status>", "echo", "modified",
  // "icap 201", "204", "icap 403".
  std::string Reason;
  int ICAPStatus = 0;
  int HTTPStatus = 0;  // of the encapsulated HTTP response head; 0 when none
  std::string ISTag;
  icapcli::Header Header;  // the ICAP answer's headers
  int64_t Sent = 0;        // content bytes sent
  bool OnPreview = false;  // the scanner decided on the preview alone
  // The answer came while sending failed or was stopped: the content was
  // not sent completely.
  bool Early = false;
  std::chrono::nanoseconds Duration{0};  // the whole Scan, options included
};

struct PoolStats {
  int64_t InUse = 0;
  int64_t Idle = 0;
  int64_t Waiting = 0;
  int64_t Limit = 0;
  bool operator==(const PoolStats&) const = default;
};

// The error New would give for url, without making anything.
platform::Status CheckURL(std::string_view url);

class Client {
 public:
  // Checks the URL and the method and applies the defaults. Opens no
  // connection and sends nothing. Errors: "icap: invalid service URL:
  // <cause>", "icap: the service URL must start with icap:// or icaps://,
  // got <scheme>", "icap: the service URL has no host", "icap: the service
  // URL must not carry credentials", "icap: unknown method <method>".
  static platform::Result<std::unique_ptr<Client>> New(Config cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the pool: idle connections at once, connections in use when
  // they come back. Afterwards scans fail with ErrClosed, and so does
  // Options when it must ask the service and has no earlier record.
  void Close();
  PoolStats Stats() const;

  // The service's options, from the cache while they are fresh. At most
  // one OPTIONS request per client is in flight; a failed refresh returns
  // the previous record, however old, without an error.
  platform::Result<std::shared_ptr<const icapcli::Options>> Options(const platform::Ctx& ctx);
  // Forgets the cached options; the next call asks the service again.
  void InvalidateOptions();

  // Sends one content and returns the verdict. Errors: the options
  // look-up's error; "icap: the service does not offer <method> (it offers
  // ...)"; the pool's errors (ErrClosed, a TransportError of
  // PhaseConnecting, ErrBusy); SourceError; TransportError; StatusError;
  // "icap: the scan was interrupted: <cause>" when ctx ended.
  platform::Result<icapcli::Result> Scan(const platform::Ctx& ctx, const Request& req);

  // The resolved settings, for callers that show them.
  const Config& Settings() const { return cfg_; }
  // "host:port" dialled.
  const std::string& Address() const { return addr_; }

 private:
  Client() = default;

  struct Exchanged;
  int64_t ConnLimit() const;
  platform::Result<std::unique_ptr<internal::Conn>> Dial(const platform::Ctx& ctx);
  platform::Result<std::shared_ptr<const icapcli::Options>> FetchOptions(const platform::Ctx& ctx);
  Exchanged OptionsExchange(const platform::Ctx& ctx, internal::Conn& c);
  Exchanged ScanExchange(const platform::Ctx& ctx, internal::Conn& c,
                         const std::shared_ptr<const icapcli::Options>& opts, const Request& req,
                         ReadCloser& body);
  Exchanged Finish(const std::shared_ptr<const icapcli::Options>& opts, internal::Response& resp,
                   int64_t sent, uint32_t crc, bool complete, bool onPreview, bool early);
  std::string RequestHead(const Request& req, int64_t preview) const;

  friend struct ClientTestAccess;
  // The clock of the options cache (replaced only by tests).
  std::function<platform::TimePoint()> now_ = platform::Clock::now;
  Config cfg_;
  std::string addr_;
  std::string host_;
  std::string uri_;
  bool useTLS_ = false;
  std::shared_ptr<const platform::TLSConfig> tlsConf_;
  std::unique_ptr<internal::Pool> pool_;
  std::atomic<std::shared_ptr<const icapcli::Options>> opts_;
  // Lets one OPTIONS request run at a time; waiting ends with the caller's
  // context.
  std::mutex optsMu_;
  std::condition_variable optsCv_;
  bool optsBusy_ = false;
};

// A request whose Open gives, at every call, a new reader of a copy of data
// made once; Size is data's length. Open never fails.
Request BytesRequest(std::string name, std::span<const std::byte> data);
Request BytesRequest(std::string name, std::string_view data);

// A new 68-byte buffer holding the standard EICAR anti-malware test file,
// for the self-test of a scanner.
std::vector<std::byte> AntivirusTestFile();

}  // namespace kitbag::icapcli
