// Two listener wrappers that put time limits on the connections they hand
// out.
//
// HandshakeBoundListener gives every new connection one deadline (reads and
// writes) that holds until its TLS handshake has completed and is then
// lifted, once. It sits outermost, over the TLS listener. The handshake runs
// inside the first read or write of the TLS connection, so it runs under the
// deadline; the deadline is lifted right after the call in which the
// handshake completed. Once the owner sets any deadline of its own, the
// wrapper never touches deadlines again. A connection that is not TLS keeps
// the Accept deadline until its owner sets one.
//
// WriteProgressListener gives every single write a deadline counted from
// the start of that write (replacing any write deadline set before); reads
// are not limited. It sits innermost, over the TCP listener.
//
// Neither wrapper closes a connection by itself: a stalled handshake or
// write fails with the connection's time-out error and the owner closes.
//
// Thread-safety: as platform::Listener and platform::Conn. Ownership: each
// listener owns its inner listener; each connection its inner connection.
#pragma once

#include <memory>

#include "platform/net.h"

namespace kitbag {

// No default is applied to timeout: callers leave the wrapper out when
// their handshake time-out is zero or less.
std::unique_ptr<platform::ListenerWrapper> HandshakeBoundListener(
    std::unique_ptr<platform::Listener> inner, platform::Clock::duration timeout);

std::unique_ptr<platform::ListenerWrapper> WriteProgressListener(
    std::unique_ptr<platform::Listener> inner, platform::Clock::duration timeout);

}  // namespace kitbag
