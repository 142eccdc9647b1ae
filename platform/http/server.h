// The HTTP/1.1 server: serves a router on connections from a Listener (plain
// TCP, TLS through platform::TLSListen, or any wrapper chain), one thread
// per connection, requests parsed by Boost.Beast.
//
// Per connection: requests are read one after the other (keep-alive) until
// the client or the answer ends the connection. A request head must arrive
// within ReadHeaderTimeout (the first request; IdleTimeout for the next
// ones) and be at most MaxHeaderBytes long (431 beyond). A malformed request
// is answered 400 and ends the connection. Every body read must make
// progress within IdleTimeout and every write within WriteTimeout. A body
// the handler left unread is skipped when it is at most 256 KiB, else the
// connection ends after the answer. "Expect: 100-continue" is answered when
// the handler first reads the body.
//
// Shutdown: stops accepting, closes idle connections, lets requests in
// flight finish until the context ends, then closes what is left and joins
// every connection thread.
//
// Thread-safety: Serve runs on the caller's thread (one call per server);
// Shutdown and Addr from any thread. The router must outlive the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/context.h"
#include "platform/http/router.h"
#include "platform/net.h"

namespace platform::http {

// What Serve returns after Shutdown: "http: Server closed".
extern const Error ErrServerClosed;

struct ServerOptions {
  Clock::duration ReadHeaderTimeout = std::chrono::seconds(15);
  Clock::duration IdleTimeout = std::chrono::seconds(60);
  Clock::duration WriteTimeout = std::chrono::seconds(60);
  size_t MaxHeaderBytes = 1 << 20;
  // Told of failures that end a connection before a request could be
  // served (TLS handshakes, malformed requests); may be empty.
  std::function<void(const Error&)> OnConnError;
};

class Server {
 public:
  Server(Router& router, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves until Shutdown (then ErrServerClosed) or until the
  // listener fails (that error). Owns the listener from then on.
  Status Serve(std::unique_ptr<Listener> listener);
  // See the file comment; returns ctx's error when it ended before every
  // request had finished. Idempotent.
  Status Shutdown(const Ctx& ctx);
  // The listening address once Serve has started; empty before.
  Addr ListenAddr();
  // Connections being served now.
  size_t ActiveConnections();

 private:
  struct ConnState;
  void ServeConn(std::shared_ptr<ConnState> st);
  void Reap(bool all);

  Router& router_;
  ServerOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<Listener> listener_;
  Listener* listenerRaw_ = nullptr;
  bool shutdown_ = false;
  std::list<std::pair<std::shared_ptr<ConnState>, std::jthread>> conns_;
  Ctx ctx_;
  CancelFunc cancel_;
};

}  // namespace platform::http
