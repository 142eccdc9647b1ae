#include "httpratelim/httpratelim.h"

#include <algorithm>
#include <cmath>

#include "platform/http/http_error.h"

namespace httpratelim {

using platform::Fail;
using platform::Status;
using platform::http::Handler;

platform::Result<std::string> ExtrGlobal(Exchange&) { return std::string("global"); }
platform::Result<std::string> ExtrClientIP(Exchange& ex) { return ex.RealIP(); }

RateLimiterMemoryStore::RateLimiterMemoryStore(double rate, int64_t burst,
                                               Clock::duration expiresIn,
                                               std::function<Clock::time_point()> now)
    : rate_(rate),
      burst_(burst == 0 ? static_cast<int64_t>(rate) : burst),
      expiresIn_(expiresIn == Clock::duration::zero() ? std::chrono::seconds(180) : expiresIn),
      now_(std::move(now)),
      lastCleanup_(Now()) {}

std::shared_ptr<RateLimiterMemoryStore> NewRateLimiterMemoryStoreWithConfig(
    double rate, int64_t burst, RateLimiterMemoryStore::Clock::duration expiresIn) {
  return std::make_shared<RateLimiterMemoryStore>(rate, burst, expiresIn);
}

size_t RateLimiterMemoryStore::Visitors() {
  std::lock_guard g(mu_);
  return visitors_.size();
}

platform::Result<std::pair<bool, RateLimitInfo>> RateLimiterMemoryStore::Allow(
    const std::string& id) {
  std::shared_ptr<Visitor> v;
  Clock::time_point now;
  {
    std::lock_guard g(mu_);
    now = Now();
    auto& slot = visitors_[id];
    if (!slot) {
      slot = std::make_shared<Visitor>();
      slot->tokens = static_cast<double>(burst_);
      slot->last = now;
    }
    v = slot;
    v->lastSeen = now;
    if (now - lastCleanup_ > expiresIn_) {
      Clock::time_point fresh = Now();
      for (auto it = visitors_.begin(); it != visitors_.end();) {
        if (fresh - it->second->lastSeen > expiresIn_) {
          it = visitors_.erase(it);
        } else {
          ++it;
        }
      }
      lastCleanup_ = Now();
    }
  }
  std::lock_guard g(v->mu);
  Clock::time_point t = Now();
  double elapsed = std::chrono::duration<double>(t - v->last).count();
  if (elapsed > 0) {
    v->tokens = std::min(static_cast<double>(burst_), v->tokens + elapsed * rate_);
    v->last = t;
  }
  bool allowed = v->tokens >= 1.0;
  if (allowed) v->tokens -= 1.0;
  double tokens = std::min(static_cast<double>(burst_), v->tokens);
  RateLimitInfo info;
  info.Limit = burst_;
  info.Remaining = static_cast<int64_t>(std::floor(tokens));
  double refill = rate_ > 0 ? (static_cast<double>(burst_) - tokens) / rate_ : 0;
  info.ResetTime = std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       std::chrono::duration<double>(refill));
  return std::make_pair(allowed, info);
}

platform::http::Middleware RateLimiterWithConfig(RateLimiterConfig cfg) {
  if (!cfg.IdentifierExtractor) cfg.IdentifierExtractor = ExtrGlobal;
  if (!cfg.ErrorHandler) {
    cfg.ErrorHandler = [](Exchange&, const platform::Error& err) {
      return platform::http::NewHTTPError(403, "error while extracting identifier", err);
    };
  }
  if (!cfg.DenyHandler) {
    cfg.DenyHandler = [](Exchange&, const std::string&, const platform::Error& err) {
      return platform::http::NewHTTPError(429, "rate limit exceeded", err);
    };
  }
  return [cfg](Handler next) -> Handler {
    return [cfg, next](Exchange& ex) -> Status {
      if (cfg.Skipper && cfg.Skipper(ex)) return next(ex);
      if (cfg.BeforeFunc) cfg.BeforeFunc(ex);
      auto id = cfg.IdentifierExtractor(ex);
      if (!id) return Fail(cfg.ErrorHandler(ex, id.error()));
      auto r = cfg.Store->Allow(*id);
      bool allowed = r && r->first;
      if (r && !cfg.DisableHeaders) {
        auto& h = ex.Res().Header();
        h.set("X-Rate-Limit-Limit", std::to_string(r->second.Limit));
        h.set("X-Rate-Limit-Remaining", std::to_string(r->second.Remaining));
        h.set("X-Rate-Limit-Reset",
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                 r->second.ResetTime.time_since_epoch())
                                 .count()));
      }
      if (allowed) return next(ex);
      return Fail(cfg.DenyHandler(ex, *id, r ? platform::Error() : r.error()));
    };
  };
}

}  // namespace httpratelim
