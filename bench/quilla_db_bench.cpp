// The database core against raw RocksDB opened with the store's default
// options, in the same run and on the same disk:
//   - synced single-document upserts through a collection (each one its own
//     transaction: snapshot, stripe lock, previous-version read, envelope,
//     synced batch commit), 16 threads on distinct ids, against synced raw
//     Puts of values of the same size, 16 threads on distinct keys;
//   - get-by-id of small documents (engine value cache hot, envelope decoded)
//     against raw RocksDB Gets of the same keys, 1 and 16 threads.
// Each measurement runs in several short rounds alternating ours and the
// anchor, so drift of a shared machine hits both alike; a figure is the
// median rate over the rounds and each RATIO the median per-round ratio.
//
// The database logs every successful read and write at the information
// level; the run uses a discarding logger at the warning level (a server
// that records warnings and errors), so the figures are the core's own.
// --log-info makes those lines be built and queued as at the information
// level.
//
// Usage: quilla_db_bench [--seconds=S] [--dir=PATH] [--log-info]
//   S: seconds per measurement and side, split over 7 rounds (default 2.1);
//   PATH: where the stores go (default a new folder under the system temp
//   folder, removed at the end).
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
#include "logweave/logger.h"
#include "platform/testing/temp_dir.h"
#include "quilla/db/collection.h"
#include "quilla/db/database.h"

namespace {

using kxbench::Median;
using kxbench::Rate;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPreloadDocs = 10000;
constexpr int kRounds = 7;
double gSeconds = 2.1;
logweave::Severity gLogSeverity = logweave::SeverityWarning;

using Op = std::function<bool(int, uint64_t)>;

struct Row {
  std::string what, peer;
  double ours, anchor, ratio;
};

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

quilla::db::DatabaseImplPtr OpenDB(const std::string& root, const std::string& name) {
  auto logger = logweave::New("bench", {logweave::OptDestination(logweave::DstDiscard),
                                        logweave::OptSeverity(gLogSeverity)});
  if (!logger) {
    std::fprintf(stderr, "logger: %s\n", logger.error().Message().c_str());
    std::exit(1);
  }
  auto d = quilla::db::OpenOrCreate(root, name, quilla::db::WithLogger(*logger),
                                    quilla::db::WithCompactionInterval(quilla::Duration::zero()));
  if (!d) {
    std::fprintf(stderr, "database open: %s\n", d.error().Message().c_str());
    std::exit(1);
  }
  return *d;
}

std::string ID(int t, uint64_t n) {
  char b[48];
  std::snprintf(b, sizeof b, "t%02d-%012llu", t, static_cast<unsigned long long>(n));
  return b;
}

std::string Body(const std::string& id) {
  return R"({"_id":")" + id + R"(","name":"some user","email":"user@example.com","n":12345})";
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
    if (std::strcmp(argv[i], "--log-info") == 0) gLogSeverity = logweave::SeverityInfo;
  }
  std::optional<platform::testing::TempDir> own;  // removed when main ends
  if (base.empty()) {
    own.emplace("quilla-db-bench");
    base = own->path();
  }
  fs::create_directories(base);
  auto ctx = platform::Background();
  std::vector<Row> rows;

  // Synced single-document upserts, 16 threads on distinct ids.
  {
    auto db = OpenDB(base, "upserts");
    auto users = *db->Collection("users");
    auto raw = OpenRaw(base + "/raw-put");
    rocksdb::WriteOptions sync;
    sync.sync = true;
    // A stored envelope is about as long as the body plus its metadata.
    const std::string rawValue(Body(ID(0, 0)).size() + 40, 'v');
    std::vector<uint64_t> ourSeq(16, 0), rawSeq(16, 0);
    rows.push_back(Compare(
        "synced single-document upserts/s, 16 threads, distinct ids (higher is better)",
        "rocksdb_synced_put", 16,
        [&](int t, uint64_t) {
          return users->UpsertJSON(ctx, Body(ID(t, ourSeq[t]++))).has_value();
        },
        [&](int t, uint64_t) {
          return raw->Put(sync, "d\x1fusers\x1f" + ID(t, rawSeq[t]++), rawValue).ok();
        }));
    (void)db->Close(ctx);  // the phase is measured; its folder is not reused
  }

  // Get by id, cache hot.
  {
    auto db = OpenDB(base, "reads");
    auto users = *db->Collection("users");
    auto raw = OpenRaw(base + "/raw-get");
    rocksdb::WriteOptions sync;
    std::vector<std::string> ids;
    for (int i = 0; i < kPreloadDocs; ++i) {
      ids.push_back(ID(99, i));
      std::string body = Body(ids.back());
      if (!users->UpsertJSON(ctx, body)) return 1;
      raw->Put(sync, "d\x1fusers\x1f" + ids.back(), body);
    }
    raw->Flush(rocksdb::FlushOptions());
    for (const auto& id : ids)
      (void)users->Get(ctx, id, nullptr);  // warms the cache; misses show in the figures
    auto pick = [&](int t, uint64_t n) -> const std::string& {
      static thread_local uint64_t s = 0;
      if (n == 0) s = 88172645463325252ull + static_cast<uint64_t>(t) * 7919;
      return ids[Next(s) % ids.size()];
    };
    Op ours = [&](int t, uint64_t n) { return users->Get(ctx, pick(t, n), nullptr).has_value(); };
    Op anchor = [&](int t, uint64_t n) {
      std::string v;
      return raw->Get(rocksdb::ReadOptions(), "d\x1fusers\x1f" + pick(t, n), &v).ok();
    };
    for (int threads : {1, 16}) {
      rows.push_back(Compare(
          "get-by-id/s, cache hot, " + std::to_string(threads) + " thread(s) (higher is better)",
          "rocksdb_get", threads, ours, anchor));
    }
    (void)db->Close(ctx);  // the phase is measured; its folder is not reused
  }

  std::printf("%-86s %14s %14s\n", "measurement", "ours/s", "anchor/s");
  for (const auto& r : rows) std::printf("%-86s %14.0f %14.0f\n", r.what.c_str(), r.ours, r.anchor);
  for (const auto& r : rows) {
    std::printf("RATIO %s ours/%s = %.3f\n", r.what.c_str(), r.peer.c_str(), r.ratio);
  }
  return 0;
}
