#include "platform/http/server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/background.h"
#include "platform/http/http_error.h"
#include "platform/tls.h"

namespace platform::http {

const Error ErrServerClosed = Error::Sentinel("http: Server closed");

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

namespace {

constexpr size_t kDrainLimit = 256 * 1024;

// A Boost.Asio synchronous stream over a platform connection; the platform
// error behind the last failure is kept for the caller.
class ConnStream {
 public:
  explicit ConnStream(Conn& c) : c_(c) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = c_.Read(std::span<std::byte>(static_cast<std::byte*>(b.data()), b.size()));
      if (!r) {
        last_ = r.error();
        if (r.error().Is(ErrEOF)) {
          ec = asio::error::eof;
        } else {
          ec = asio::error::connection_reset;
        }
        return 0;
      }
      return *r;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b = *it;
      auto r = c_.Write(std::span<const std::byte>(static_cast<const std::byte*>(b.data()),
                                                   b.size()));
      if (!r) {
        last_ = r.error();
        ec = asio::error::connection_reset;
        return total;
      }
      total += *r;
    }
    return total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  Conn& conn() { return c_; }
  const Error& last() const { return last_; }

 private:
  Conn& c_;
  Error last_;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The request body, read from the parser on demand.
class ParserBody : public BodyReader {
 public:
  ParserBody(ConnStream& s, beast::flat_buffer& buf, Parser& p, Clock::duration idle,
             bool expectContinue)
      : s_(s), buf_(buf), p_(p), idle_(idle), expectContinue_(expectContinue) {}

  Result<size_t> Read(std::span<char> out) override {
    if (failed_) return Fail(failed_);
    if (p_.is_done() || out.empty()) return size_t{0};
    if (expectContinue_) {
      expectContinue_ = false;
      if (auto st = WriteString(s_.conn(), "HTTP/1.1 100 Continue\r\n\r\n"); !st) {
        failed_ = st.error();
        return Fail(failed_);
      }
    }
    for (;;) {
      (void)s_.conn().SetReadDeadline(Clock::now() + idle_);  // fails only when closed
      p_.get().body().data = out.data();
      p_.get().body().size = out.size();
      boost::system::error_code ec;
      bhttp::read(s_, buf_, p_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = out.size() - p_.get().body().size;
      if (ec) {
        failed_ = s_.last() ? errors::Wrap(s_.last(), "http: reading the request body")
                            : NewHTTPError(400, "malformed request body");
        if (n > 0) return n;
        return Fail(failed_);
      }
      if (n > 0 || p_.is_done()) return n;
    }
  }

  bool Failed() const { return static_cast<bool>(failed_); }
  // The client still waits for "100 Continue" (the body was never asked for).
  bool AwaitingContinue() const { return expectContinue_; }

 private:
  ConnStream& s_;
  beast::flat_buffer& buf_;
  Parser& p_;
  Clock::duration idle_;
  bool expectContinue_;
  Error failed_;
};

}  // namespace

struct Server::ConnState {
  std::unique_ptr<Conn> conn;
  std::atomic<bool> idle{true};
  std::atomic<bool> done{false};
};

Server::Server(Router& router, ServerOptions opts) : router_(router), opts_(std::move(opts)) {
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Server::~Server() {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
  (void)Shutdown(ctx);  // the bounded stop of a server that was not shut down
  cancel();
}

Addr Server::ListenAddr() {
  std::lock_guard g(mu_);
  return listenerRaw_ ? listenerRaw_->Addr() : Addr();
}

size_t Server::ActiveConnections() {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (auto& [st, t] : conns_) n += !st->done.load();
  return n;
}

void Server::Reap(bool all) {
  std::list<std::pair<std::shared_ptr<ConnState>, std::jthread>> finished;
  {
    std::lock_guard g(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || it->first->done.load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), conns_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  finished.clear();  // joins
}

Status Server::Serve(std::unique_ptr<Listener> listener) {
  Listener* l = listener.get();
  {
    std::lock_guard g(mu_);
    if (shutdown_) {
      (void)listener->Close();  // never served
      return Fail(ErrServerClosed);
    }
    listener_ = std::move(listener);
    listenerRaw_ = l;
  }
  for (;;) {
    auto c = l->Accept();
    if (!c) {
      std::lock_guard g(mu_);
      if (shutdown_) return Fail(ErrServerClosed);
      return Fail(c.error());
    }
    Reap(false);
    auto st = std::make_shared<ConnState>();
    st->conn = std::move(*c);
    std::lock_guard g(mu_);
    if (shutdown_) {
      (void)st->conn->Close();  // accepted while shutting down
      return Fail(ErrServerClosed);
    }
    conns_.emplace_back(st, std::jthread([this, st] {
                          RunGuarded("http connection", [&] { ServeConn(st); });
                          (void)st->conn->Close();  // the connection ends with its task
                          st->done.store(true);
                          cv_.notify_all();
                        }));
  }
}

Status Server::Shutdown(const Ctx& ctx) {
  {
    std::lock_guard g(mu_);
    if (!shutdown_) {
      shutdown_ = true;
      if (listenerRaw_) (void)listenerRaw_->Close();  // wakes Serve's Accept
      cancel_();
    }
    for (auto& [st, t] : conns_) {
      if (st->idle.load()) (void)st->conn->Close();  // idle: nothing in flight
    }
  }
  Status result;
  {
    std::unique_lock lk(mu_);
    auto allDone = [&] {
      for (auto& [st, t] : conns_) {
        if (!st->done.load()) {
          if (st->idle.load()) (void)st->conn->Close();  // became idle meanwhile
          return false;
        }
      }
      return true;
    };
    while (!allDone()) {
      if (ctx->Done().IsDone()) {
        result = Fail(ctx->Err());
        break;
      }
      cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
    for (auto& [st, t] : conns_) (void)st->conn->Close();  // what is left is cut
  }
  Reap(true);
  return result;
}

void Server::ServeConn(std::shared_ptr<ConnState> st) {
  Conn& conn = *st->conn;
  ConnStream stream(conn);
  bool tls = false;
  for (Conn* c = &conn; c; c = c->NetConn()) {
    if (dynamic_cast<TLSConn*>(c)) {
      tls = true;
      break;
    }
  }
  std::string remote = conn.RemoteAddr().String();
  beast::flat_buffer buffer;
  bool first = true;
  auto send = [&conn](std::string_view data) -> Status {
    auto r = WriteString(conn, data);
    if (!r) return Fail(r.error());
    return Ok();
  };

  for (;;) {
    {
      std::lock_guard g(mu_);
      if (shutdown_) return;
    }
    st->idle.store(true);
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(opts_.MaxHeaderBytes));
    parser.body_limit(boost::none);
    (void)conn.SetReadDeadline(Clock::now() +
                               (first ? opts_.ReadHeaderTimeout : opts_.IdleTimeout));
    boost::system::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    st->idle.store(false);
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        if (stream.last() && !stream.last().Is(ErrEOF) && first && opts_.OnConnError) {
          opts_.OnConnError(stream.last());
        }
        return;
      }
      int code = ec == bhttp::error::header_limit ? 431 : 400;
      if (opts_.OnConnError) {
        opts_.OnConnError(errors::New("http: malformed request: " + ec.message()));
      }
      std::string body = std::string(StatusText(code));
      std::string out = "HTTP/1.1 " + std::to_string(code) + " " + body +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)conn.SetWriteDeadline(Clock::now() + opts_.WriteTimeout);
      (void)send(out);  // best effort: the connection ends here
      return;
    }
    first = false;
    const RequestHead& head = parser.get();
    bool expect100 = false;
    {
      auto it = head.find(bhttp::field::expect);
      expect100 = it != head.end() && beast::iequals(it->value(), "100-continue");
    }
    auto body = std::make_shared<ParserBody>(stream, buffer, parser, opts_.IdleTimeout, expect100);
    Request req(head, body, remote, tls);
    bool keepAlive = parser.keep_alive();
    Response res(
        [&](std::string_view data) {
          (void)conn.SetWriteDeadline(Clock::now() + opts_.WriteTimeout);
          return send(data);
        },
        head.method() == bhttp::verb::head, head.version(), keepAlive);
    Exchange ex(req, res, ctx_);
    router_.Serve(ex);
    (void)res.Finish();  // a failed write shows in Broken()
    if (res.Broken() || !res.KeepAlive() || !keepAlive) return;

    // Skip what the handler left of the body, within bounds.
    if (!parser.is_done()) {
      if (body->Failed() || body->AwaitingContinue()) return;
      ParserBody drain(stream, buffer, parser, opts_.IdleTimeout, false);
      size_t skipped = 0;
      char scratch[8192];
      while (!parser.is_done()) {
        auto n = drain.Read(std::span<char>(scratch, sizeof(scratch)));
        if (!n || *n == 0) return;
        skipped += *n;
        if (skipped > kDrainLimit) return;
      }
    }
  }
}

}  // namespace platform::http
