#include "platform/http/prometheus.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>

#include "platform/fileio.h"
#include "platform/http/http_error.h"
#include "platform/json.h"

namespace platform::http {
namespace {

std::string Num(double v) { return FormatJsonNumber(v); }

constexpr std::array<double, 11> kDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,    2.5,   5,    10};
constexpr std::array<double, 8> kSizeBuckets = {1024.0 * 0.125, 1024.0, 8192.0, 65536.0,
                                                524288.0,       4194304.0, 33554432.0,
                                                268435456.0};

template <size_t N>
struct Hist {
  std::array<std::atomic<uint64_t>, N> buckets{};
  std::atomic<uint64_t> count{0};
  std::atomic<double> sum{0};
  void Observe(const std::array<double, N>& bounds, double v) {
    for (size_t i = 0; i < N; ++i) {
      if (v <= bounds[i]) buckets[i].fetch_add(1, std::memory_order_relaxed);
    }
    count.fetch_add(1, std::memory_order_relaxed);
    double old = sum.load(std::memory_order_relaxed);
    while (!sum.compare_exchange_weak(old, old + v, std::memory_order_relaxed)) {
    }
  }
};

struct Series {
  std::atomic<uint64_t> requests{0};
  Hist<kDurationBuckets.size()> duration;
  Hist<kSizeBuckets.size()> reqSize;
  Hist<kSizeBuckets.size()> resSize;
};

template <size_t N>
void RenderHist(std::string& out, const std::string& name, const std::string& labels,
                const Hist<N>& h, const std::array<double, N>& bounds) {
  for (size_t i = 0; i < N; ++i) {
    out += name + "_bucket{" + labels + ",le=\"" + Num(bounds[i]) + "\"} " +
           std::to_string(h.buckets[i].load()) + "\n";
  }
  out += name + "_bucket{" + labels + ",le=\"+Inf\"} " + std::to_string(h.count.load()) + "\n";
  out += name + "_sum{" + labels + "} " + Num(h.sum.load()) + "\n";
  out += name + "_count{" + labels + "} " + std::to_string(h.count.load()) + "\n";
}

std::string_view NormalMethod(std::string_view m) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",
                                                "DELETE",  "PATCH",   "OPTIONS", "TRACE",
                                                "CONNECT"};
  for (auto k : kKnown) {
    if (k == m) return k;
  }
  return "OTHER";
}

// The request metrics of one middleware.
class RequestSeries {
 public:
  explicit RequestSeries(std::string prefix) : prefix_(std::move(prefix)) {}

  Series& Get(int code, std::string_view method, const std::string& url) {
    std::string key = std::to_string(code);
    key += '\x1f';
    key += method;
    key += '\x1f';
    key += url;
    {
      std::shared_lock lk(mu_);
      auto it = series_.find(key);
      if (it != series_.end()) return *it->second;
    }
    std::unique_lock lk(mu_);
    auto& s = series_[key];
    if (!s) s = std::make_unique<Series>();
    return *s;
  }

  void Render(std::string& out) const {
    std::shared_lock lk(mu_);
    auto labels = [](const std::string& key) {
      size_t a = key.find('\x1f'), b = key.find('\x1f', a + 1);
      return "code=\"" + key.substr(0, a) + "\",method=\"" + key.substr(a + 1, b - a - 1) +
             "\",url=\"" + EscapeLabelValue(key.substr(b + 1)) + "\"";
    };
    out += "# HELP " + prefix_ + "_requests_total How many HTTP requests processed, partitioned by status code and HTTP method.\n";
    out += "# TYPE " + prefix_ + "_requests_total counter\n";
    for (const auto& [k, s] : series_) {
      out += prefix_ + "_requests_total{" + labels(k) + "} " +
             std::to_string(s->requests.load()) + "\n";
    }
    out += "# HELP " + prefix_ + "_request_duration_seconds The HTTP request latencies in seconds.\n";
    out += "# TYPE " + prefix_ + "_request_duration_seconds histogram\n";
    for (const auto& [k, s] : series_) {
      RenderHist(out, prefix_ + "_request_duration_seconds", labels(k), s->duration,
                 kDurationBuckets);
    }
    out += "# HELP " + prefix_ + "_request_size_bytes The HTTP request sizes in bytes.\n";
    out += "# TYPE " + prefix_ + "_request_size_bytes histogram\n";
    for (const auto& [k, s] : series_) {
      RenderHist(out, prefix_ + "_request_size_bytes", labels(k), s->reqSize, kSizeBuckets);
    }
    out += "# HELP " + prefix_ + "_response_size_bytes The HTTP response sizes in bytes.\n";
    out += "# TYPE " + prefix_ + "_response_size_bytes histogram\n";
    for (const auto& [k, s] : series_) {
      RenderHist(out, prefix_ + "_response_size_bytes", labels(k), s->resSize, kSizeBuckets);
    }
  }

 private:
  std::string prefix_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Series>> series_;
};

int64_t RequestSize(Request& r) {
  int64_t n = static_cast<int64_t>(r.Method().size() + r.Target().size());
  for (const auto& f : r.Headers()) {
    n += static_cast<int64_t>(f.name_string().size() + f.value().size());
  }
  if (auto cl = r.ContentLength()) n += static_cast<int64_t>(*cl);
  return n;
}

}  // namespace

void MetricsRegistry::Add(Collector c) {
  std::lock_guard g(mu_);
  collectors_.push_back(std::move(c));
}

std::string MetricsRegistry::Render() const {
  std::vector<Collector> cs;
  {
    std::lock_guard g(mu_);
    cs = collectors_;
  }
  std::string out;
  for (const auto& c : cs) c(out);
  return out;
}

MetricsRegistry& DefaultMetricsRegistry() {
  static MetricsRegistry* r = [] {
    auto* reg = new MetricsRegistry();
    reg->Add(CollectProcessMetrics);
    return reg;
  }();
  return *r;
}

std::string MetricName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  return out;
}

std::string EscapeLabelValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void CollectProcessMetrics(std::string& out) {
  long ticks = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
  auto stat = ReadFile("/proc/self/stat");
  if (stat && ticks > 0) {
    // Fields after the command name, which is in parentheses.
    size_t close = stat->rfind(')');
    std::vector<std::string> f;
    if (close != std::string::npos) {
      std::string rest = stat->substr(close + 2);
      size_t pos = 0;
      while (pos < rest.size()) {
        size_t sp = rest.find(' ', pos);
        f.push_back(rest.substr(pos, sp - pos));
        if (sp == std::string::npos) break;
        pos = sp + 1;
      }
    }
    // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23,
    // rss 24.
    if (f.size() > 22) {
      double utime = std::stod(f[11]), stime = std::stod(f[12]);
      double start = std::stod(f[19]) / static_cast<double>(ticks);
      double vsize = std::stod(f[20]);
      double rss = std::stod(f[21]) * static_cast<double>(page);
      double boot = 0;
      if (auto s = ReadFile("/proc/stat")) {
        size_t b = s->find("btime ");
        if (b != std::string::npos) boot = std::stod(s->substr(b + 6));
      }
      out += "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n";
      out += "# TYPE process_cpu_seconds_total counter\n";
      out += "process_cpu_seconds_total " + Num((utime + stime) / static_cast<double>(ticks)) + "\n";
      out += "# HELP process_resident_memory_bytes Resident memory size in bytes.\n";
      out += "# TYPE process_resident_memory_bytes gauge\n";
      out += "process_resident_memory_bytes " + Num(rss) + "\n";
      out += "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n";
      out += "# TYPE process_virtual_memory_bytes gauge\n";
      out += "process_virtual_memory_bytes " + Num(vsize) + "\n";
      out += "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n";
      out += "# TYPE process_start_time_seconds gauge\n";
      out += "process_start_time_seconds " + Num(boot + start) + "\n";
    }
  }
  int fds = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  out += "# HELP process_open_fds Number of open file descriptors.\n";
  out += "# TYPE process_open_fds gauge\n";
  out += "process_open_fds " + std::to_string(fds) + "\n";
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    out += "# HELP process_max_fds Maximum number of open file descriptors.\n";
    out += "# TYPE process_max_fds gauge\n";
    out += "process_max_fds " + Num(static_cast<double>(rl.rlim_cur)) + "\n";
  }
}

Middleware RequestMetrics(RequestMetricsConfig cfg) {
  auto series = std::make_shared<RequestSeries>(MetricName(cfg.subsystem));
  MetricsRegistry* reg = cfg.registry ? cfg.registry : &DefaultMetricsRegistry();
  reg->Add([series](std::string& out) { series->Render(out); });
  Skipper skip = cfg.skipper;
  return [series, skip](Handler next) -> Handler {
    return [next, series, skip](Exchange& ex) -> Status {
      if (skip && skip(ex)) return next(ex);
      auto start = std::chrono::steady_clock::now();
      Status st = next(ex);
      int code = ex.Res().StatusCode();
      if (!st) code = StatusOf(st.error());
      double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      Series& s = series->Get(code, NormalMethod(ex.Req().Method()), ex.RoutePath());
      s.requests.fetch_add(1, std::memory_order_relaxed);
      s.duration.Observe(kDurationBuckets, secs);
      s.reqSize.Observe(kSizeBuckets, static_cast<double>(RequestSize(ex.Req())));
      s.resSize.Observe(kSizeBuckets, static_cast<double>(ex.Res().Size()));
      return st;
    };
  };
}

}  // namespace platform::http
