// The breaker for unreachable storage endpoints (SMB shares, DFS folders).
// Once setting up storage on an endpoint fails with an endpoint-unavailable
// error, further attempts there fail at once with the stored error for 30 s;
// then one attempt at a time goes through as a probe, whose outcome closes
// or re-opens the breaker (a probe that never reports stops blocking after
// 120 s). Before a backend on a UNC root is set up, its server is dialled on
// TCP port 445 with a 3 s time-out, unless its name is an Active Directory
// domain (a domain-based DFS namespace, not dialled).
//
// The state is process-wide (Global()); tests build their own breaker with
// an injected clock, dialer and network-path services. On Linux there are
// no UNC paths: a breaker key covers only the identical path, no server is
// probed, and DFS and domain look-ups answer "not available".
//
// Thread-safety: every operation may be called from any task; the observer
// is told on the process's notifier thread (kitbag::Notifier::Shared), in
// the order of the changes, never under a lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "storlay/vfs.h"

namespace storlay {

inline constexpr std::chrono::seconds kBreakerOpenWindow{30};
inline constexpr std::chrono::seconds kBreakerProbeBudget{120};
inline constexpr std::chrono::seconds kBreakerDFSWait{2};
inline constexpr std::chrono::seconds kBreakerDialTimeout{3};
inline constexpr std::chrono::seconds kBreakerReachMemory{5};
inline constexpr std::chrono::hours kDomainAnswerLife{1};
inline constexpr std::chrono::minutes kNotDomainAnswerLife{5};

// The services the breaker uses, replaceable for tests.
struct BreakerEnv {
  std::function<platform::TimePoint()> now;
  // UNC volumes, DFS folders and server probes (the Windows build).
  bool networkPaths = false;
  // The DFS folder of a UNC path: (prefix, found).
  std::function<std::pair<std::string, bool>(const std::string& path)> dfsFolderOf;
  // Whether a host name is an Active Directory domain.
  std::function<bool(const std::string& host)> isDomainName;
  // A TCP dial of "host:port" (IPv6 hosts in brackets) within the time-out.
  std::function<Status(const std::string& address, platform::Clock::duration timeout)> dial;
};
// The Linux services: real clock, no network paths, a TCP dialer.
BreakerEnv DefaultBreakerEnv();

// Called with (key, opened, error) when a breaker opens or closes.
using BreakerObserver = std::function<void(const std::string& key, bool opened, const Error& err)>;

class EndpointBreaker {
 public:
  explicit EndpointBreaker(BreakerEnv env);
  ~EndpointBreaker();
  EndpointBreaker(const EndpointBreaker&) = delete;
  EndpointBreaker& operator=(const EndpointBreaker&) = delete;

  // The process-wide breaker.
  static EndpointBreaker& Global();

  struct Allowance {
    std::string probeKey;  // set when this attempt is the probe
    bool allowed = true;
    Error err;  // when refused: the error that opened the breaker
  };
  Allowance Allows(const std::string& path);
  // The outcome of an attempt on path (success included).
  void Report(const std::string& path, const std::string& probeKey, const Error& outcome);
  // The outcome of the server probe: keyed by the volume, no DFS look-up.
  void ReportHost(const std::string& path, const std::string& probeKey, const Error& outcome);
  // Whether the breaker key covers the path.
  bool Covers(const std::string& key, const std::string& path) const;
  // Probes the server of a UNC root: true when its host is a domain (not
  // dialled); an error when the server does not answer on port 445.
  Result<bool> ProbeEndpoint(const std::string& root);
  void SetObserver(BreakerObserver obs);

  // The server host of a volume ("\\host\share" or "\\?\UNC\host\share"),
  // empty for drives and device paths.
  static std::string UncHost(std::string_view volume);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Errors that mean the endpoint is unavailable, anywhere in the chain:
// ErrStorageEndpointUnavailable and the network errors of remote mounts.
bool isEndpointUnavailableError(const Error& err);

}  // namespace storlay
