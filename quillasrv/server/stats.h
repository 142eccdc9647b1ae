// The server's operation counters and the machine figures sampled by the
// metrics task (memory, processor, the volume that holds the databases).
//
// Counting costs one atomic add, no lock and no allocation. The metrics task
// is the only writer of the figures; readers read each value atomically
// (the maps are no consistent snapshot).
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "logweave/logger.h"
#include "platform/errors.h"

namespace quillasrv::server {

// One reading of the machine.
struct MachineSample {
  uint64_t memTotal = 0, memUsed = 0;
  std::optional<double> cpuPct;  // since the previous reading
  uint64_t diskTotal = 0, diskUsed = 0;
};

// Where the figures come from (replaceable in tests).
struct MachineProbe {
  std::function<platform::Result<std::pair<uint64_t, uint64_t>>()> Memory;  // total, used
  // Overall processor usage in percent since the previous call; nullopt
  // when there is no figure yet.
  std::function<platform::Result<std::optional<double>>()> CPU;
  std::function<platform::Result<std::pair<uint64_t, uint64_t>>(const std::string& path)> Disk;
  std::function<int64_t()> NumCPU;
};

// /proc/meminfo, /proc/stat deltas and statvfs.
MachineProbe SystemMachineProbe();

class SystemResourceMetrics {
 public:
  std::atomic<uint64_t> MemoryTotalBytes{0}, MemoryUsedBytes{0}, MemoryFreeBytes{0},
      MemoryUsedPct{0}, CPUUsagePct{0};
  std::atomic<int64_t> NumCPU{0};
  std::atomic<uint64_t> DiskTotalBytes{0}, DiskUsedBytes{0}, DiskFreeBytes{0}, DiskUsedPct{0};
  std::atomic<int64_t> LastUpdated{0};

  // "memory", "cpu", "disk" and "last_updated".
  nlohmann::json GetSystemMetricsAsMap() const;
};

class ServerStats {
 public:
  ServerStats() = default;
  ~ServerStats();
  ServerStats(const ServerStats&) = delete;
  ServerStats& operator=(const ServerStats&) = delete;

  std::atomic<uint64_t> TotalDBOperations{0}, TotalRaftOperations{0}, SetOperations{0},
      GetOperations{0}, DeleteOperations{0}, SetDocuments{0}, GetDocuments{0}, DeleteDocuments{0};
  SystemResourceMetrics SysMetrics;

  void Reset();
  void IncDBOps(uint64_t n = 1) { TotalDBOperations.fetch_add(n, std::memory_order_relaxed); }
  void IncRaftOps(uint64_t n = 1) { TotalRaftOperations.fetch_add(n, std::memory_order_relaxed); }
  void IncSetOps(uint64_t n = 1) { SetOperations.fetch_add(n, std::memory_order_relaxed); }
  void IncGetOps(uint64_t n = 1) { GetOperations.fetch_add(n, std::memory_order_relaxed); }
  void IncDeleteOps(uint64_t n = 1) { DeleteOperations.fetch_add(n, std::memory_order_relaxed); }
  void IncSetDocs(uint64_t n) { SetDocuments.fetch_add(n, std::memory_order_relaxed); }
  void IncGetDocs(uint64_t n) { GetDocuments.fetch_add(n, std::memory_order_relaxed); }
  void IncDeleteDocs(uint64_t n) { DeleteDocuments.fetch_add(n, std::memory_order_relaxed); }

  // The eight counters under their own names.
  nlohmann::json GetStatsAsMap() const;
  // The counters plus "memory", "cpu", "disk" and "last_metrics_update".
  nlohmann::json GetStatsWithSysMetricsAsMap() const;

  // Starts the sampling task (period 0 or less: 5 s). One sampling at once,
  // then one per period until StopMetricsCollector.
  void StartMetricsCollector(std::shared_ptr<logweave::Logger> logger, std::string path,
                             std::chrono::nanoseconds period, MachineProbe probe = {});
  void StopMetricsCollector();

  // One sampling of the figures (what the task does on each tick).
  platform::Status Sample(const MachineProbe& probe, const std::string& path);

 private:
  std::mutex mu_;
  std::jthread task_;
};

}  // namespace quillasrv::server
