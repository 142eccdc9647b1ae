// The connection-limiting listener: hands out only connections it admitted.
// Admission asks an optional Admit callback first (a ban check), then
// applies a cap on the connections open at once and a cap per source
// address. A refused connection is closed without a byte written and
// reported to OnRefused with its reason. Admitted connections count the
// bytes read from them and give their place back when closed.
//
// Two modes. Immediate: Accept itself reads each new connection's source
// address and decides. Deferred (DeferSourceResolution): a background
// accept loop takes connections from the inner listener and starts one task
// per connection that reads its source address (with a PROXY-protocol
// reader below, that reads the header) and decides, so that a slow client
// never holds up the accept loop.
//
// Thread-safety: Accept may be called from several threads; Close, Addr,
// Counts and Refused from any thread. Callbacks run without locks held and
// may run concurrently. Ownership: the listener owns the inner listener;
// connections handed out may outlive the listener and keep their counts
// until closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/net.h"

namespace kitbag {

// Reasons a connection is refused, as OnRefused receives them.
inline constexpr const char* kReasonTotalLimit = "the listener's total connection limit is reached";
inline constexpr const char* kReasonPerIPLimit =
    "this source has reached its per address connection limit";
inline constexpr const char* kReasonPendingSource =
    "too many connections awaiting source resolution";

struct ListenerLimits {
  // Most connections admitted and not yet closed; 0 or less: no cap.
  int64_t MaxTotal = 0;
  // Most such connections per source key; 0 or less: no cap.
  int64_t MaxPerIP = 0;
  // Told of every refused connection after it was closed: the remote
  // address text (port included; empty when unknown) and the reason.
  std::function<void(const std::string& remote, const std::string& reason)> OnRefused;
  // When set, asked at every admission for (total cap, per-source cap),
  // which then replace MaxTotal and MaxPerIP.
  std::function<std::pair<int64_t, int64_t>()> Live;
  // Asked first at every admission with the source key: (reason, admitted).
  // A refusal passes its reason to OnRefused.
  std::function<std::pair<std::string, bool>(const std::string& key)> Admit;
  // Deferred mode (see the file comment).
  bool DeferSourceResolution = false;
  // Deferred mode: most connections whose source is being read at once;
  // 0 or less: 256.
  int64_t MaxPendingSource = 0;
};

// A connection that counts the bytes read through it.
class ReadCounter {
 public:
  virtual ~ReadCounter() = default;
  virtual int64_t BytesRead() const = 0;
};

class LimitedListener : public platform::Listener {
 public:
  ~LimitedListener() override = default;
  // Close: in the deferred mode raises the done signal first (source tasks
  // waiting to hand over then close their connections), then closes the
  // inner listener and returns its error.
  //
  // The wrapped listener (owned by this one).
  virtual platform::Listener* Unwrap() = 0;
  // Connections admitted and not yet closed, and the number of distinct
  // sources among them, read together.
  virtual std::pair<int64_t, int64_t> Counts() const = 0;
  // Connections refused since creation.
  virtual uint64_t Refused() const = 0;
};

// Wraps inner. Starts nothing: the deferred mode's accept loop starts with
// the first Accept.
std::unique_ptr<LimitedListener> LimitListener(std::unique_ptr<platform::Listener> inner,
                                               ListenerLimits limits);

struct ListenerCountsResult {
  int64_t total = 0;
  int64_t sources = 0;
  bool ok = false;
};
// The counts of a connection-limiting listener itself (other wrappers are
// not looked through); {0, 0, false} for any other listener.
ListenerCountsResult ListenerCounts(platform::Listener* ln);

// The byte count of the counting connection at or below c, looking through
// wrappers by NetConn; {0, false} when there is none.
std::pair<int64_t, bool> ConnBytesRead(platform::Conn* c);

}  // namespace kitbag
