// An address on 127.0.0.1 where every connection is refused for as long as
// the object lives: a socket bound to a port the system chose, never
// listening, so that no other server can take the port meanwhile.
// Header-only so that any component's tests can use it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "platform/unique_fd.h"

namespace platform::testing {

class RefusedAddress {
 public:
  RefusedAddress() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd_ || ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot reserve a port on 127.0.0.1");
    }
    text_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

  // "127.0.0.1:<port>".
  const std::string& String() const { return text_; }

 private:
  UniqueFd fd_;
  std::string text_;
};

}  // namespace platform::testing
