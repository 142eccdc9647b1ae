// Reading a TLS ClientHello from the front of a connection without
// answering it: the server name (SNI) and the offered application protocols
// (ALPN), plus every byte taken from the connection so that the stream can
// be replayed to a real TLS server afterwards.
//
// The reader follows the TLS record and handshake framing (RFC 8446 5.1,
// 4): handshake records only, a ClientHello that may span several records,
// record versions 3.x, records of at most 16384+2048 bytes and a ClientHello
// of at most 64 KiB. It writes nothing to the connection.
//
// Thread-safety: ParseClientHello uses only the connection it is given.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/net.h"

namespace kitbag {

// What the first bytes of a connection told.
struct PeekedHello {
  // The server name indication (empty when none was sent).
  std::string ServerName;
  // The ALPN protocols offered, in the client's order.
  std::vector<std::string> SupportedProtos;
  // Set only when no ClientHello could be read; the fields above are then
  // empty.
  platform::Error Err;
};

struct ParsedClientHello {
  // The hello, or none when none was read.
  std::optional<PeekedHello> hello;
  // Every byte read from the connection, in order (possibly more than the
  // ClientHello; possibly none).
  std::vector<std::byte> consumed;
  // None when a hello was read; otherwise the read error (a time-out, EOF)
  // or why the bytes are not a ClientHello ("tls: ...").
  platform::Error err;
};

// Reads from c until a whole ClientHello has arrived or reading fails.
ParsedClientHello ParseClientHello(platform::Conn& c);

// The framing parser alone. Given the bytes received so far: a hello once a
// whole ClientHello is there; an error when the bytes cannot be the start
// of one; neither when more bytes are needed.
struct ClientHelloProgress {
  std::optional<PeekedHello> hello;
  platform::Error err;
};
ClientHelloProgress ParseClientHelloBytes(std::span<const std::byte> data);

}  // namespace kitbag
