// A TCP relay for the client's tests: it listens on 127.0.0.1 on a port the
// OS picks and stands for a server address that can go away and come back.
// While it refuses, every connection is accepted and closed at once (the
// client sees the server as unavailable); while it relays, each connection
// is joined to a new connection to the target and bytes pass both ways.
//
// Thread-safety: all methods are safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace quillasrv::client::testing {

class Relay {
 public:
  // A relay that refuses until RelayTo; null when it cannot listen.
  static std::unique_ptr<Relay> Start();
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // "127.0.0.1:<port>".
  const std::string& Address() const { return address_; }
  // New connections are relayed to target ("host:port").
  void RelayTo(std::string target);
  // New connections are refused and relayed ones are cut.
  void Refuse();
  // How many connections were refused so far.
  int Refused() const { return refused_.load(); }

 private:
  struct Link;
  Relay() = default;
  void AcceptLoop();
  void CutLinks();

  std::unique_ptr<platform::Listener> listener_;
  std::string address_;
  std::atomic<int> refused_{0};
  std::mutex mu_;
  std::string target_;
  std::vector<std::unique_ptr<Link>> links_;
  std::jthread acceptor_;
};

}  // namespace quillasrv::client::testing
