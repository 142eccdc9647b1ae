// Secondary indices: cost of keeping indices in step with document inserts,
// and range scans through an index cursor.
//
// Inserts: each document is one engine batch holding the document row and
// every index entry the container derives, committed synced (as the write
// path does). Measured with 0, 1 and 3 single-field indices and with one
// compound index of two fields, on 1 and 8 threads. The anchor writes the
// very same keys (document row plus precomputed entry rows) as one synced
// RocksDB WriteBatch per document, so the ratio is the price of deriving the
// entries, checking uniqueness-free containers and going through the engine.
//
// Range scan: an index cursor (Next in batches of 1024) over every entry
// of the "age" index, in ids per second, against a raw RocksDB iterator
// walking the same entry keys.
//
// Rounds alternate ours and the anchor so that drift of a shared machine hits
// both alike; figures are medians.
//
// Usage: quilla_index_bench [--seconds=S] [--dir=PATH] [--scan-docs=N]
//   S: seconds per insert measurement and side (default 2.1, over 7 rounds);
//   PATH: where the stores go (default a new temp folder, removed at the end);
//   N: documents in the scanned index (default 50000).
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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/rate.h"
#include "platform/context.h"
#include "platform/testing/temp_dir.h"
#include "quilla/db/compound_index.h"
#include "quilla/db/indices.h"
#include "quilla/db/keys.h"
#include "quilla/db/single_index.h"
#include "quilla/engine/engine.h"

namespace {

using kxbench::Median;
using kxbench::Rate;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quilla::Any;
using quilla::engine::TachyonEngine;
namespace qdb = quilla::db;

double gSeconds = 2.1;
constexpr int kRounds = 7;
const char* kCities[] = {"Paris", "Lyon", "Nice", "Lille", "Brest", "Metz", "Pau", "Caen"};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

Any Doc(uint64_t n) {
  return Any{{"_id", "d" + std::to_string(n)},
             {"name", "user" + std::to_string(n)},
             {"age", static_cast<int64_t>(n % 90)},
             {"city", kCities[n % 8]},
             {"note", "some text that every document carries along"}};
}

std::string Envelope(const Any& doc) { return R"({"meta":{"ts":1},"doc":)" + doc.dump() + "}"; }

std::unique_ptr<rocksdb::DB> OpenRaw(const std::string& path) {
  rocksdb::Options o;
  o.create_if_missing = true;
  rocksdb::DB* db = nullptr;
  auto s = rocksdb::DB::Open(o, path, &db);
  if (!s.ok()) Die("rocksdb open: " + s.ToString());
  return std::unique_ptr<rocksdb::DB>(db);
}

std::shared_ptr<TachyonEngine> OpenEngine(const std::string& path) {
  auto e = TachyonEngine::New(path);
  if (!e) Die("engine open: " + e.error().Message());
  return *e;
}

// One configuration of indices on a fresh engine and a fresh raw store.
struct Setup {
  std::string name;
  std::shared_ptr<TachyonEngine> engine;
  std::unique_ptr<rocksdb::DB> raw;
  qdb::IndicesImplPtr container;
};

Setup MakeSetup(const std::string& dir, const std::string& name, int singles, bool compound) {
  Setup s;
  s.name = name;
  s.engine = OpenEngine(dir + "/" + name + "-engine");
  s.raw = OpenRaw(dir + "/" + name + "-raw");
  auto c = qdb::newIndices(s.engine, "users");
  if (!c) Die(c.error().Message());
  s.container = *c;
  const char* fields[] = {"name", "age", "city"};
  for (int i = 0; i < singles; ++i) {
    if (auto st =
            s.container->Add(fields[i], std::string("by_") + fields[i], quilla::IndexType::General);
        !st) {
      Die(st.error().Message());
    }
  }
  if (compound) {
    quilla::IndexDescription d{"by_city_age",
                               "",
                               {{"city", quilla::SortOrder::Asc}, {"age", quilla::SortOrder::Desc}},
                               quilla::IndexType::General,
                               "",
                               ""};
    if (auto st = s.container->addDescription(d); !st) Die(st.error().Message());
  }
  return s;
}

// The keys the container writes for a document (for the anchor).
std::vector<std::string> EntryKeys(qdb::IndicesImpl& c, const std::string& id, const Any& doc) {
  std::vector<std::string> keys;
  for (const auto& idx : c.GetIndices()) {
    if (auto* s = dynamic_cast<qdb::SingleIndex*>(idx.get())) {
      for (auto& k : s->entryKeys(id, doc)) keys.push_back(std::move(k));
    } else if (auto* ci = dynamic_cast<qdb::CompoundIndex*>(idx.get())) {
      for (auto& k : ci->entryKeys(id, doc)) keys.push_back(std::move(k));
    }
  }
  return keys;
}

struct InsertRow {
  std::string what;
  int threads;
  double ours, anchor, ratio;
};

InsertRow MeasureInserts(Setup& s, int threads) {
  auto ctx = platform::Background();
  std::atomic<uint64_t> seqOurs{0}, seqRaw{0};
  auto ours = [&](int, uint64_t) {
    uint64_t n = seqOurs.fetch_add(1);
    Any doc = Doc(n);
    std::string id = doc["_id"];
    auto b = s.engine->EngineBatch(0);
    if (!b) return false;
    if (!(*b)->Put(qdb::makeDocIdForEngine("users", id), Envelope(doc))) return false;
    if (!s.container->IndexDocumentWithBatch(id, doc, **b)) return false;
    return static_cast<bool>((*b)->Commit(ctx));
  };
  rocksdb::WriteOptions wo;
  wo.sync = true;
  auto anchor = [&](int, uint64_t) {
    uint64_t n = seqRaw.fetch_add(1);
    Any doc = Doc(n);
    std::string id = doc["_id"];
    rocksdb::WriteBatch wb;
    wb.Put(qdb::makeDocIdForEngine("users", id), Envelope(doc));
    for (const auto& k : EntryKeys(*s.container, id, doc)) wb.Put(k, "");
    return s.raw->Write(wo, &wb).ok();
  };
  std::vector<double> a, b, r;
  double slice = gSeconds / kRounds;
  for (int i = 0; i < kRounds; ++i) {
    double x = Rate(threads, slice, ours);
    double y = Rate(threads, slice, anchor);
    a.push_back(x);
    b.push_back(y);
    r.push_back(x / y);
  }
  return {s.name, threads, Median(a), Median(b), Median(r)};
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  int scanDocs = 50000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) gSeconds = std::atof(argv[i] + 10);
    if (std::strncmp(argv[i], "--dir=", 6) == 0) base = argv[i] + 6;
    if (std::strncmp(argv[i], "--scan-docs=", 12) == 0) scanDocs = std::atoi(argv[i] + 12);
  }
  std::optional<platform::testing::TempDir> own;  // removed when main ends
  if (base.empty()) {
    own.emplace("quilla-index-bench");
    base = own->path();
  }

  std::vector<InsertRow> rows;
  {
    struct Cfg {
      const char* name;
      int singles;
      bool compound;
    };
    const Cfg cfgs[] = {{"0-indices", 0, false},
                        {"1-single", 1, false},
                        {"3-single", 3, false},
                        {"1-compound", 0, true}};
    for (const auto& cfg : cfgs) {
      for (int threads : {1, 8}) {
        Setup s = MakeSetup(base, std::string(cfg.name) + "-t" + std::to_string(threads),
                            cfg.singles, cfg.compound);
        rows.push_back(MeasureInserts(s, threads));
        rows.back().what = cfg.name;
        s.container.reset();
        (void)s.engine->Close();  // after the last measurement  // the round is measured; its store
                                  // is not reused
      }
    }
  }
  std::printf("%-12s %7s %14s %16s %8s\n", "indices", "threads", "ours docs/s", "rocksdb docs/s",
              "ratio");
  for (const auto& r : rows) {
    std::printf("%-12s %7d %14.0f %16.0f %8.3f\n", r.what.c_str(), r.threads, r.ours, r.anchor,
                r.ratio);
  }

  // Range scan through an index cursor.
  Setup s = MakeSetup(base, "scan", 2, false);  // name, age
  {
    auto ctx = platform::Background();
    for (int start = 0; start < scanDocs; start += 1000) {
      auto b = s.engine->EngineBatch(0);
      rocksdb::WriteBatch wb;
      for (int n = start; n < std::min(scanDocs, start + 1000); ++n) {
        Any doc = Doc(static_cast<uint64_t>(n));
        std::string id = doc["_id"];
        if (!(*b)->Put(qdb::makeDocIdForEngine("users", id), Envelope(doc))) Die("put");
        if (!s.container->IndexDocumentWithBatch(id, doc, **b)) Die("index");
        for (const auto& k : EntryKeys(*s.container, id, doc)) wb.Put(k, "");
      }
      if (!(*b)->Commit(ctx)) Die("commit");
      if (!s.raw->Write(rocksdb::WriteOptions(), &wb).ok()) Die("raw write");
    }
    // Both stores compacted, so both walks read table files.
    // Both stores compacted alike before the scans; a failed compaction only
    // leaves more levels to read, for both.
    (void)s.engine->Compact();
    (void)s.raw->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
  }
  auto [ageIdx, found] = s.container->Get("by_age");
  auto* age = dynamic_cast<qdb::SingleIndex*>(ageIdx.get());
  if (!found || !age) Die("no age index");
  std::string lower = age->entryPrefix(), upper = qdb::prefixEnd(lower);
  std::vector<double> ours, anchor, ratio;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    auto cur = age->cursorOver(age->fullRange(true), false, 0);
    size_t ids = 0;
    while (cur->HasMore()) {
      auto b = cur->Next(1024);
      if (!b) Die(b.error().Message());
      ids += b->size();
    }
    double x = static_cast<double>(ids) / std::chrono::duration<double>(Clock::now() - t0).count();
    auto t1 = Clock::now();
    rocksdb::ReadOptions ro;
    rocksdb::Slice lo(lower), hi(upper);
    ro.iterate_lower_bound = &lo;
    ro.iterate_upper_bound = &hi;
    std::unique_ptr<rocksdb::Iterator> it(s.raw->NewIterator(ro));
    size_t keys = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      auto k = it->key();
      keys += k.size() > 0;
    }
    double y = static_cast<double>(keys) / std::chrono::duration<double>(Clock::now() - t1).count();
    if (ids != static_cast<size_t>(scanDocs) || keys != ids) Die("scan counts differ");
    ours.push_back(x);
    anchor.push_back(y);
    ratio.push_back(x / y);
  }
  std::printf("range scan over %d entries: ours %.0f ids/s, rocksdb iterator %.0f keys/s\n",
              scanDocs, Median(ours), Median(anchor));
  s.container.reset();
  (void)s.engine->Close();  // after the last measurement

  for (const auto& r : rows) {
    std::printf(
        "RATIO insert %s %d-thread docs/s (higher is better) ours/rocksdb-writebatch = %.3f\n",
        r.what.c_str(), r.threads, r.ratio);
  }
  std::printf("RATIO index range scan ids/s (higher is better) ours/rocksdb-iterator = %.3f\n",
              Median(ratio));
  return 0;
}
