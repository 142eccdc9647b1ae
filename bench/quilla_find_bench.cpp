// Finds through the finder against SQLite on the same data.
//
// Data: N small documents {"_id","age","city","name","score"} (about 90
// bytes), "age" spread over N/10 values so that an equality matches about 10
// documents. Ours: a database with a single-field index on "age". SQLite: a
// table (id TEXT PRIMARY KEY, body TEXT) with an expression index on
// json_extract(body, '$.age'), WAL journal.
//
// Measured, each query reading every returned document body:
//   equality   age = X                       (~10 documents)
//   range      age between X and X+9         (~100 documents)
//   full scan  name = <one name>             (1 document, every row read)
// Rounds alternate ours, SQLite and the bare store; the figures are p50 and
// p99 latencies.
//
// A third column, the store's floor: the same finds done by hand on a bare
// RocksDB store with the engine's table options (bloom filters, memory-mapped
// reads, LZ4 blocks), holding the two kinds of keys the database writes: an
// index entry (field value, then document id) and the document under its
// id. A find seeks the index range, collects the ids and reads the documents
// with one MultiGet, with no query layer at all: what the storage layout
// costs before any of our code runs.
//
// Usage: quilla_find_bench [--docs=N] [--queries=Q] [--scans=S] [--dir=PATH]
//   N documents (default 1000000), Q indexed queries per kind and side
//   (default 3000), S full scans per side (default 5), PATH where the stores
//   go (default a new temp folder, removed at the end).
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "logweave/logger.h"
#include "platform/context.h"
#include "platform/testing/temp_dir.h"
#include "quilla/db/collection.h"
#include "quilla/db/database.h"
#include "quilla/db/keys.h"
#include "quilla/db/lexencode.h"
#include "quilla/db/single_index.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quilla::Any;
namespace qdb = quilla::db;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string DocID(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "u%07d", i);
  return id;
}

// Document i's "age", spread over ages values.
int AgeOf(int i, int ages) {
  return static_cast<int>((static_cast<uint64_t>(i) * 2654435761u) % ages);
}

std::string DocJSON(int i, int ages) {
  char buf[160];
  std::snprintf(buf, sizeof buf,
                R"({"_id":"%s","age":%d,"city":"c%02d","name":"user %d","score":%d})",
                DocID(i).c_str(), AgeOf(i, ages), i % 97, i, (i * 7919) % 1000003);
  return buf;
}

struct Stats {
  double p50 = 0, p99 = 0;
};
Stats Percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Stats s;
  if (us.empty()) return s;
  s.p50 = us[us.size() / 2];
  s.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return s;
}

class Ours {
 public:
  explicit Ours(const std::string& root) {
    // Every find writes one info line; a buffered queue, as a server's
    // logger has, keeps the writer task's hand-over out of the query.
    auto logger = logweave::New(
        "bench", {logweave::OptDestination(logweave::DstDiscard), logweave::OptBufferSize(4096)});
    if (!logger) Die("logger: " + logger.error().Message());
    auto db = qdb::OpenOrCreate(root, "bench", qdb::WithLogger(*logger),
                                qdb::WithCompactionInterval(quilla::Duration::zero()),
                                qdb::WithResultSetDefaultLimit(100000),
                                qdb::WithResultSetHardLimit(100000));
    if (!db) Die("open: " + db.error().Message());
    db_ = *db;
    auto c = db_->Collection("people");
    if (!c) Die("collection: " + c.error().Message());
    coll_ = *c;
    quilla::IndexDescription d;
    d.Name = "by_age";
    d.Field = "age";
    if (auto r = coll_->EnsureIndices({d}); !r) Die("index: " + r.error().Message());
  }
  ~Ours() { (void)db_->Close(platform::Background()); }  // after the last measurement

  void Load(int n, int ages) {
    std::vector<std::string> batch;
    for (int i = 0; i < n; ++i) {
      batch.push_back(DocJSON(i, ages));
      if (batch.size() == 5000 || i + 1 == n) {
        auto r = coll_->InsertManyJSON(platform::Background(), batch);
        if (!r) Die("insert: " + r.error().Message());
        batch.clear();
      }
    }
  }

  // Runs a query and reads every body; the number of documents.
  size_t Find(const std::function<void(quilla::QueryBuilder&)>& q) {
    auto f = coll_->Find();
    q(*f);
    auto run = f->Run(platform::Background());
    if (run.err) Die("find: " + run.err.Message());
    size_t n = 0, bytes = 0;
    auto docs = run.cursor->AllDocs();
    if (!docs) Die("cursor: " + docs.error().Message());
    for (const auto& d : *docs) {
      bytes += d->JSON().size();
      ++n;
    }
    if (bytes == 0 && n > 0) Die("empty bodies");
    return n;
  }

 private:
  qdb::DatabaseImplPtr db_;
  std::shared_ptr<quilla::CollectionEx> coll_;
};

class Lite {
 public:
  explicit Lite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    Exec("CREATE TABLE docs(id TEXT PRIMARY KEY, body TEXT NOT NULL)");
    Exec("CREATE INDEX docs_age ON docs(json_extract(body, '$.age'))");
    eq_ = Prepare("SELECT id, body FROM docs WHERE json_extract(body, '$.age') = ?1");
    range_ =
        Prepare("SELECT id, body FROM docs WHERE json_extract(body, '$.age') BETWEEN ?1 AND ?2");
    scan_ = Prepare("SELECT id, body FROM docs WHERE json_extract(body, '$.name') = ?1");
  }
  ~Lite() {
    sqlite3_finalize(eq_);
    sqlite3_finalize(range_);
    sqlite3_finalize(scan_);
    sqlite3_close(db_);
  }
  void Load(int n, int ages) {
    Exec("BEGIN");
    sqlite3_stmt* ins = Prepare("INSERT INTO docs(id, body) VALUES(?1, ?2)");
    for (int i = 0; i < n; ++i) {
      std::string id = DocID(i);
      std::string body = DocJSON(i, ages);
      sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) Die("sqlite insert");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    Exec("COMMIT");
    Exec("ANALYZE");
  }
  size_t Eq(int age) {
    sqlite3_bind_int(eq_, 1, age);
    return Drain(eq_);
  }
  size_t Range(int lo, int hi) {
    sqlite3_bind_int(range_, 1, lo);
    sqlite3_bind_int(range_, 2, hi);
    return Drain(range_);
  }
  size_t Scan(const std::string& name) {
    sqlite3_bind_text(scan_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    return Drain(scan_);
  }

 private:
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : "?";
      sqlite3_free(err);
      Die(std::string("sqlite: ") + sql + ": " + e);
    }
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db_));
    return s;
  }
  static size_t Drain(sqlite3_stmt* s) {
    size_t n = 0, bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      bytes += static_cast<size_t>(sqlite3_column_bytes(s, 1));
      const unsigned char* body = sqlite3_column_text(s, 1);
      if (body) ++n;
    }
    sqlite3_reset(s);
    if (bytes == 0 && n > 0) Die("empty bodies");
    return n;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* eq_ = nullptr;
  sqlite3_stmt* range_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

// The database's keys, made by its own key functions, on a bare RocksDB
// store with the engine's table options, read without the query layer.
class Floor {
 public:
  explicit Floor(const std::string& path) {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.allow_mmap_reads = true;
    rocksdb::BlockBasedTableOptions t;
    t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    o.compression = rocksdb::kLZ4Compression;
    rocksdb::DB* raw = nullptr;
    auto s = rocksdb::DB::Open(o, path, &raw);
    if (!s.ok()) Die("rocksdb open: " + s.ToString());
    db_.reset(raw);
  }
  void Load(int n, int ages) {
    rocksdb::WriteBatch b;
    rocksdb::WriteOptions wo;
    wo.sync = true;
    for (int i = 0; i < n; ++i) {
      const std::string id = DocID(i);
      b.Put(qdb::makeDocIdForEngine(kColl, id), DocJSON(i, ages));
      b.Put(ValuePrefix(AgeOf(i, ages)) + id, "");
      if ((i + 1) % 5000 == 0 || i + 1 == n) {
        auto s = db_->Write(wo, &b);
        if (!s.ok()) Die("rocksdb write: " + s.ToString());
        b.Clear();
      }
    }
  }
  size_t Eq(int age) { return Range(age, age); }
  size_t Range(int lo, int hi) {
    std::vector<std::string> keys;
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    const std::string end = qdb::prefixEnd(ValuePrefix(hi));
    for (it->Seek(ValuePrefix(lo)); it->Valid() && it->key().compare(end) < 0; it->Next()) {
      const std::string_view k = it->key().ToStringView();
      keys.push_back(qdb::makeDocIdForEngine(kColl, k.substr(k.rfind(qdb::kSep) + 1)));
    }
    std::vector<rocksdb::Slice> slices(keys.begin(), keys.end());
    std::vector<rocksdb::PinnableSlice> values(keys.size());
    std::vector<rocksdb::Status> st(keys.size());
    db_->MultiGet(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), keys.size(), slices.data(),
                  values.data(), st.data());
    size_t bytes = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!st[i].ok()) Die("rocksdb multiget: " + st[i].ToString());
      bytes += values[i].size();
    }
    if (bytes == 0 && !keys.empty()) Die("empty bodies");
    return keys.size();
  }

 private:
  static constexpr std::string_view kColl = "people";
  // The database's entry prefix of the single-field index on "age" for one
  // value; the document id follows it.
  static std::string ValuePrefix(int age) {
    std::string k = qdb::singleEntryPrefix(kColl, "age");
    k += qdb::mustEncodeIndexValue(Any(age));
    k += qdb::kSep;
    return k;
  }
  std::unique_ptr<rocksdb::DB> db_;
};

double Micros(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void Report(const char* what, const Stats& ours, const Stats& lite, const Stats* floor = nullptr) {
  std::printf("%-10s ours    p50 %10.1f us  p99 %10.1f us\n", what, ours.p50, ours.p99);
  std::printf("%-10s sqlite  p50 %10.1f us  p99 %10.1f us\n", what, lite.p50, lite.p99);
  if (floor) {
    std::printf("%-10s rocksdb p50 %10.1f us  p99 %10.1f us  (bare store, no query layer)\n", what,
                floor->p50, floor->p99);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int docs = 1000000, queries = 3000, scans = 5;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--docs=", 0) == 0)
      docs = std::atoi(a.c_str() + 7);
    else if (a.rfind("--queries=", 0) == 0)
      queries = std::atoi(a.c_str() + 10);
    else if (a.rfind("--scans=", 0) == 0)
      scans = std::atoi(a.c_str() + 8);
    else if (a.rfind("--dir=", 0) == 0)
      dir = a.substr(6);
    else
      Die("usage: quilla_find_bench [--docs=N] [--queries=Q] [--scans=S] [--dir=PATH]");
  }
  std::optional<platform::testing::TempDir> own;  // removed when main ends
  if (dir.empty()) {
    own.emplace("quilla-find-bench");
    dir = own->path();
  }
  const int ages = std::max(1, docs / 10);
  {
    Ours ours(dir + "/quilla");
    Lite lite(dir + "/sqlite.db");
    Floor floor(dir + "/rocksdb");
    auto t0 = Clock::now();
    ours.Load(docs, ages);
    std::printf("loaded %d documents: ours %.1f s", docs, Micros(t0) / 1e6);
    t0 = Clock::now();
    lite.Load(docs, ages);
    std::printf(", sqlite %.1f s", Micros(t0) / 1e6);
    t0 = Clock::now();
    floor.Load(docs, ages);
    std::printf(", bare rocksdb %.1f s\n", Micros(t0) / 1e6);

    std::mt19937 rng(42);
    std::uniform_int_distribution<int> age(0, ages - 10);
    // Warm both sides (caches, statements).
    for (int i = 0; i < 200; ++i) {
      int x = age(rng);
      ours.Find([&](quilla::QueryBuilder& q) { q.Where("age", "$eq", {x}); });
      lite.Eq(x);
      floor.Eq(x);
    }

    std::vector<double> oe, le, orr, lr, os, ls, fe, fr;
    size_t oCount = 0, lCount = 0, fCount = 0, eqDocs = 0;
    for (int i = 0; i < queries; ++i) {
      int x = age(rng);
      auto t = Clock::now();
      size_t got = ours.Find([&](quilla::QueryBuilder& q) { q.Where("age", "$eq", {x}); });
      oe.push_back(Micros(t));
      oCount += got;
      eqDocs += got;
      t = Clock::now();
      lCount += lite.Eq(x);
      le.push_back(Micros(t));
      t = Clock::now();
      fCount += floor.Eq(x);
      fe.push_back(Micros(t));

      int y = age(rng);
      t = Clock::now();
      oCount += ours.Find([&](quilla::QueryBuilder& q) { q.Where("age", "$between", {y, y + 9}); });
      orr.push_back(Micros(t));
      t = Clock::now();
      lCount += lite.Range(y, y + 9);
      lr.push_back(Micros(t));
      t = Clock::now();
      fCount += floor.Range(y, y + 9);
      fr.push_back(Micros(t));
    }
    if (oCount != lCount || fCount != lCount) {
      Die("result counts differ: ours " + std::to_string(oCount) + ", sqlite " +
          std::to_string(lCount) + ", bare rocksdb " + std::to_string(fCount));
    }
    for (int i = 0; i < scans; ++i) {
      std::string name = "user " + std::to_string((i * 104729) % docs);
      auto t = Clock::now();
      size_t a = ours.Find([&](quilla::QueryBuilder& q) { q.Where("name", "$eq", {name}); });
      os.push_back(Micros(t));
      t = Clock::now();
      size_t b = lite.Scan(name);
      ls.push_back(Micros(t));
      if (a != 1 || b != 1) Die("full scan found " + std::to_string(a) + "/" + std::to_string(b));
    }
    auto se = Percentiles(oe), sle = Percentiles(le);
    auto sr = Percentiles(orr), slr = Percentiles(lr);
    auto ss = Percentiles(os), sls = Percentiles(ls);
    auto sfe = Percentiles(fe), sfr = Percentiles(fr);
    std::printf("%d documents, %d queries per kind (%.1f documents per equality, %.1f per range)\n",
                docs, queries, static_cast<double>(eqDocs) / queries,
                static_cast<double>(oCount - eqDocs) / queries);
    Report("equality", se, sle, &sfe);
    Report("range", sr, slr, &sfr);
    Report("full scan", ss, sls);
    std::printf("RATIO indexed equality find p50 latency (lower is better) ours/sqlite = %.3f\n",
                se.p50 / sle.p50);
    std::printf("RATIO indexed equality find p99 latency (lower is better) ours/sqlite = %.3f\n",
                se.p99 / sle.p99);
    std::printf("RATIO indexed range find p50 latency (lower is better) ours/sqlite = %.3f\n",
                sr.p50 / slr.p50);
    std::printf("RATIO indexed range find p99 latency (lower is better) ours/sqlite = %.3f\n",
                sr.p99 / slr.p99);
    std::printf("RATIO full scan find p50 latency (lower is better) ours/sqlite = %.3f\n",
                ss.p50 / sls.p50);
    // What the store alone costs beside SQLite, and what the query layer
    // adds on top of the store.
    std::printf(
        "RATIO indexed equality find p50 latency (lower is better) bare-rocksdb/sqlite = %.3f\n",
        sfe.p50 / sle.p50);
    std::printf(
        "RATIO indexed range find p50 latency (lower is better) bare-rocksdb/sqlite = %.3f\n",
        sfr.p50 / slr.p50);
    std::printf(
        "RATIO indexed equality find p50 latency (lower is better) ours/bare-rocksdb = %.3f\n",
        se.p50 / sfe.p50);
    std::printf("RATIO indexed range find p50 latency (lower is better) ours/bare-rocksdb = %.3f\n",
                sr.p50 / sfr.p50);
  }
  return 0;
}
