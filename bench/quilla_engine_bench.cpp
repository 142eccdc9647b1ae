// The key-value engine against raw RocksDB opened with the same options, in
// the same run and on the same disk:
//   - synced Put (every write fsynced before it returns), 1 and 8 threads;
//   - Get of small values served from the engine's value cache (cache hit),
//     read through the engine with no cache (cache miss: a store read), and
//     read straight from RocksDB, 1 and 8 threads.
// Each figure is the median of three rounds; the rounds alternate engine and
// RocksDB so drift of the machine hits both alike.
//
// Usage: quilla_engine_bench [--seconds=S] [--dir=PATH]
//   S: seconds per measurement (default 1.5); PATH: where the stores go
//   (default a new folder under the system temp folder, removed at the end).
#include <rocksdb/db.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quilla/engine/engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quilla::engine::TachyonEngine;

constexpr int kPreloadKeys = 10000;
constexpr size_t kValueSize = 100;
double gSeconds = 1.5;

std::string Key(uint64_t i) {
  char b[32];
  std::snprintf(b, sizeof b, "k%010llu", static_cast<unsigned long long>(i));
  return b;
}

// Runs op(thread, n) on `threads` threads for gSeconds; ops per second.
double Rate(int threads, const std::function<bool(int, uint64_t)>& op) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op(t, n)) {
          failed = true;
          break;
        }
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(gSeconds));
  stop = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "an operation failed\n");
    std::exit(1);
  }
  return static_cast<double>(total.load()) / secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::unique_ptr<rocksdb::DB> OpenRaw(const std::string& path) {
  // The options the engine gives the store when no option is set.
  rocksdb::Options o;
  o.create_if_missing = true;
  rocksdb::DB* db = nullptr;
  auto s = rocksdb::DB::Open(o, path, &db);
  if (!s.ok()) {
    std::fprintf(stderr, "rocksdb open: %s\n", s.ToString().c_str());
    std::exit(1);
  }
  return std::unique_ptr<rocksdb::DB>(db);
}

std::shared_ptr<TachyonEngine> OpenEngine(const std::string& path, int docCache) {
  auto e = TachyonEngine::New(path, {quilla::engine::WithDocumentCacheSize(docCache)});
  if (!e) {
    std::fprintf(stderr, "engine open: %s\n", e.error().Message().c_str());
    std::exit(1);
  }
  return *e;
}

uint64_t Next(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) gSeconds = std::atof(argv[i] + 10);
    if (std::strncmp(argv[i], "--dir=", 6) == 0) base = argv[i] + 6;
  }
  bool removeBase = base.empty();
  if (base.empty()) {
    std::string t = (fs::temp_directory_path() / "quilla-engine-bench-XXXXXX").string();
    base = ::mkdtemp(t.data());
  }
  fs::create_directories(base);
  const std::string value(kValueSize, 'v');
  auto ctx = platform::Background();

  // Synced writes.
  auto rawPut = OpenRaw(base + "/raw-put");
  auto engPut = OpenEngine(base + "/engine-put", 20000);
  rocksdb::WriteOptions sync;
  sync.sync = true;
  std::atomic<uint64_t> seq{0};
  struct Row {
    std::string what;
    double ours, peer;
  };
  std::vector<Row> rows;
  for (int threads : {1, 8}) {
    std::vector<double> ours, peer;
    for (int round = 0; round < 3; ++round) {
      peer.push_back(Rate(threads, [&](int, uint64_t) {
        auto k = Key(seq++);
        return rawPut->Put(sync, k, value).ok();
      }));
      ours.push_back(Rate(threads, [&](int, uint64_t) {
        auto k = Key(seq++);
        return engPut->Put(ctx, k, value).has_value();
      }));
    }
    rows.push_back({"synced Put ops/s, " + std::to_string(threads) + " thread(s)", Median(ours),
                    Median(peer)});
  }
  engPut->Close();
  rawPut.reset();

  // Reads of small values: the same keys in three stores, flushed to tables.
  auto rawGet = OpenRaw(base + "/raw-get");
  {
    auto cached = OpenEngine(base + "/engine-get", 20000);
    for (int i = 0; i < kPreloadKeys; ++i) {
      rawGet->Put(sync, Key(i), value);
      cached->Put(ctx, Key(i), value);
    }
    cached->Close();  // flushes
    rocksdb::FlushOptions fo;
    rawGet->Flush(fo);
  }
  std::vector<std::string> keys;
  for (int i = 0; i < kPreloadKeys; ++i) keys.push_back(Key(i));
  auto engHit = OpenEngine(base + "/engine-get", 20000);
  for (int i = 0; i < kPreloadKeys; ++i) (void)engHit->Get(ctx, Key(i));  // warm the cache
  if (engHit->ValueCacheLen() != static_cast<size_t>(kPreloadKeys)) {
    std::fprintf(stderr, "cache not warm: %zu entries\n", engHit->ValueCacheLen());
    return 1;
  }
  for (int threads : {1, 8}) {
    std::vector<double> hit, miss, raw;
    for (int round = 0; round < 3; ++round) {
      raw.push_back(Rate(threads, [&](int t, uint64_t n) {
        static thread_local uint64_t s = 0;
        if (n == 0) s = 88172645463325252ull + t;
        std::string v;
        return rawGet->Get(rocksdb::ReadOptions(), keys[Next(s) % kPreloadKeys], &v).ok();
      }));
      hit.push_back(Rate(threads, [&](int t, uint64_t n) {
        static thread_local uint64_t s = 0;
        if (n == 0) s = 88172645463325252ull + t;
        return engHit->Get(ctx, keys[Next(s) % kPreloadKeys]).has_value();
      }));
    }
    engHit->Close();
    auto engMiss = OpenEngine(base + "/engine-get", 0);
    for (int round = 0; round < 3; ++round) {
      miss.push_back(Rate(threads, [&](int t, uint64_t n) {
        static thread_local uint64_t s = 0;
        if (n == 0) s = 88172645463325252ull + t;
        return engMiss->Get(ctx, keys[Next(s) % kPreloadKeys]).has_value();
      }));
    }
    engMiss->Close();
    engHit = OpenEngine(base + "/engine-get", 20000);
    for (int i = 0; i < kPreloadKeys; ++i) (void)engHit->Get(ctx, Key(i));
    std::string tc = std::to_string(threads) + " thread(s)";
    rows.push_back({"Get ops/s, cache hit vs RocksDB read, " + tc, Median(hit), Median(raw)});
    rows.push_back(
        {"Get ops/s, cache miss (store read) vs RocksDB read, " + tc, Median(miss), Median(raw)});
    rows.push_back({"Get ops/s, cache hit vs cache miss (store read), " + tc + " [ours/ours]",
                    Median(hit), Median(miss)});
  }
  engHit->Close();
  rawGet.reset();

  std::printf("%-72s %14s %14s\n", "measurement", "engine", "anchor");
  for (const auto& r : rows) std::printf("%-72s %14.0f %14.0f\n", r.what.c_str(), r.ours, r.peer);
  std::printf("\n");
  for (const auto& r : rows) {
    std::printf("RATIO %s (higher is better) ours/%s = %.3f\n", r.what.c_str(),
                r.what.find("[ours/ours]") != std::string::npos ? "store-read" : "rocksdb",
                r.ours / r.peer);
  }
  if (removeBase) fs::remove_all(base);
  return 0;
}
