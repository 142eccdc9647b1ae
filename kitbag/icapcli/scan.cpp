#include <algorithm>
#include <thread>

#include "kitbag/icapcli/icapcli.h"
#include "kitbag/icapcli/internal/answer.h"
#include "kitbag/icapcli/internal/conn.h"
#include "kitbag/icapcli/internal/crc32c.h"
#include "kitbag/icapcli/internal/icapcodec/codec.h"
#include "kitbag/icapcli/internal/service.h"
#include "platform/background.h"
#include "platform/base64.h"

namespace kitbag::icapcli {

using internal::Transport;
using platform::Ctx;
using platform::ErrEOF;
using platform::Error;
using platform::Fail;
using platform::errors::Errorf;
using platform::errors::Is;

namespace {

// How long an answer may take to begin after sending failed.
constexpr std::chrono::seconds kAfterFailedSend(3);

Error Source(Error err) { return Error(std::make_shared<SourceError>(std::move(err))); }

bool TimedOut(const Error& err) {
  return err.Timeout() || Is(err, platform::ErrDeadlineExceeded) || Is(err, platform::ErrIOTimeout);
}

bool PathByteKept(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string RequestPath(std::string_view name) {
  std::string p(name);
  std::replace(p.begin(), p.end(), '\\', '/');
  p.erase(0, std::min(p.size(), p.find_first_not_of('/')));
  if (p.empty()) p = "file";
  std::string out = "/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : p) {
    auto c = static_cast<unsigned char>(ch);
    if (PathByteKept(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reads until buf is full or the stream ends; the count read.
platform::Result<size_t> ReadAhead(ReadCloser& body, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = body.Read(buf.subspan(got));
    if (!n) {
      if (n.error() == ErrEOF) break;
      return Fail(n.error());
    }
    if (*n == 0) return Fail(icapcodec::ErrNoProgress);
    got += *n;
  }
  return got;
}

}  // namespace

std::string Client::RequestHead(const Request& req, int64_t preview) const {
  const std::string path = RequestPath(req.Name);
  std::string host = internal::HeaderValue(req.Host);
  if (host.empty()) host = "localhost";
  std::string length = req.Size >= 0 ? "Content-Length: " + std::to_string(req.Size) + "\r\n" : "";
  std::string http, encapsulated;
  if (cfg_.Method == MethodREQMOD) {
    http = "PUT " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/octet-stream\r\n" + length + "\r\n";
    encapsulated = "req-hdr=0, req-body=" + std::to_string(http.size());
  } else {
    std::string reqHead = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    std::string resHead =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + length + "\r\n";
    encapsulated = "req-hdr=0, res-hdr=" + std::to_string(reqHead.size()) +
                   ", res-body=" + std::to_string(reqHead.size() + resHead.size());
    http = reqHead + resHead;
  }

  std::string h = cfg_.Method + " " + uri_ + " ICAP/1.0\r\n";
  h += "Host: " + host_ + "\r\n";
  h += "User-Agent: " + cfg_.UserAgent + "\r\n";
  h += "Allow: 204\r\n";
  if (preview >= 0) h += "Preview: " + std::to_string(preview) + "\r\n";
  if (std::string ip = internal::HeaderValue(req.ClientIP); !ip.empty())
    h += "X-Client-IP: " + ip + "\r\n";
  if (std::string user = internal::HeaderValue(req.User); !user.empty())
    h += "X-Authenticated-User: " + platform::Base64Encode("Local://" + user) + "\r\n";
  static const std::vector<std::string> kReserved = {"Host",       "Allow",      "Preview",
                                                     "Connection", "User-Agent", "Encapsulated"};
  for (const auto& [rawName, values] : req.Header.Entries()) {
    std::string name = CanonicalHeaderKey(internal::HeaderValue(rawName));
    if (name.empty() || name.find_first_of(": \t") != std::string::npos ||
        std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end())
      continue;
    for (const auto& v : values) h += name + ": " + internal::HeaderValue(v) + "\r\n";
  }
  h += "Encapsulated: " + encapsulated + "\r\n\r\n";
  return h + http;
}

platform::Result<icapcli::Result> Client::Scan(const Ctx& ctx, const Request& req) {
  if (!req.Open) return Fail(platform::errors::New("icap: a request needs content to scan"));
  const auto start = platform::Clock::now();
  auto opts = Options(ctx);
  if (!opts) return Fail(opts.error());
  if (!(*opts)->Methods.empty() && !(*opts)->Supports(cfg_.Method)) {
    std::string offered;
    for (const auto& m : (*opts)->Methods) offered += (offered.empty() ? "" : ", ") + m;
    return Fail(Errorf("icap: the service does not offer %s (it offers %s)", cfg_.Method, offered));
  }
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = pool_->Get(ctx, attempt > 0);
    if (!got) return Fail(got.error());
    auto body = req.Open(ctx);
    if (!body) {
      pool_->Put(std::move(got->conn), true);
      return Fail(Source(body.error()));
    }
    Exchanged ex = ScanExchange(ctx, *got->conn, *opts, req, **body);
    (void)(*body)->Close();  // the content was read as far as needed; nothing to report
    pool_->Put(std::move(got->conn), ex.reusable);
    if (ex.result) {
      ex.result->Duration = platform::Clock::now() - start;
      return std::move(*ex.result);
    }
    last = ex.err;
    const auto* te = last.As<TransportError>();
    if (!got->fromIdle || te == nullptr || te->ResponseStarted || TimedOut(last) || ctx->Err())
      break;
  }
  if (ctx->Err()) return Fail(Errorf("icap: the scan was interrupted: %w", platform::CauseOf(ctx)));
  return Fail(last);
}

Client::Exchanged Client::ScanExchange(const Ctx& ctx, internal::Conn& c,
                                       const std::shared_ptr<const icapcli::Options>& opts,
                                       const Request& req, ReadCloser& body) {
  c.Begin();
  platform::detail::OnDone closer(ctx, [&c] { c.Close(); });
  auto finishWith = [&](Exchanged ex) {
    if (closer.Stop()) ex.reusable = false;  // the context ended and closed the connection
    return ex;
  };
  auto failed = [&](Error err) {
    Exchanged ex;
    ex.err = std::move(err);
    return finishWith(std::move(ex));
  };
  auto& bw = c.Writer();
  auto& br = c.Reader();

  int64_t p = -1;
  if (!cfg_.DisablePreview && opts->Preview >= 0) p = std::min(cfg_.MaxPreview, opts->Preview);

  std::vector<std::byte> ahead;
  bool complete = false;
  if (p >= 0) {
    ahead.resize(static_cast<size_t>(p) + 1);
    auto n = ReadAhead(body, ahead);
    if (!n) {
      Exchanged ex;
      ex.err = Source(n.error());
      ex.reusable = true;  // nothing was written
      return finishWith(std::move(ex));
    }
    ahead.resize(*n);
    complete = *n < static_cast<size_t>(p) + 1;
  }

  int64_t sent = 0;
  uint32_t crc = 0;
  auto started = [&] { return c.received.load() > 0; };
  if (auto st = bw.Write(RequestHead(req, p)); !st)
    return failed(Transport(PhaseSending, 0, started(), st.error()));

  std::span<const std::byte> rest;  // the byte read beyond the preview
  if (p >= 0) {
    size_t first = std::min(static_cast<size_t>(p), ahead.size());
    auto chunk = std::span<const std::byte>(ahead).first(first);
    platform::Status st = icapcodec::WriteChunk(bw, chunk);
    if (st) {
      sent += static_cast<int64_t>(first);
      crc = internal::Crc32cUpdate(crc, chunk);
      st = icapcodec::WriteLastChunk(bw, complete);
    }
    if (st) st = bw.Flush();
    if (!st) return failed(Transport(PhaseSending, sent, started(), st.error()));
    c.rolling.store(false);
    (void)c.Net().SetReadDeadline(platform::Clock::now() +
                                  cfg_.VerdictTimeout);  // closed: the read fails
    if (complete) {
      auto resp = internal::ReadResponse(br, &c.rolling, cfg_.Method, {});
      if (!resp) return failed(Transport(PhaseWaiting, sent, started(), resp.error()));
      return finishWith(Finish(opts, *resp, sent, crc, true, false, false));
    }
    auto head = icapcodec::ReadResponseHead(br);
    if (!head) return failed(Transport(PhaseWaiting, sent, started(), head.error()));
    if (head->Status != 100) {
      auto resp = internal::ReadRest(br, &c.rolling, std::move(*head), cfg_.Method, {});
      if (!resp) return failed(Transport(PhaseWaiting, sent, true, resp.error()));
      return finishWith(Finish(opts, *resp, sent, crc, false, true, false));
    }
    rest = std::span<const std::byte>(ahead).subspan(first);
  }

  // Streaming: the answer thread reads while this one sends.
  c.rolling.store(false);
  (void)c.Net().SetReadDeadline({});  // closed: the reads fail
  std::atomic<int64_t> sharedSent{sent};
  std::mutex mu;
  bool answered = false;
  std::optional<platform::Result<internal::Response>> answer;
  internal::Hooks hooks;
  hooks.sent = [&] { return sharedSent.load(); };
  hooks.finalHead = [&] {
    std::lock_guard lock(mu);
    answered = true;
    c.rolling.store(true);
  };
  hooks.mayEcho = [&](bool echo) {
    if (!echo) c.StopSending();
  };
  std::thread reader([&] {
    try {
      answer = internal::ReadResponse(br, &c.rolling, cfg_.Method, hooks);
    } catch (...) {
      platform::ReportCurrentException("icap answer reader");
      answer = platform::Result<internal::Response>(
          std::unexpected(platform::errors::New("icap: reading the answer failed")));
    }
  });

  Error writeErr, readErr;
  auto sendChunk = [&](std::span<const std::byte> piece) {
    if (auto st = icapcodec::WriteChunk(bw, piece); !st) {
      writeErr = st.error();
      return false;
    }
    sharedSent.fetch_add(static_cast<int64_t>(piece.size()));
    crc = internal::Crc32cUpdate(crc, piece);
    return true;
  };
  if (rest.empty() || sendChunk(rest)) {
    internal::ScanBuffer buf;
    for (;;) {
      auto n = body.Read(buf.Span());
      if (!n) {
        if (n.error() != ErrEOF) readErr = n.error();
        break;
      }
      if (*n == 0) {
        readErr = icapcodec::ErrNoProgress;
        break;
      }
      if (!sendChunk(buf.Span().first(*n))) break;
    }
  }
  if (!readErr && !writeErr) {
    platform::Status st = icapcodec::WriteLastChunk(bw, false);
    if (st) st = bw.Flush();
    if (!st) writeErr = st.error();
  }
  sent = sharedSent.load();

  if (readErr) {
    c.Close();
    reader.join();
    return failed(Source(readErr));
  }
  if (!writeErr) {
    {
      std::lock_guard lock(mu);
      if (!answered) (void)c.Net().SetReadDeadline(platform::Clock::now() + cfg_.VerdictTimeout);
    }
    reader.join();
    if (!*answer) return failed(Transport(PhaseWaiting, sent, started(), answer->error()));
    return finishWith(Finish(opts, **answer, sent, crc, true, false, false));
  }
  {
    std::lock_guard lock(mu);
    if (!answered) (void)c.Net().SetReadDeadline(platform::Clock::now() + kAfterFailedSend);
  }
  reader.join();
  if (!*answer) {
    Phase phase = Is(writeErr, ErrSendingStopped) ? PhaseWaiting : PhaseSending;
    return failed(
        Transport(phase, sent, started(), platform::errors::Join(writeErr, answer->error())));
  }
  return finishWith(Finish(opts, **answer, sent, crc, false, false, true));
}

Client::Exchanged Client::Finish(const std::shared_ptr<const icapcli::Options>& opts,
                                 internal::Response& resp, int64_t sent, uint32_t crc,
                                 bool complete, bool onPreview, bool early) {
  std::string istag = internal::Unquote(resp.head.Header.Get("ISTag"));
  if (!istag.empty() && !opts->ISTag.empty() && istag != opts->ISTag) {
    // Drop the cached record, but only if it is still the one this scan used.
    auto expected = opts;
    opts_.compare_exchange_strong(expected, nullptr);
  }
  Exchanged ex;
  ex.reusable = resp.reusable && !early;
  auto d = internal::Decide(cfg_.Method, resp, sent, crc, complete);
  if (!d) {
    ex.err = d.error();
    return ex;
  }
  icapcli::Result r;
  r.Verdict = d->verdict;
  r.Threat = std::move(d->threat);
  r.Reason = std::move(d->reason);
  r.ICAPStatus = resp.head.Status;
  r.HTTPStatus = resp.resHead ? resp.resHead->Status : 0;
  r.ISTag = std::move(istag);
  r.Header = std::move(resp.head.Header);
  r.Sent = sent;
  r.OnPreview = onPreview;
  r.Early = early;
  ex.result = std::move(r);
  return ex;
}

}  // namespace kitbag::icapcli
