// Logger cost per record against spdlog's asynchronous logger, same run,
// same machine, the same 8-field record:
//   - a filtered-out (debug on an info logger) entry with 8 fields;
//   - an 8-field info record, built and queued (caller's cost), ours and
//     spdlog's async logger with a JSON pattern producing the same line;
//   - records per second into a discarding destination, queue drained.
// Ends with RATIO lines (ours/spdlog).
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "logweave/logger.h"

namespace {

using namespace std::chrono_literals;
constexpr int kQueue = 8192;

// Counts and discards.
class CountingWriter : public logweave::Writer {
 public:
  platform::Result<size_t> Write(std::string_view p) override {
    n.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(p.size(), std::memory_order_relaxed);
    return p.size();
  }
  std::atomic<uint64_t> n{0};
  std::atomic<uint64_t> bytes{0};
};

template <class Mutex>
class CountingSink : public spdlog::sinks::base_sink<Mutex> {
 public:
  std::atomic<uint64_t> n{0};
  std::atomic<uint64_t> bytes{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    this->formatter_->format(msg, formatted);  // the full JSON line, like ours
    n.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(formatted.size(), std::memory_order_relaxed);
  }
  void flush_() override {}
};

std::shared_ptr<logweave::Logger> OurLogger(std::shared_ptr<CountingWriter> w) {
  auto l = logweave::New("kx-wrk",
                         {logweave::OptDestination(logweave::DstRawCustom),
                          logweave::OptRawWriter(std::move(w)), logweave::OptBufferSize(kQueue)});
  return *l;
}

struct Spd {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<CountingSink<std::mutex>> sink;
  std::shared_ptr<spdlog::async_logger> log;
};

Spd SpdLogger() {
  Spd s;
  s.pool = std::make_shared<spdlog::details::thread_pool>(kQueue, 1);
  s.sink = std::make_shared<CountingSink<std::mutex>>();
  s.log = std::make_shared<spdlog::async_logger>("kx-wrk", s.sink, s.pool,
                                                 spdlog::async_overflow_policy::block);
  s.log->set_pattern(R"({"time":"%Y-%m-%d %H:%M:%S.%e","level":"%l","service":"%n",%v})",
                     spdlog::pattern_time_type::utc);
  s.log->set_level(spdlog::level::info);
  return s;
}

// The record: {"time":…,"level":"info","service":"kx-wrk","subsystem":"sessions",
// "fn":"Open","username":"alice","clientIP":"203.0.113.7","clientPort":50022,
// "statusCode":226,"bytes":4096,"took":1.5}
inline void Ours(logweave::LogEntry e, int i) {
  e.Svc("sessions")
      .Fn("Open")
      .User("alice")
      .CliIPs("203.0.113.7")
      .CliPort(50022)
      .Status(226)
      .Num("bytes", 4096 + i)
      .Dur("took", std::chrono::microseconds(1500))
      .Write();
}

inline void Theirs(spdlog::async_logger& log, spdlog::level::level_enum lvl, int i) {
  log.log(lvl,
          R"("subsystem":"{}","fn":"{}","username":"{}","clientIP":"{}","clientPort":{},)"
          R"("statusCode":{},"bytes":{},"took":{})",
          "sessions", "Open", "alice", "203.0.113.7", 50022, 226, 4096 + i, 1.5);
}

void BM_Ours_FilteredOut(benchmark::State& st) {
  auto w = std::make_shared<CountingWriter>();
  auto log = OurLogger(w);
  int i = 0;
  for (auto _ : st) Ours(log->Dbg(), i++);
  log->Close();
}

void BM_Spdlog_FilteredOut(benchmark::State& st) {
  auto s = SpdLogger();
  int i = 0;
  for (auto _ : st) Theirs(*s.log, spdlog::level::debug, i++);
}

void BM_Ours_Info8(benchmark::State& st) {
  auto w = std::make_shared<CountingWriter>();
  auto log = OurLogger(w);
  int i = 0;
  for (auto _ : st) Ours(log->Inf(), i++);
  log->Close();
  st.SetItemsProcessed(st.iterations());
}

void BM_Spdlog_Info8(benchmark::State& st) {
  auto s = SpdLogger();
  int i = 0;
  for (auto _ : st) Theirs(*s.log, spdlog::level::info, i++);
  while (s.pool->queue_size() > 0) std::this_thread::yield();
  st.SetItemsProcessed(st.iterations());
}

constexpr int kBatch = 100000;

// Records per second end to end: queue kBatch records and wait until the
// destination has taken them all.
void BM_Ours_Throughput(benchmark::State& st) {
  auto w = std::make_shared<CountingWriter>();
  auto log = OurLogger(w);
  uint64_t target = 0;
  for (auto _ : st) {
    for (int i = 0; i < kBatch; ++i) Ours(log->Inf(), i);
    target += kBatch;
    while (w->n.load(std::memory_order_relaxed) < target) std::this_thread::yield();
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
  st.counters["bytes/record"] = double(w->bytes.load()) / double(w->n.load());
  log->Close();
}

void BM_Spdlog_Throughput(benchmark::State& st) {
  auto s = SpdLogger();
  uint64_t target = 0;
  for (auto _ : st) {
    for (int i = 0; i < kBatch; ++i) Theirs(*s.log, spdlog::level::info, i);
    target += kBatch;
    while (s.sink->n.load(std::memory_order_relaxed) < target) std::this_thread::yield();
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
  st.counters["bytes/record"] = double(s.sink->bytes.load()) / double(s.sink->n.load());
}

BENCHMARK(BM_Ours_FilteredOut);
BENCHMARK(BM_Spdlog_FilteredOut);
BENCHMARK(BM_Ours_Info8)->Threads(1)->Threads(4);
BENCHMARK(BM_Spdlog_Info8)->Threads(1)->Threads(4);
BENCHMARK(BM_Ours_Throughput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spdlog_Throughput)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of every run for the RATIO lines.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      ns[r.benchmark_name()] =
          r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1e6 : 1.0);
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) ips[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns, ips;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char* what, const std::map<std::string, double>& m, const std::string& a,
                   const std::string& b) {
    auto x = m.find(a), y = m.find(b);
    if (x == m.end() || y == m.end() || y->second == 0) return;
    std::printf("RATIO %s ours/spdlog = %.3f\n", what, x->second / y->second);
  };
  ratio("filtered-out entry ns (lower is better)", rep.ns, "BM_Ours_FilteredOut",
        "BM_Spdlog_FilteredOut");
  ratio("8-field info record build+enqueue ns, 1 thread (lower is better)", rep.ns,
        "BM_Ours_Info8/threads:1", "BM_Spdlog_Info8/threads:1");
  ratio("8-field info record build+enqueue ns, 4 threads (lower is better)", rep.ns,
        "BM_Ours_Info8/threads:4", "BM_Spdlog_Info8/threads:4");
  ratio("records/s into a discarding destination (higher is better)", rep.ips, "BM_Ours_Throughput",
        "BM_Spdlog_Throughput");
  return 0;
}
