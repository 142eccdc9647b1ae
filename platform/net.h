// Stream connections and listeners: the interfaces every socket, TLS
// connection and wrapper of the system implements, TCP over POSIX sockets,
// an in-memory pipe for tests, and host:port texts.
//
// The model is blocking: one thread per connection, one accept thread per
// listener. Blocking calls end early through deadlines (time points set on
// the connection) and through Close, which wakes every blocked call.
//
// Deadlines. A deadline is a Clock time point; TimePoint{} means none.
// A read or write blocked or started after its deadline has passed fails
// at once with a time-out error: an OpError whose cause is ErrIOTimeout
// ("i/o timeout"). One check recognises it: err.Timeout() is true, and so
// is errors::Is(err, ErrDeadlineExceeded) (the same answer a context that
// passed its deadline gives), and errors::Is(err, ErrIOTimeout). Setting a
// deadline from another thread takes effect on a call already blocked.
// After a read time-out the connection stays usable once the deadline is
// moved; after a write time-out an unknown part of the data was sent.
//
// Closing. Close is idempotent and may be called from any thread; it wakes
// blocked reads, writes and accepts, which then fail with an OpError
// wrapping ErrClosed ("use of closed network connection"). Match it with
// errors::Is(err, ErrClosed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context.h"
#include "platform/errors.h"

namespace platform {

// "i/o timeout": the cause of every deadline failure of a connection.
// Reports Timeout() == true and answers Is(ErrDeadlineExceeded).
extern const Error ErrIOTimeout;
// "io: read/write on closed pipe": writing to a Pipe end whose peer closed.
extern const Error ErrClosedPipe;

// A network address: the network ("tcp", "pipe", ...) and its text form
// ("127.0.0.1:8080", "[::1]:22", "[fe80::1%eth0]:22"). An empty text means
// "no address". Plain value; safe to copy and share.
class Addr {
 public:
  Addr() = default;
  Addr(std::string network, std::string text)
      : network_(std::move(network)), text_(std::move(text)) {}
  const std::string& Network() const { return network_; }
  const std::string& String() const { return text_; }
  bool Empty() const { return text_.empty(); }
  bool operator==(const Addr&) const = default;

 private:
  std::string network_;
  std::string text_;
};

// A malformed host:port text. Message: "address <addr>: <why>" (just <why>
// when addr is empty), for example "address 1.2.3.4: missing port in
// address".
class AddrError : public ErrorNode {
 public:
  AddrError(std::string why, std::string addr) : why_(std::move(why)), addr_(std::move(addr)) {}
  std::string Message() const override;
  const std::string& Why() const { return why_; }
  const std::string& Address() const { return addr_; }

 private:
  std::string why_;
  std::string addr_;
};

// The failure of one network operation. Message: "<op> <net> [<source>->]
// <addr>: <cause>", for example "read tcp 127.0.0.1:5000->127.0.0.1:41000:
// i/o timeout" or "dial tcp 127.0.0.1:1: connect: connection refused".
// Is/Timeout look through to the cause.
class OpError : public ErrorNode {
 public:
  OpError(std::string op, std::string net, std::string source, std::string addr, Error cause)
      : op_(std::move(op)),
        net_(std::move(net)),
        source_(std::move(source)),
        addr_(std::move(addr)),
        cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {cause_}; }
  const std::string& Op() const { return op_; }
  const Error& Cause() const { return cause_; }

 private:
  std::string op_, net_, source_, addr_;
  Error cause_;
};

// A failed system call: the errno value and its lower-case text
// ("connection refused"), optionally prefixed with the call ("connect:
// connection refused").
class ErrnoError : public ErrorNode {
 public:
  ErrnoError(int code, std::string call = {}) : code_(code), call_(std::move(call)) {}
  std::string Message() const override;
  bool Timeout() const override;
  int Errno() const { return code_; }

 private:
  int code_;
  std::string call_;
};
Error ErrnoErr(int code, std::string call = {});

// Splits "host:port", "[host]:port" or "[host%zone]:port" into host and
// port; the brackets are removed, a zone is kept in the host. Failures are
// AddrErrors with the texts "missing port in address", "too many colons in
// address", "missing ']' in address", "unexpected '[' in address" and
// "unexpected ']' in address". An empty host or port is not an error.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins host and port; a host containing a colon (an IPv6 literal, with or
// without zone) is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A bidirectional byte stream.
//
// Thread-safety: one reading thread and one writing thread at a time;
// Close, the deadline setters, the address getters and NetConn from any
// thread. Ownership: the owner of the unique_ptr closes and destroys it;
// destroying an open connection closes it.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn() = default;

  // Reads up to buf.size() bytes, blocking until at least one byte is
  // there. Returns the count (never 0 unless buf is empty), ErrEOF itself
  // once the peer has finished sending, or another error.
  virtual Result<size_t> Read(std::span<std::byte> buf) = 0;
  // Writes all of buf, blocking as needed; returns buf.size() or an error
  // (then an unknown part may have been sent).
  virtual Result<size_t> Write(std::span<const std::byte> buf) = 0;
  // Closes the connection; idempotent (a second call returns Ok).
  virtual Status Close() = 0;
  // The addresses; an empty Addr when unknown.
  virtual Addr LocalAddr() = 0;
  virtual Addr RemoteAddr() = 0;
  // Deadlines for reads and writes, reads only, writes only (see the file
  // comment). Fail only when the connection is closed.
  virtual Status SetDeadline(TimePoint t) = 0;
  virtual Status SetReadDeadline(TimePoint t) = 0;
  virtual Status SetWriteDeadline(TimePoint t) = 0;
  // The connection this one wraps, for code that looks through wrappers;
  // nullptr for a connection that wraps none. Owned by this connection.
  virtual Conn* NetConn() { return nullptr; }
};

// Writes the bytes of a text.
inline Result<size_t> WriteString(Conn& c, std::string_view s) {
  return c.Write(std::as_bytes(std::span(s.data(), s.size())));
}

// Reads exactly buf.size() bytes: ErrEOF when the stream ended before the
// first byte, ErrUnexpectedEOF when it ended part way, or the read error.
Status ReadFull(Conn& c, std::span<std::byte> buf);

// A source of connections.
//
// Thread-safety: Accept may be called from several threads at once; Close
// and Addr from any thread. Destroying an open listener closes it.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  virtual ~Listener() = default;

  // Waits for the next connection. After Close (also when Close is called
  // while Accept waits) fails with an error that Is ErrClosed.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Stops accepting and releases the address; idempotent.
  virtual Status Close() = 0;
  // The listening address. (Inside Listener classes the type is spelled
  // platform::Addr, since this member hides it.)
  virtual platform::Addr Addr() = 0;
};

// Forwarding base for connection wrappers: owns the inner connection and
// passes every operation through; override only what changes. NetConn
// returns the inner connection. Thread-safety as Conn.
class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  Result<size_t> Write(std::span<const std::byte> buf) override { return inner_->Write(buf); }
  Status Close() override { return inner_->Close(); }
  Addr LocalAddr() override { return inner_->LocalAddr(); }
  Addr RemoteAddr() override { return inner_->RemoteAddr(); }
  Status SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  Conn* NetConn() override { return inner_.get(); }
  Conn& Inner() { return *inner_; }

 protected:
  std::unique_ptr<Conn> inner_;
};

// Forwarding base for listener wrappers: owns the inner listener (closing
// this closes it) and passes every operation through. Thread-safety as
// Listener.
class ListenerWrapper : public Listener {
 public:
  explicit ListenerWrapper(std::unique_ptr<Listener> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<Conn>> Accept() override { return inner_->Accept(); }
  Status Close() override { return inner_->Close(); }
  platform::Addr Addr() override { return inner_->Addr(); }
  Listener* Unwrap() { return inner_.get(); }

 protected:
  std::unique_ptr<Listener> inner_;
};

// TCP. network is "tcp" (IPv4 or IPv6), "tcp4" or "tcp6"; address is
// "host:port" with a literal IP, a host name or an empty host (every
// address: dual-stack "[::]" for "tcp" when IPv6 is there). Port 0 lets
// the system choose; Addr() tells which it chose. Listeners set
// SO_REUSEADDR; every connection sets TCP_NODELAY. ctx bounds name
// resolution (and, for Dial, connecting): when it ends first the call fails
// with an OpError wrapping ctx->Err(). A host name (not a literal address)
// is looked up on a thread of its own; when ctx ends first, that thread
// finishes the look-up alone and is never joined (it owns all it touches).
Result<std::unique_ptr<Listener>> Listen(const Ctx& ctx, std::string_view network,
                                         std::string_view address);
// Tries each resolved address in turn until one connects.
Result<std::unique_ptr<Conn>> Dial(const Ctx& ctx, std::string_view network,
                                   std::string_view address);

// A connected pair of in-memory connections (network and address "pipe").
// Each direction buffers up to `capacity` bytes: a write blocks while the
// buffer is full. Closing one end makes the other end's reads return
// ErrEOF once the buffered bytes are read, and its writes fail with
// ErrClosedPipe. Deadlines and Close behave as on TCP.
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe(size_t capacity = 64 * 1024);

namespace detail {
// Runs fn once, on the thread that ends ctx (at once when it has ended),
// unless Stop came first. Stop (also the destructor) waits for a running fn
// to return and says whether fn ran. fn must not block for long; what it
// throws is reported through ReportBackgroundFailure.
class OnDone {
 public:
  OnDone(const Ctx& ctx, std::function<void()> fn);
  ~OnDone() { Stop(); }
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;
  bool Stop();

 private:
  struct State;
  std::shared_ptr<State> st_;
  Ctx ctx_;
  uint64_t id_ = 0;
};
}  // namespace detail

}  // namespace platform
