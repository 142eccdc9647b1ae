#include "quillasrv/server/stats.h"

#include <gtest/gtest.h>

namespace quillasrv::server {
namespace {

MachineProbe FakeProbe(double cpu, bool pathFails) {
  MachineProbe p;
  p.Memory = [] {
    return platform::Result<std::pair<uint64_t, uint64_t>>(std::make_pair(1000, 250));
  };
  p.CPU = [cpu] { return platform::Result<std::optional<double>>(cpu); };
  p.Disk = [pathFails](const std::string& path) -> platform::Result<std::pair<uint64_t, uint64_t>> {
    if (path == "/") return std::make_pair(uint64_t{2000}, uint64_t{1000});
    if (pathFails) return platform::Fail(platform::errors::New("no such volume"));
    return std::make_pair(uint64_t{4000}, uint64_t{1000});
  };
  p.NumCPU = [] { return int64_t{8}; };
  return p;
}

TEST(ServerStats, SamplingClampsAndFallsBackToRoot) {
  ServerStats s;
  auto m = s.GetStatsWithSysMetricsAsMap();
  EXPECT_EQ(m["cpu"]["num_cpu"], 0);  // before any collector
  EXPECT_EQ(m["last_metrics_update"], 0);

  ASSERT_TRUE(s.Sample(FakeProbe(137.0, true), "/data"));
  m = s.GetStatsWithSysMetricsAsMap();
  EXPECT_EQ(m["cpu"]["usage_pct"], 100.0);
  EXPECT_EQ(m["memory"]["used_pct"], 25.0);
  EXPECT_EQ(m["memory"]["free_bytes"], 750u);
  EXPECT_EQ(m["disk"]["total_bytes"], 2000u);  // the volume of "/"
  EXPECT_EQ(m["disk"]["used_pct"], 50.0);
  EXPECT_GT(m["last_metrics_update"].get<int64_t>(), 0);

  ASSERT_TRUE(s.Sample(FakeProbe(-3.0, false), "/data"));
  m = s.GetStatsWithSysMetricsAsMap();
  EXPECT_EQ(m["cpu"]["usage_pct"], 0.0);
  EXPECT_EQ(m["disk"]["total_bytes"], 4000u);
}

TEST(ServerStats, CountersAndReset) {
  ServerStats s;
  s.IncDBOps();
  s.IncSetOps();
  s.IncSetDocs(3);
  auto m = s.GetStatsAsMap();
  EXPECT_EQ(m["TotalDBOperations"], 1u);
  EXPECT_EQ(m["SetDocuments"], 3u);
  EXPECT_EQ(m.size(), 8u);
  s.Reset();
  EXPECT_EQ(s.GetStatsAsMap()["SetDocuments"], 0u);
}

TEST(ServerStats, CollectorSamplesAtOnceAndStops) {
  ServerStats s;
  s.StartMetricsCollector(logweave::NewDiscard(), "/", std::chrono::hours(1), FakeProbe(5, false));
  for (int i = 0; i < 200 && s.SysMetrics.LastUpdated.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(s.SysMetrics.LastUpdated.load(), 0);
  EXPECT_EQ(s.SysMetrics.NumCPU.load(), 8);
  s.StopMetricsCollector();  // returns although the period is an hour
}

TEST(ServerStats, SystemProbeReadsThisMachine) {
  MachineProbe p = SystemMachineProbe();
  auto mem = p.Memory();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->first, 0u);
  auto disk = p.Disk("/");
  ASSERT_TRUE(disk);
  EXPECT_GT(disk->first, 0u);
  EXPECT_TRUE(p.CPU());
}

}  // namespace
}  // namespace quillasrv::server
