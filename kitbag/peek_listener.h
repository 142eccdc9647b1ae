// The peeking listener: reads the first bytes of each new connection before
// anybody accepts it, parses them as a TLS ClientHello, and lets a decision
// callback either take the connection over or pass it on. Connections
// passed on replay every byte that was read, so a TLS server above sees the
// whole stream. Used to answer ACME TLS-ALPN-01 validations on the port of
// the real service.
//
// A background accept loop takes connections from the inner listener and
// starts one peek task per connection; the loop itself never reads from a
// client. A client silent for the time-out, or one whose bytes are not TLS,
// is still passed on; only the pending cap closes connections.
//
// Thread-safety: Accept may be called from several threads; Close and Addr
// from any thread. Active runs on the accept loop, Decide on peek tasks
// (concurrently), OnRefused on the accept loop; none with a lock held.
// Ownership: owns the inner listener; a peeked connection belongs to the
// peek task, then to Decide (when it takes it) or to the Accept caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kitbag/clienthello.h"
#include "platform/net.h"

namespace kitbag {

// The reason given to OnRefused when the pending cap is reached.
inline constexpr const char* kReasonPendingPeek = "too many connections awaiting their first bytes";

struct PeekOptions {
  // Asked for each new connection; false passes it on without peeking.
  // Unset: every connection is peeked.
  std::function<bool()> Active;
  // Longest wait for the first bytes; 0 or less: 10 seconds.
  platform::Clock::duration Timeout{0};
  // Most connections being peeked at once; 0 or less: 256.
  int64_t MaxPending = 0;
  // Judges a peeked connection: the hello (none when the client sent
  // nothing within the time-out; one with Err set when its bytes were not a
  // ClientHello) and the connection, which replays every byte read. To take
  // the connection over, move it out of `conn` and return true (returning
  // true with `conn` left in place closes it). Unset: every connection is
  // passed on.
  std::function<bool(const std::optional<PeekedHello>& hello,
                     std::unique_ptr<platform::Conn>& conn)>
      Decide;
  // Told of every connection closed because of the pending cap: its remote
  // address text (port included) and the reason.
  std::function<void(const std::string& remote, const std::string& reason)> OnRefused;
};

// Wraps inner; nothing starts before the first Accept. Close raises the
// done signal (peek tasks then close what they cannot hand over), closes
// the inner listener and returns its error; Accept then fails with the
// closed-listener error.
std::unique_ptr<platform::ListenerWrapper> PeekListener(std::unique_ptr<platform::Listener> inner,
                                                        PeekOptions opts);

// A connection that first replays the given bytes, then reads from c.
// Writes, Close, addresses and deadlines pass through; NetConn returns c.
std::unique_ptr<platform::Conn> NewPrefixConn(std::unique_ptr<platform::Conn> c,
                                              std::vector<std::byte> replay);

}  // namespace kitbag
