// The key-value engine against raw RocksDB opened with the same options, in
// the same run and on the same disk:
//   - synced Put (every write fsynced before it returns), 1 and 8 threads;
//   - Get of small values served from the engine's value cache (cache hit),
//     read through the engine with no cache (cache miss: a store read), and
//     read straight from RocksDB, 1 and 8 threads.
// Each measurement runs in several short rounds that alternate engine and
// anchor, so drift of a shared machine (other fsyncs, other builds) hits
// both alike; a figure is the median rate over the rounds and each RATIO the
// median of the per-round ratios.
//
// Usage: quilla_engine_bench [--seconds=S] [--dir=PATH]
//   S: seconds per measurement and side, split over 7 rounds (default 2.1);
//   PATH: where the stores go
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/rate.h"
#include "platform/testing/temp_dir.h"
#include "quilla/engine/engine.h"

namespace {

using kxbench::Median;
using kxbench::Rate;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quilla::engine::TachyonEngine;

constexpr int kPreloadKeys = 10000;
constexpr size_t kValueSize = 100;
double gSeconds = 2.1;
constexpr int kRounds = 7;

std::string Key(uint64_t i) {
  char b[32];
  std::snprintf(b, sizeof b, "k%010llu", static_cast<unsigned long long>(i));
  return b;
}

struct Row {
  std::string what;
  std::string peer;
  double ours, anchor, ratio;
};

using Op = std::function<bool(int, uint64_t)>;

// Alternates ours and anchor for kRounds short rounds.
Row Compare(std::string what, std::string peer, int threads, const Op& ours, const Op& anchor) {
  std::vector<double> a, b, r;
  double slice = gSeconds / kRounds;
  for (int i = 0; i < kRounds; ++i) {
    double x = Rate(threads, slice, ours);
    double y = Rate(threads, slice, anchor);
    a.push_back(x);
    b.push_back(y);
    r.push_back(x / y);
  }
  return {std::move(what), std::move(peer), Median(a), Median(b), Median(r)};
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

// Ends the run when a step of the set-up fails: figures taken after it
// would measure something else.
void Must(const platform::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().Message().c_str());
    std::exit(1);
  }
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
  std::optional<platform::testing::TempDir> own;  // removed when main ends
  if (base.empty()) {
    own.emplace("quilla-engine-bench");
    base = own->path();
  }
  fs::create_directories(base);
  const std::string value(kValueSize, 'v');
  auto ctx = platform::Background();
  std::vector<Row> rows;

  // Synced writes of new keys.
  {
    auto raw = OpenRaw(base + "/raw-put");
    auto eng = OpenEngine(base + "/engine-put", 20000);
    rocksdb::WriteOptions sync;
    sync.sync = true;
    std::atomic<uint64_t> seq{0};
    for (int threads : {1, 8}) {
      rows.push_back(Compare(
          "synced Put ops/s, " + std::to_string(threads) + " thread(s)", "rocksdb", threads,
          [&](int, uint64_t) { return eng->Put(ctx, Key(seq++), value).has_value(); },
          [&](int, uint64_t) { return raw->Put(sync, Key(seq++), value).ok(); }));
    }
    Must(eng->Close(), "engine close");
  }

  // Reads of small values: the same keys in three stores, flushed to tables.
  std::vector<std::string> keys;
  for (int i = 0; i < kPreloadKeys; ++i) keys.push_back(Key(i));
  auto raw = OpenRaw(base + "/raw-get");
  for (const char* name : {"/engine-hit", "/engine-miss"}) {
    auto e = OpenEngine(base + name, 20000);
    for (const auto& k : keys) Must(e->Put(ctx, k, value), "preload put");
    Must(e->Close(), "engine close");  // flushes
  }
  {
    rocksdb::WriteOptions sync;
    sync.sync = true;
    for (const auto& k : keys) raw->Put(sync, k, value);
    raw->Flush(rocksdb::FlushOptions());
  }
  auto hit = OpenEngine(base + "/engine-hit", 20000);
  auto miss = OpenEngine(base + "/engine-miss", 0);
  for (const auto& k : keys) (void)hit->Get(ctx, k);  // warms the cache; checked just below
  if (hit->ValueCacheLen() != keys.size()) {
    std::fprintf(stderr, "cache not warm: %zu entries\n", hit->ValueCacheLen());
    return 1;
  }
  auto pick = [&](int t, uint64_t n) -> const std::string& {
    static thread_local uint64_t s = 0;
    if (n == 0) s = 88172645463325252ull + static_cast<uint64_t>(t) * 7919;
    return keys[Next(s) % keys.size()];
  };
  Op hitOp = [&](int t, uint64_t n) { return hit->Get(ctx, pick(t, n)).has_value(); };
  Op missOp = [&](int t, uint64_t n) { return miss->Get(ctx, pick(t, n)).has_value(); };
  Op rawOp = [&](int t, uint64_t n) {
    std::string v;
    return raw->Get(rocksdb::ReadOptions(), pick(t, n), &v).ok();
  };
  for (int threads : {1, 8}) {
    std::string tc = std::to_string(threads) + " thread(s)";
    rows.push_back(Compare("Get ops/s, engine cache hit vs RocksDB read, " + tc, "rocksdb", threads,
                           hitOp, rawOp));
    rows.push_back(Compare("Get ops/s, engine cache miss (store read) vs RocksDB read, " + tc,
                           "rocksdb", threads, missOp, rawOp));
    rows.push_back(Compare("Get ops/s, engine cache hit vs engine store read, " + tc,
                           "engine-store-read", threads, hitOp, missOp));
  }
  Must(hit->Close(), "engine close");
  Must(miss->Close(), "engine close");
  raw.reset();

  std::printf("%-66s %12s %12s\n", "measurement (median over rounds)", "ours", "anchor");
  for (const auto& r : rows) std::printf("%-66s %12.0f %12.0f\n", r.what.c_str(), r.ours, r.anchor);
  std::printf("\n");
  for (const auto& r : rows) {
    std::printf("RATIO %s (higher is better) ours/%s = %.3f\n", r.what.c_str(), r.peer.c_str(),
                r.ratio);
  }
  return 0;
}
