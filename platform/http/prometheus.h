// Metrics in the Prometheus text exposition format (version 0.0.4): a
// registry of collectors that each append their families, the process
// collector (CPU time, memory, descriptors, start time from /proc), and the
// request-metrics middleware of the HTTP router.
//
// Thread-safety: registries, collectors and the middleware are safe for
// concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/middleware.h"
#include "platform/http/router.h"

namespace platform::http {

// The content type of the exposition.
inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsRegistry {
 public:
  // A collector appends complete families ("# HELP", "# TYPE", samples).
  using Collector = std::function<void(std::string& out)>;
  void Add(Collector c);
  // Every family of every collector, in the order they were added.
  std::string Render() const;

 private:
  mutable std::mutex mu_;
  std::vector<Collector> collectors_;
};

// The registry of the process, with the process collector in it.
MetricsRegistry& DefaultMetricsRegistry();

// Appends process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds.
void CollectProcessMetrics(std::string& out);

// A metric name made of the allowed characters: others become "_".
std::string MetricName(std::string_view s);
// A label value with the format's escapes.
std::string EscapeLabelValue(std::string_view s);

struct RequestMetricsConfig {
  // Prefix of the families: "<subsystem>_requests_total" and so on
  // (characters other than letters, digits and "_" become "_").
  std::string subsystem;
  Skipper skipper;  // true: the request is not counted
  MetricsRegistry* registry = nullptr;  // nullptr: the process registry
};

// Counts requests by status code, method and route pattern
// ("<subsystem>_requests_total") and measures their duration, request size
// and response size (histograms "<subsystem>_request_duration_seconds",
// "_request_size_bytes", "_response_size_bytes"). Labels take only the
// route pattern and standard methods (others count as "OTHER"), so clients
// cannot grow the series without bound.
Middleware RequestMetrics(RequestMetricsConfig cfg);

}  // namespace platform::http
