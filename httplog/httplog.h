// The request log: one structured log entry per HTTP request that passes
// the router (client, session and user, method, path, query names, status,
// bytes each way, latency, user agent), at a level chosen by the caller's
// selector or by the status.
//
// Thread-safety: one middleware serves every request concurrently; the
// service name, server address and port may be replaced while it runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logweave/logger.h"
#include "platform/http/router.h"

namespace httplog {

// Request-context keys read by the log (texts).
inline constexpr std::string_view kSessIDKey = "sessID";
inline constexpr std::string_view kUserKey = "unameForLogs";
inline constexpr std::string_view kNoIEMark = "noIEMark";
inline constexpr std::string_view kNoBotsMark = "noBotsMark";

// Chooses the level of a request's entry: (level, applies). Levels: 1
// trace, 2 debug, 4 warning, 5 error, any other info.
using LogLevelSelectorFunc = std::function<std::pair<int, bool>(platform::http::Exchange&)>;

struct requestLogConfig {
  std::shared_ptr<logweave::Logger> logger;
  LogLevelSelectorFunc levelSelector;
  std::shared_ptr<const std::string> svcName, srvIP;
  std::atomic<int32_t> srvPort{0};
};

using Option = std::function<void(requestLogConfig&)>;
Option WithLogger(std::shared_ptr<logweave::Logger> l);
Option WithLevelSelector(LogLevelSelectorFunc f);
Option WithSrvIP(std::string ip);
Option WithSrvPort(int port);
Option WithSvcName(std::string name);

class RequestLogMiddleware {
 public:
  // The middleware function for the router; the object must outlive it.
  platform::http::Middleware Middleware();
  void SetSvcName(std::string name);
  void SetSrvIP(std::string ip);
  void SetSrvPort(int port);

 private:
  friend platform::Result<std::shared_ptr<RequestLogMiddleware>> New(std::vector<Option> opts);
  void Log(platform::http::Exchange& ex, std::chrono::steady_clock::time_point start,
           std::string_view path, const std::string& query, const platform::Error& err);
  requestLogConfig cfg_;
  std::atomic<std::shared_ptr<const std::string>> svc_, ip_;
};

// "logger is required" without WithLogger.
platform::Result<std::shared_ptr<RequestLogMiddleware>> New(std::vector<Option> opts);

// The query with every value removed: "a=1&b&c=3" gives "a=&b&c=".
std::string RedactQueryValues(std::string_view q);

}  // namespace httplog
