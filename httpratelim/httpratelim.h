// Rate limits for the HTTP routers: a middleware that takes one token per
// request from the bucket of the request's identifier (all clients
// together, or the client address) and refuses the request with 429 when
// the bucket is empty; the buckets live in memory.
//
// Thread-safety: the middleware and the store are safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/http/middleware.h"
#include "platform/http/router.h"

namespace httpratelim {

using platform::http::Exchange;

struct RateLimitInfo {
  int64_t Limit = 0;      // the bucket's capacity
  int64_t Remaining = 0;  // whole tokens left
  std::chrono::system_clock::time_point ResetTime;  // when the bucket is full again
};

class RateLimiterStore {
 public:
  virtual ~RateLimiterStore() = default;
  // Whether a request of this identifier may pass (taking a token).
  virtual platform::Result<std::pair<bool, RateLimitInfo>> Allow(const std::string& id) = 0;
};

using Extractor = std::function<platform::Result<std::string>(Exchange&)>;

struct RateLimiterConfig {
  platform::http::Skipper Skipper;
  std::function<void(Exchange&)> BeforeFunc;
  Extractor IdentifierExtractor;  // default ExtrGlobal
  std::shared_ptr<RateLimiterStore> Store;  // required
  // Default: 403 "error while extracting identifier".
  std::function<platform::Error(Exchange&, const platform::Error&)> ErrorHandler;
  // Default: 429 "rate limit exceeded".
  std::function<platform::Error(Exchange&, const std::string&, const platform::Error&)> DenyHandler;
  bool DisableHeaders = false;
};

// The middleware; sets X-Rate-Limit-Limit, -Remaining and -Reset (Unix
// seconds) on every request the store could answer, refused ones included,
// unless DisableHeaders.
platform::http::Middleware RateLimiterWithConfig(RateLimiterConfig cfg);

// "global" for every request.
platform::Result<std::string> ExtrGlobal(Exchange& ex);
// The client address as the router reports it.
platform::Result<std::string> ExtrClientIP(Exchange& ex);

// Token buckets per identifier: capacity burst (the rate cut to a whole
// number when 0), refilled at rate tokens per second; identifiers unseen for
// expiresIn (180 s when 0) are dropped by a sweep that runs inside Allow at
// most once per expiresIn.
class RateLimiterMemoryStore : public RateLimiterStore {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimiterMemoryStore(double rate, int64_t burst, Clock::duration expiresIn,
                         std::function<Clock::time_point()> now = {});
  platform::Result<std::pair<bool, RateLimitInfo>> Allow(const std::string& id) override;
  size_t Visitors();

 private:
  struct Visitor {
    std::mutex mu;
    double tokens = 0;
    Clock::time_point last;
    Clock::time_point lastSeen;
  };
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  double rate_;
  int64_t burst_;
  Clock::duration expiresIn_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Visitor>> visitors_;
  Clock::time_point lastCleanup_;
};

std::shared_ptr<RateLimiterMemoryStore> NewRateLimiterMemoryStoreWithConfig(
    double rate, int64_t burst, RateLimiterMemoryStore::Clock::duration expiresIn);

}  // namespace httpratelim
