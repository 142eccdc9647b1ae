// The collection layer: a 10,000-document batch commit, atomic Add on one
// hot document, and scroller pages.
//
// Batch: one collection batch stages 10,000 new documents (each write checks
// the id against the batch's view and takes its stripe lock) and commits;
// the time from the first write to the end of the commit. Anchor: the same
// 10,000 envelopes put into one synced RocksDB WriteBatch.
//
// Atomic Add: Add 1 to a field of one document through Do (locks, read,
// path edit on the raw body, write with a fresh time stamp, synced commit),
// on 1 and 4 threads. Anchor: the naive read-modify-write on raw RocksDB
// under one mutex (Get, full JSON parse, increment, dump, synced Put).
//
// Scroller: NextN(1000) pages over 100,000 documents, each page a fresh
// bounded walk decoding every envelope. Anchor: a fresh RocksDB iterator per
// page that seeks past the last key and copies 1000 keys and values.
//
// Rounds alternate ours and the anchor; figures are medians.
//
// Usage: quilla_coll_bench [--rounds=N] [--seconds=S] [--dir=PATH]
//   N: rounds (default 5); S: seconds per Add measurement and side (default
//   2); PATH: where the stores go (default a new temp folder, removed after).
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/rate.h"
#include "logweave/logger.h"
#include "platform/testing/temp_dir.h"
#include "quilla/db/collection.h"
#include "quilla/db/database.h"
#include "quilla/db/keys.h"

namespace {

using kxbench::Median;

// The shared rate runner for operations that ignore their thread and count.
double Rate(int threads, double seconds, const std::function<bool()>& op) {
  return kxbench::Rate(threads, seconds, [&](int, uint64_t) { return op(); });
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quilla::Any;
namespace qdb = quilla::db;

int gRounds = 5;
double gSeconds = 2;
constexpr int kBatchDocs = 10000;
constexpr int kScrollDocs = 100000;
constexpr int kPage = 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

std::string Body(int n) {
  return R"({"_id":"d)" + std::to_string(n) + R"(","name":"user)" + std::to_string(n) +
         R"(","age":)" + std::to_string(n % 90) +
         R"(,"note":"some text that every document carries along"})";
}

std::unique_ptr<rocksdb::DB> OpenRaw(const std::string& path) {
  rocksdb::Options o;
  o.create_if_missing = true;
  rocksdb::DB* db = nullptr;
  auto s = rocksdb::DB::Open(o, path, &db);
  if (!s.ok()) Die("rocksdb open: " + s.ToString());
  return std::unique_ptr<rocksdb::DB>(db);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) gRounds = std::max(1, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) gSeconds = std::atof(argv[i] + 10);
    if (std::strncmp(argv[i], "--dir=", 6) == 0) base = argv[i] + 6;
  }
  std::optional<platform::testing::TempDir> own;  // removed when main ends
  if (base.empty()) {
    own.emplace("quilla-coll-bench");
    base = own->path();
  }
  auto opened = qdb::OpenOrCreate(base, "bench", qdb::WithLogger(logweave::NewDiscard()),
                                  qdb::WithCompactionInterval(quilla::Duration::zero()),
                                  qdb::WithResultSetHardLimit(100000));
  if (!opened) Die(opened.error().Message());
  qdb::DatabaseImplPtr db = *opened;
  auto raw = OpenRaw(base + "/raw");
  rocksdb::WriteOptions synced;
  synced.sync = true;
  auto ctx = platform::Background();

  // --- batch commit of 10,000 documents ---
  std::vector<std::string> bodies;
  for (int n = 0; n < kBatchDocs; ++n) bodies.push_back(Body(n));
  std::vector<double> batchOurs, batchRaw, batchRatio;
  for (int r = 0; r < gRounds; ++r) {
    auto coll = db->Collection("batch" + std::to_string(r));
    if (!coll) Die(coll.error().Message());
    auto t0 = Clock::now();
    auto b = (*coll)->Batch(nullptr, 0);
    if (!b) Die(b.error().Message());
    for (const auto& body : bodies) {
      if (auto id = (*b)->InsertJSON(body); !id) Die(id.error().Message());
    }
    if (auto st = (*b)->Commit(); !st) Die(st.error().Message());
    double x = Seconds(t0);

    auto t1 = Clock::now();
    rocksdb::WriteBatch wb;
    std::string prefix = "r" + std::to_string(r);
    for (int n = 0; n < kBatchDocs; ++n) {
      wb.Put(qdb::makeDocIdForEngine(prefix, "d" + std::to_string(n)),
             R"({"meta":{"ts":1},"doc":)" + bodies[n] + "}");
    }
    if (!raw->Write(synced, &wb).ok()) Die("raw batch write");
    double y = Seconds(t1);
    batchOurs.push_back(x);
    batchRaw.push_back(y);
    batchRatio.push_back(x / y);
  }
  std::printf("batch commit of %d documents: ours %.1f ms, rocksdb writebatch %.1f ms\n",
              kBatchDocs, Median(batchOurs) * 1e3, Median(batchRaw) * 1e3);

  // --- hot-document atomic Add ---
  auto hot = db->Collection("hot");
  if (!hot) Die(hot.error().Message());
  if (auto id = (*hot)->UpsertJSON(nullptr, R"({"_id":"h","n":0,"name":"hot"})"); !id) {
    Die(id.error().Message());
  }
  std::string rawKey = qdb::makeDocIdForEngine("hot", "h");
  if (!raw->Put(synced, rawKey, R"({"meta":{"ts":1},"doc":{"_id":"h","n":0,"name":"hot"}})").ok())
    Die("raw put");
  auto ours = [&] {
    return static_cast<bool>(db->Atomic()->Add("hot", "h", "n", 1).Do(ctx, true));
  };
  std::mutex rawMu;
  auto naive = [&] {
    std::lock_guard g(rawMu);
    std::string v;
    if (!raw->Get(rocksdb::ReadOptions(), rawKey, &v).ok()) return false;
    Any env = Any::parse(v);
    env["doc"]["n"] = env["doc"]["n"].get<int64_t>() + 1;
    env["meta"]["ts"] = env["meta"]["ts"].get<int64_t>() + 1;
    return raw->Put(synced, rawKey, env.dump()).ok();
  };
  struct AddRow {
    int threads;
    double ours, anchor, ratio;
  };
  std::vector<AddRow> adds;
  for (int threads : {1, 4}) {
    std::vector<double> a, b, r;
    for (int round = 0; round < gRounds; ++round) {
      double x = Rate(threads, gSeconds / gRounds, ours);
      double y = Rate(threads, gSeconds / gRounds, naive);
      a.push_back(x);
      b.push_back(y);
      r.push_back(x / y);
    }
    adds.push_back({threads, Median(a), Median(b), Median(r)});
    std::printf("hot-document Add, %d thread(s): ours %.0f ops/s, naive rocksdb %.0f ops/s\n",
                threads, Median(a), Median(b));
  }

  // --- scroller pages ---
  auto big = db->Collection("scroll");
  if (!big) Die(big.error().Message());
  {
    rocksdb::WriteBatch wb;
    auto b = (*big)->Batch(nullptr, 20000);
    if (!b) Die(b.error().Message());
    for (int n = 0; n < kScrollDocs; ++n) {
      std::string body = Body(n);
      if (auto id = (*b)->InsertJSON(body); !id) Die(id.error().Message());
      wb.Put(qdb::makeDocIdForEngine("scroll", "d" + std::to_string(n)),
             R"({"meta":{"ts":1},"doc":)" + body + "}");
    }
    if (auto st = (*b)->Commit(); !st) Die(st.error().Message());
    if (!raw->Write(rocksdb::WriteOptions(), &wb).ok()) Die("raw write");
    // Both stores compacted alike before the reads; a failed compaction only
    // leaves more levels to read, for both.
    (void)db->Compact();
    (void)raw->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
  }
  std::vector<double> pagesOurs, pagesRaw, pagesRatio;
  std::string lower = qdb::makeCollDocumentPrefixForEngine("scroll"), upper = qdb::prefixEnd(lower);
  for (int round = 0; round < gRounds; ++round) {
    auto t0 = Clock::now();
    auto s = (*big)->Scroll(nullptr);
    if (!s) Die(s.error().Message());
    int pages = 0, docs = 0;
    for (;;) {
      auto page = (*s)->NextN(kPage);
      if (!page) Die(page.error().Message());
      if (page->empty()) break;
      ++pages;
      docs += static_cast<int>(page->size());
    }
    double x = pages / Seconds(t0);

    auto t1 = Clock::now();
    int rawPages = 0, rawDocs = 0;
    std::string last;
    for (;;) {
      rocksdb::ReadOptions ro;
      rocksdb::Slice lo(lower), hi(upper);
      ro.iterate_lower_bound = &lo;
      ro.iterate_upper_bound = &hi;
      std::unique_ptr<rocksdb::Iterator> it(raw->NewIterator(ro));
      if (last.empty()) {
        it->SeekToFirst();
      } else {
        it->Seek(qdb::keyAfter(last));
      }
      std::vector<std::pair<std::string, std::string>> page;
      for (; it->Valid() && page.size() < kPage; it->Next()) {
        page.emplace_back(it->key().ToString(), it->value().ToString());
      }
      if (page.empty()) break;
      last = page.back().first;
      ++rawPages;
      rawDocs += static_cast<int>(page.size());
    }
    double y = rawPages / Seconds(t1);
    if (docs != kScrollDocs || rawDocs != kScrollDocs) Die("scroll counts differ");
    pagesOurs.push_back(x);
    pagesRaw.push_back(y);
    pagesRatio.push_back(x / y);
  }
  std::printf(
      "scroller NextN(%d) over %d documents: ours %.0f pages/s, rocksdb iterator %.0f "
      "pages/s\n",
      kPage, kScrollDocs, Median(pagesOurs), Median(pagesRaw));

  (void)db->Close(nullptr);  // the figures are printed; the folder goes next
  raw.reset();
  std::printf(
      "RATIO batch commit of 10000 documents time (lower is better) "
      "ours/rocksdb-writebatch = %.3f\n",
      Median(batchRatio));
  for (const auto& a : adds) {
    std::printf(
        "RATIO hot-document atomic Add %d-thread ops/s (higher is better) "
        "ours/naive-rocksdb-read-modify-write = %.3f\n",
        a.threads, a.ratio);
  }
  std::printf(
      "RATIO scroller NextN(1000) pages/s (higher is better) ours/rocksdb-iterator = %.3f\n",
      Median(pagesRatio));
  return 0;
}
