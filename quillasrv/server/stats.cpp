#include "quillasrv/server/stats.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/background.h"
#include "platform/format.h"

namespace quillasrv::server {
namespace {

platform::Result<std::pair<uint64_t, uint64_t>> ReadMemInfo() {
  std::ifstream in("/proc/meminfo");
  if (!in) return platform::Fail(platform::errors::New("cannot read /proc/meminfo"));
  uint64_t total = 0, available = 0;
  bool haveTotal = false, haveAvail = false;
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    std::getline(in, unit);
    if (key == "MemTotal:") total = kb * 1024, haveTotal = true;
    if (key == "MemAvailable:") available = kb * 1024, haveAvail = true;
  }
  if (!haveTotal || !haveAvail) {
    return platform::Fail(platform::errors::New("incomplete /proc/meminfo"));
  }
  return std::make_pair(total, total > available ? total - available : 0);
}

struct CpuTimes {
  uint64_t busy = 0, total = 0;
};

platform::Result<CpuTimes> ReadCpuTimes() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  if (!(in >> cpu) || cpu != "cpu")
    return platform::Fail(platform::errors::New("cannot read /proc/stat"));
  uint64_t v[10] = {};
  CpuTimes t;
  for (int i = 0; i < 10 && in >> v[i]; ++i) {
  }
  // user nice system idle iowait irq softirq steal (guest times are part of
  // user and nice already).
  uint64_t idle = v[3] + v[4];
  for (int i = 0; i < 8; ++i) t.total += v[i];
  t.busy = t.total - idle;
  return t;
}

platform::Result<std::pair<uint64_t, uint64_t>> ReadDisk(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) {
    return platform::Fail(
        platform::errors::New(platform::Sprintf("statvfs %s: %s", path, std::strerror(errno))));
  }
  uint64_t total = uint64_t(s.f_blocks) * s.f_frsize;
  uint64_t free = uint64_t(s.f_bfree) * s.f_frsize;
  return std::make_pair(total, total - free);
}

uint64_t Pct100(uint64_t used, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<uint64_t>(static_cast<double>(used) / static_cast<double>(total) * 100.0 *
                               100.0);
}

nlohmann::json MetricsMaps(const SystemResourceMetrics& m) {
  auto mb = [](uint64_t b) { return static_cast<double>(b) / 1048576.0; };
  auto gb = [](uint64_t b) { return static_cast<double>(b) / 1073741824.0; };
  uint64_t mt = m.MemoryTotalBytes.load(), mu = m.MemoryUsedBytes.load(),
           mf = m.MemoryFreeBytes.load();
  uint64_t dt = m.DiskTotalBytes.load(), du = m.DiskUsedBytes.load(), df = m.DiskFreeBytes.load();
  nlohmann::json j;
  j["memory"] = {{"total_bytes", mt},  {"used_bytes", mu},
                 {"free_bytes", mf},   {"used_pct", m.MemoryUsedPct.load() / 100.0},
                 {"total_mb", mb(mt)}, {"used_mb", mb(mu)},
                 {"free_mb", mb(mf)}};
  j["cpu"] = {{"usage_pct", m.CPUUsagePct.load() / 100.0}, {"num_cpu", m.NumCPU.load()}};
  j["disk"] = {{"total_bytes", dt},  {"used_bytes", du},
               {"free_bytes", df},   {"used_pct", m.DiskUsedPct.load() / 100.0},
               {"total_gb", gb(dt)}, {"used_gb", gb(du)},
               {"free_gb", gb(df)}};
  return j;
}

}  // namespace

MachineProbe SystemMachineProbe() {
  auto prev = std::make_shared<std::pair<std::mutex, std::optional<CpuTimes>>>();
  if (auto t = ReadCpuTimes()) prev->second = *t;
  MachineProbe p;
  p.Memory = ReadMemInfo;
  p.CPU = [prev]() -> platform::Result<std::optional<double>> {
    auto now = ReadCpuTimes();
    if (!now) return platform::Fail(now.error());
    std::lock_guard l(prev->first);
    std::optional<double> pct;
    if (prev->second && now->total > prev->second->total) {
      pct = 100.0 * static_cast<double>(now->busy - prev->second->busy) /
            static_cast<double>(now->total - prev->second->total);
    }
    prev->second = *now;
    return pct;
  };
  p.Disk = ReadDisk;
  p.NumCPU = [] { return static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency())); };
  return p;
}

nlohmann::json SystemResourceMetrics::GetSystemMetricsAsMap() const {
  nlohmann::json j = MetricsMaps(*this);
  j["last_updated"] = LastUpdated.load();
  return j;
}

ServerStats::~ServerStats() { StopMetricsCollector(); }

void ServerStats::Reset() {
  for (auto* c : {&TotalDBOperations, &TotalRaftOperations, &SetOperations, &GetOperations,
                  &DeleteOperations, &SetDocuments, &GetDocuments, &DeleteDocuments}) {
    c->store(0);
  }
}

nlohmann::json ServerStats::GetStatsAsMap() const {
  return {{"TotalDBOperations", TotalDBOperations.load()},
          {"TotalRaftOperations", TotalRaftOperations.load()},
          {"SetOperations", SetOperations.load()},
          {"GetOperations", GetOperations.load()},
          {"DeleteOperations", DeleteOperations.load()},
          {"SetDocuments", SetDocuments.load()},
          {"GetDocuments", GetDocuments.load()},
          {"DeleteDocuments", DeleteDocuments.load()}};
}

nlohmann::json ServerStats::GetStatsWithSysMetricsAsMap() const {
  nlohmann::json j = GetStatsAsMap();
  j.update(MetricsMaps(SysMetrics));
  j["last_metrics_update"] = SysMetrics.LastUpdated.load();
  return j;
}

platform::Status ServerStats::Sample(const MachineProbe& probe, const std::string& path) {
  SystemResourceMetrics& m = SysMetrics;
  m.LastUpdated.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  auto mem = probe.Memory();
  if (!mem) return platform::Fail(mem.error());
  auto [mt, mu] = *mem;
  m.MemoryTotalBytes.store(mt);
  m.MemoryUsedBytes.store(mu);
  m.MemoryFreeBytes.store(mt - std::min(mu, mt));
  m.MemoryUsedPct.store(Pct100(mu, mt));

  auto cpu = probe.CPU();
  if (!cpu || !*cpu) {
    m.NumCPU.store(probe.NumCPU());
    if (!cpu) return platform::Fail(cpu.error());
  } else {
    double pct = std::clamp(**cpu, 0.0, 100.0);
    m.CPUUsagePct.store(static_cast<uint64_t>(pct * 100.0));
  }

  auto disk = probe.Disk(path);
  if (!disk) disk = probe.Disk("/");
  if (!disk) return platform::Fail(disk.error());
  auto [dt, du] = *disk;
  m.DiskTotalBytes.store(dt);
  m.DiskUsedBytes.store(du);
  m.DiskFreeBytes.store(dt - std::min(du, dt));
  m.DiskUsedPct.store(Pct100(du, dt));
  return platform::Ok();
}

void ServerStats::StartMetricsCollector(std::shared_ptr<logweave::Logger> logger, std::string path,
                                        std::chrono::nanoseconds period, MachineProbe probe) {
  std::lock_guard l(mu_);
  if (task_.joinable()) return;
  if (period.count() <= 0) period = std::chrono::seconds(5);
  if (!probe.Memory) probe = SystemMachineProbe();
  SysMetrics.NumCPU.store(probe.NumCPU());
  // The task uses this object, which stops and joins it (StopMetricsCollector,
  // or the jthread member when the object goes).
  task_ = std::jthread([this, logger, path, period, probe](std::stop_token stop) {
    auto sample = [&](const char* what) {
      platform::RunGuarded("quillasrv metrics collector", [&] {
        if (auto st = Sample(probe, path); !st) {
          logger->Wrn()
              .Svc("quilla-srv")
              .Fn("StartMetricsCollector")
              .Comment(what, st.error())
              .Write();
        }
      });
    };
    sample("Failed to collect initial system metrics: %v");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!cv.wait_for(lk, stop, period, [&] { return stop.stop_requested(); })) {
      sample("Failed to collect system metrics: %v");
    }
  });
  logger->Inf()
      .Svc("quilla-srv")
      .Fn("StartMetricsCollector")
      .Comment("System metrics collector started with period %v", period)
      .Write();
}

void ServerStats::StopMetricsCollector() {
  std::jthread t;
  {
    std::lock_guard l(mu_);
    t = std::move(task_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

}  // namespace quillasrv::server
