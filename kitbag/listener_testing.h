// Test doubles for listener wrappers: a listener fed by the test with
// in-memory connections whose remote address is chosen by the test, and
// which may be held back ("slow to resolve", as behind a PROXY-protocol
// reader) until the test releases it. Header-only, for tests.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/chan.h"
#include "platform/net.h"

namespace kitbag::testing {

// Opens when Release is called; RemoteAddr of a gated connection waits for
// it (bounded, so a broken test cannot hang).
class Gate {
 public:
  void Release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One end of a pipe with a chosen remote address; asking for the address
// waits for the gate when there is one, and the first read releases the
// reading gate when there is one.
class AddrConn final : public platform::ConnWrapper {
 public:
  AddrConn(std::unique_ptr<platform::Conn> c, std::string remote, std::shared_ptr<Gate> gate,
           std::shared_ptr<Gate> reading = nullptr)
      : ConnWrapper(std::move(c)),
        remote_(std::move(remote)),
        gate_(std::move(gate)),
        reading_(std::move(reading)) {}
  platform::Result<size_t> Read(std::span<std::byte> buf) override {
    if (reading_) reading_->Release();
    return inner_->Read(buf);
  }
  platform::Addr RemoteAddr() override {
    if (gate_) gate_->Wait();
    if (remote_.empty()) return {};
    return platform::Addr("tcp", remote_);
  }
  platform::Addr LocalAddr() override { return platform::Addr("tcp", "127.0.0.1:9"); }

 private:
  std::string remote_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Gate> reading_;
};

// A listener whose connections the test pushes. Close wakes Accept with an
// OpError wrapping ErrClosed, as a TCP listener does.
class FeedListener final : public platform::Listener {
 public:
  FeedListener()
      : q_(std::make_shared<platform::Chan<platform::Result<std::unique_ptr<platform::Conn>>>>(
            64)) {}
  ~FeedListener() override { (void)Close(); }  // closing a feed never fails

  // Pushes a connection from `remote`; returns the client end.
  // reading: released when the server end is first read.
  std::unique_ptr<platform::Conn> Push(const std::string& remote,
                                       std::shared_ptr<Gate> gate = nullptr,
                                       std::shared_ptr<Gate> reading = nullptr) {
    auto [server, client] = platform::Pipe();
    q_->TrySend(std::unique_ptr<platform::Conn>(
        std::make_unique<AddrConn>(std::move(server), remote, gate, std::move(reading))));
    return std::move(client);
  }
  void PushError(platform::Error err) { q_->TrySend(platform::Fail(std::move(err))); }

  platform::Result<std::unique_ptr<platform::Conn>> Accept() override {
    auto r = q_->Recv(platform::Background());
    if (!r) return platform::Fail(ClosedErr());
    return std::move(*r);
  }
  platform::Status Close() override {
    q_->Close();
    while (auto left = q_->TryRecv()) {
    }
    return platform::Ok();
  }
  platform::Addr Addr() override { return platform::Addr("tcp", "127.0.0.1:9"); }

 private:
  platform::Error ClosedErr() {
    return platform::Error(std::make_shared<platform::OpError>("accept", "tcp", "", "127.0.0.1:9",
                                                               platform::ErrClosed));
  }
  std::shared_ptr<platform::Chan<platform::Result<std::unique_ptr<platform::Conn>>>> q_;
};

// Writes the bytes of a text.
inline platform::Result<size_t> WriteText(platform::Conn& c, std::string_view s) {
  return c.Write(std::as_bytes(std::span(s.data(), s.size())));
}

// Whether the peer end sees the connection end without a byte.
inline bool SeesCloseWithoutBytes(platform::Conn& client) {
  (void)client.SetReadDeadline(platform::Clock::now() + std::chrono::seconds(5));
  std::byte b[1];
  auto r = client.Read(b);
  return !r && r.error() == platform::ErrEOF;
}

}  // namespace kitbag::testing
