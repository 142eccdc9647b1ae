#include "kitbag/deadline_conns.h"

#include <atomic>
#include <mutex>

#include "platform/tls.h"

namespace kitbag {

using platform::Clock;
using platform::Conn;
using platform::Listener;
using platform::Result;
using platform::Status;
using platform::TimePoint;

namespace {

class HandshakeBoundConn final : public platform::ConnWrapper {
 public:
  explicit HandshakeBoundConn(std::unique_ptr<Conn> c)
      : ConnWrapper(std::move(c)), tls_(dynamic_cast<platform::TLSConn*>(inner_.get())) {}

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (Status h = HandshakeFirst(); !h) return platform::Fail(h.error());
    auto r = inner_->Read(buf);
    ClearIfHandshakeDone();
    return r;
  }
  Result<size_t> Write(std::span<const std::byte> buf) override {
    if (Status h = HandshakeFirst(); !h) return platform::Fail(h.error());
    auto r = inner_->Write(buf);
    ClearIfHandshakeDone();
    return r;
  }
  Status SetDeadline(TimePoint t) override {
    Settle();
    return inner_->SetDeadline(t);
  }
  Status SetReadDeadline(TimePoint t) override {
    Settle();
    return inner_->SetReadDeadline(t);
  }
  Status SetWriteDeadline(TimePoint t) override {
    Settle();
    return inner_->SetWriteDeadline(t);
  }

 private:
  // The owner takes over deadlines: the guard runs with nothing to do.
  void Settle() {
    if (!cleared_.load(std::memory_order_acquire)) {
      std::call_once(once_, [] {});
      cleared_.store(true, std::memory_order_release);
    }
  }

  // Runs the TLS handshake on its own and lifts the deadline right after
  // it, so that the read or write that follows (a client that completed the
  // handshake and then stays idle) is not held to the handshake deadline.
  // The outcome is kept by the TLS connection, which the inner call then
  // sees again.
  Status HandshakeFirst() {
    if (!tls_ || cleared_.load(std::memory_order_acquire)) return platform::Ok();
    Status h = tls_->Handshake(platform::Background());
    ClearIfHandshakeDone();
    return h;
  }

  void ClearIfHandshakeDone() {
    if (!tls_ || cleared_.load(std::memory_order_acquire)) return;
    if (!tls_->ConnectionState().HandshakeComplete) return;
    std::call_once(once_, [this] { (void)inner_->SetDeadline(TimePoint{}); });
    cleared_.store(true, std::memory_order_release);
  }

  platform::TLSConn* const tls_;  // the inner connection when it is TLS
  std::once_flag once_;
  std::atomic<bool> cleared_{false};  // the guard has run (fast path)
};

class HandshakeBoundListenerImpl final : public platform::ListenerWrapper {
 public:
  HandshakeBoundListenerImpl(std::unique_ptr<Listener> inner, Clock::duration timeout)
      : ListenerWrapper(std::move(inner)), timeout_(timeout) {}

  Result<std::unique_ptr<Conn>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return c;
    (void)(*c)->SetDeadline(Clock::now() + timeout_);
    return std::make_unique<HandshakeBoundConn>(std::move(*c));
  }

 private:
  const Clock::duration timeout_;
};

class WriteProgressConn final : public platform::ConnWrapper {
 public:
  WriteProgressConn(std::unique_ptr<Conn> c, Clock::duration timeout)
      : ConnWrapper(std::move(c)), timeout_(timeout) {}

  Result<size_t> Write(std::span<const std::byte> buf) override {
    if (Status s = inner_->SetWriteDeadline(Clock::now() + timeout_); !s)
      return platform::Fail(s.error());
    return inner_->Write(buf);
  }

 private:
  const Clock::duration timeout_;
};

class WriteProgressListenerImpl final : public platform::ListenerWrapper {
 public:
  WriteProgressListenerImpl(std::unique_ptr<Listener> inner, Clock::duration timeout)
      : ListenerWrapper(std::move(inner)), timeout_(timeout) {}

  Result<std::unique_ptr<Conn>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return c;
    return std::make_unique<WriteProgressConn>(std::move(*c), timeout_);
  }

 private:
  const Clock::duration timeout_;
};

}  // namespace

std::unique_ptr<platform::ListenerWrapper> HandshakeBoundListener(std::unique_ptr<Listener> inner,
                                                                  Clock::duration timeout) {
  return std::make_unique<HandshakeBoundListenerImpl>(std::move(inner), timeout);
}

std::unique_ptr<platform::ListenerWrapper> WriteProgressListener(std::unique_ptr<Listener> inner,
                                                                 Clock::duration timeout) {
  return std::make_unique<WriteProgressListenerImpl>(std::move(inner), timeout);
}

}  // namespace kitbag
