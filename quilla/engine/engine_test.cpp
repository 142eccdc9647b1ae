#include "quilla/engine/engine.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kitbag/keyring.h"
#include "platform/testing/temp_dir.h"
#include "quilla/errors.h"

namespace quilla::engine {
namespace {

namespace fs = std::filesystem;
using platform::Background;

using platform::testing::TempDir;

struct Captured {
  std::mutex mu;
  std::vector<LogLine> lines;
  std::vector<std::string> tags;
  LogSink Sink() {
    return [this](const LogLine& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
      tags.emplace_back(l.tag);
    };
  }
  bool HasTag(std::string_view tag) {
    std::lock_guard lock(mu);
    for (auto& t : tags)
      if (t == tag) return true;
    return false;
  }
};

std::shared_ptr<TachyonEngine> MustOpen(const std::string& path, std::vector<Option> opts = {}) {
  auto e = TachyonEngine::New(path, std::move(opts));
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Message());
  return e ? *e : nullptr;
}

std::vector<std::string> Keys(TachyonEngine& e) {
  std::vector<std::string> out;
  auto st =
      e.IterateKeys(Background(), "", "", false, [&](std::string_view k) -> platform::Result<bool> {
        out.emplace_back(k);
        return true;
      });
  EXPECT_TRUE(st.has_value());
  return out;
}

TEST(Engine, PutGetDeleteExists) {
  TempDir dir;
  auto e = MustOpen(dir.Path("db"));
  auto ctx = Background();
  auto miss = e->Get(ctx, "nope");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(ErrDocumentNotFound));
  EXPECT_TRUE(e->Delete(ctx, "nope"));
  EXPECT_FALSE(*e->Exists(ctx, "nope"));

  ASSERT_TRUE(e->Put(ctx, "k", "v1"));
  EXPECT_EQ(*e->Get(ctx, "k"), "v1");
  ASSERT_TRUE(e->Put(ctx, "k", "v2"));
  EXPECT_EQ(*e->Get(ctx, "k"), "v2");
  EXPECT_TRUE(*e->Exists(ctx, "k"));
  ASSERT_TRUE(e->Delete(ctx, "k"));
  EXPECT_TRUE(e->Get(ctx, "k").error().Is(ErrDocumentNotFound));
  EXPECT_FALSE(*e->Exists(ctx, "k"));

  // Binary values and keys survive byte for byte.
  std::string bin("\x00\xff\x1f", 3);
  ASSERT_TRUE(e->Put(ctx, bin, bin));
  EXPECT_EQ(*e->Get(ctx, bin), bin);
  ASSERT_TRUE(e->Close());
}

// Table compression names of every table file in a closed store.
std::vector<std::string> TableCompressions(const std::string& path) {
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::OpenForReadOnly(rocksdb::Options(), path, &raw);
  EXPECT_TRUE(s.ok()) << s.ToString();
  std::unique_ptr<rocksdb::DB> db(raw);
  std::vector<std::string> out;
  rocksdb::TablePropertiesCollection props;
  if (db && db->GetPropertiesOfAllTables(&props).ok()) {
    for (const auto& [file, p] : props) out.push_back(p->compression_name);
  }
  return out;
}

// Stores written by older builds hold Snappy blocks; the engine writes LZ4.
TEST(Engine, SnappyStoresStayReadableAndCompactionRewritesThemAsLZ4) {
  TempDir dir;
  const std::string path = dir.Path("db");
  const std::string value(300, 'x');
  {
    rocksdb::Options o;
    o.create_if_missing = true;
    o.compression = rocksdb::kSnappyCompression;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(o, path, &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(
          db->Put(rocksdb::WriteOptions(), "k" + std::to_string(i), value + std::to_string(i))
              .ok());
    }
    ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
  }
  ASSERT_EQ(TableCompressions(path), std::vector<std::string>{"Snappy"});

  auto e = MustOpen(path, {WithDocumentCacheSize(0)});
  ASSERT_TRUE(e);
  auto ctx = Background();
  auto check = [&] {
    for (int i = 0; i < 500; i += 7) {
      auto v = e->Get(ctx, "k" + std::to_string(i));
      ASSERT_TRUE(v) << i;
      EXPECT_EQ(*v, value + std::to_string(i));
    }
  };
  check();
  // New writes overlap the old table, so compaction merges and rewrites it.
  for (int i = 0; i < 500; i += 2) {
    ASSERT_TRUE(e->Put(ctx, "k" + std::to_string(i), value + std::to_string(i)));
  }
  ASSERT_TRUE(e->Compact());
  check();
  ASSERT_TRUE(e->Close());
  auto after = TableCompressions(path);
  ASSERT_FALSE(after.empty());
  for (const auto& c : after) EXPECT_EQ(c, "LZ4");
}

TEST(Engine, EveryOperationAfterCloseFails) {
  TempDir dir;
  auto e = MustOpen(dir.Path("db"));
  ASSERT_TRUE(e->Close());
  auto ctx = Background();
  auto closed = [](const platform::Error& err) { return err.Is(ErrEngineClosed); };
  StringWriter w;
  StringReader r(std::string(1, '\0'));
  EXPECT_TRUE(closed(e->Close().error()));
  EXPECT_TRUE(closed(e->Put(ctx, "a", "b").error()));
  EXPECT_TRUE(closed(e->Get(ctx, "a").error()));
  EXPECT_TRUE(closed(e->Delete(ctx, "a").error()));
  EXPECT_TRUE(closed(e->Exists(ctx, "a").error()));
  EXPECT_TRUE(closed(e->DeleteRange(ctx, "", "").error()));
  EXPECT_TRUE(closed(e->Iterate(ctx, "", "", nullptr).error()));
  EXPECT_TRUE(closed(e->IterateReverse(ctx, "", "", nullptr).error()));
  EXPECT_TRUE(closed(e->IterateKeys(ctx, "", "", false, nullptr).error()));
  EXPECT_TRUE(closed(e->Snapshot().error()));
  EXPECT_TRUE(closed(e->GetRawStoreIterator("", "").error()));
  EXPECT_TRUE(closed(e->Compact().error()));
  EXPECT_TRUE(closed(e->Stats().error()));
  EXPECT_TRUE(closed(e->EngineBatch(0).error()));
  EXPECT_TRUE(closed(e->Backup(ctx, w).error()));
  EXPECT_TRUE(closed(e->Restore(ctx, r).error()));
}

TEST(Engine, DoneContextDoesNothingAndLogsCheck) {
  TempDir dir;
  Captured logs;
  auto e = MustOpen(dir.Path("db"), {WithLogger(logs.Sink())});
  auto [ctx, cancel] = platform::WithCancel(Background());
  cancel();
  auto st = e->Put(ctx, "a", "b");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(platform::ErrCanceled));
  EXPECT_TRUE(logs.HasTag(kCtxTag));
  EXPECT_TRUE(e->Get(Background(), "a").error().Is(ErrDocumentNotFound));
  EXPECT_TRUE(e->Get(ctx, "a").error().Is(platform::ErrCanceled));
}

TEST(Engine, SmallValuesAreCachedLargeOnesNot) {
  TempDir dir;
  auto e = MustOpen(dir.Path("db"));
  auto ctx = Background();
  ASSERT_TRUE(e->Put(ctx, "small", std::string(2047, 'a')));
  EXPECT_EQ(e->ValueCacheLen(), 1u);
  ASSERT_TRUE(e->Put(ctx, "large", std::string(2048, 'b')));
  EXPECT_EQ(e->ValueCacheLen(), 1u);
  EXPECT_EQ(e->Get(ctx, "large")->size(), 2048u);
  EXPECT_EQ(e->ValueCacheLen(), 1u);
  EXPECT_EQ(e->Get(ctx, "small")->size(), 2047u);
  // A read of a key written before the cache knew it fills the cache.
  ASSERT_TRUE(e->Delete(ctx, "small"));
  EXPECT_EQ(e->ValueCacheLen(), 0u);
  ASSERT_TRUE(e->Put(ctx, "x", "1"));
  ASSERT_TRUE(e->Close());
  e = MustOpen(dir.Path("db"));
  EXPECT_EQ(e->ValueCacheLen(), 0u);
  EXPECT_EQ(*e->Get(ctx, "x"), "1");
  EXPECT_EQ(e->ValueCacheLen(), 1u);
}

TEST(Engine, MultiGetReadsEachKeyAsGetDoes) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    TempDir dir;
    std::vector<Option> opts;
    if (encrypted) opts.push_back(WithEncryption("p"));
    auto e = MustOpen(dir.Path("db"), opts);
    auto ctx = Background();
    const std::string big(2048, 'z');
    ASSERT_TRUE(e->Put(ctx, "a", "1"));
    ASSERT_TRUE(e->Put(ctx, "b", "2"));
    ASSERT_TRUE(e->Put(ctx, "big", big));
    ASSERT_TRUE(e->Close());
    e = MustOpen(dir.Path("db"), opts);  // empty caches
    auto cached = [&] { return encrypted ? e->DecryptedCacheLen() : e->ValueCacheLen(); };
    ASSERT_EQ(*e->Get(ctx, "a"), "1");  // a cache hit below
    auto got = e->MultiGet(ctx, {"b", "missing", "a", "big", "b"});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 5u);
    EXPECT_EQ((*got)[0].value_or("?"), "2");
    ASSERT_FALSE((*got)[1]);
    EXPECT_TRUE((*got)[1].error().Is(ErrDocumentNotFound));
    EXPECT_EQ((*got)[2].value_or("?"), "1");
    EXPECT_EQ((*got)[3].value_or("?"), big);
    EXPECT_EQ((*got)[4].value_or("?"), "2");
    EXPECT_EQ(cached(), 2u);  // a and b; the large value is never cached
    // A later write is seen, also where the old value was cached.
    ASSERT_TRUE(e->Put(ctx, "b", "3"));
    got = e->MultiGet(ctx, {"b"});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0].value_or("?"), "3");
    EXPECT_TRUE(e->MultiGet(ctx, {})->empty());
    auto [done, cancel] = platform::WithCancel(Background());
    cancel();
    EXPECT_TRUE(e->MultiGet(done, {"a"}).error().Is(platform::ErrCanceled));
    ASSERT_TRUE(e->Close());
    EXPECT_TRUE(e->MultiGet(ctx, {"a"}).error().Is(ErrEngineClosed));
  }
  // Values sealed under another passphrase fail one by one, logged. The
  // sink outlives the engine, which still logs while it closes.
  Captured logs;
  TempDir dir;
  auto e = MustOpen(dir.Path("db"), {WithEncryption("one")});
  ASSERT_TRUE(e->Put(Background(), "a", "secret"));
  ASSERT_TRUE(e->Close());
  e = MustOpen(dir.Path("db"), {WithEncryption("two"), WithLogger(logs.Sink())});
  auto got = e->MultiGet(Background(), {"a", "none"});
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)[0].error().Is(kitbag::ErrMessageAuthFailed));
  EXPECT_TRUE((*got)[1].error().Is(ErrDocumentNotFound));
  EXPECT_TRUE(logs.HasTag("decrypt"));
}

TEST(Engine, MissingGetDoesNotCacheAValueAPutSuperseded) {
  for (bool encrypted : {false, true}) {
    TempDir dir;
    std::vector<Option> opts;
    if (encrypted) opts.push_back(WithEncryption("p"));
    auto e = MustOpen(dir.Path("db"), opts);
    auto ctx = Background();
    ASSERT_TRUE(e->Put(ctx, "k", "old"));
    ASSERT_TRUE(e->Close());
    e = MustOpen(dir.Path("db"), opts);  // empty caches
    std::mutex mu;
    std::condition_variable cv;
    int stage = 0;
    std::function<void()> hook = [&] {
      std::unique_lock lock(mu);
      if (stage != 0) return;
      stage = 1;  // the reader has read "old" from the store
      cv.notify_all();
      cv.wait(lock, [&] { return stage == 2; });
    };
    e->SetGetFillHookForTest(&hook);
    std::thread reader([&] { EXPECT_EQ(*e->Get(ctx, "k"), "old"); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stage == 1; });
    }
    ASSERT_TRUE(e->Put(ctx, "k", "new"));
    {
      std::lock_guard lock(mu);
      stage = 2;
    }
    cv.notify_all();
    reader.join();
    e->SetGetFillHookForTest(nullptr);
    EXPECT_EQ(*e->Get(ctx, "k"), "new") << (encrypted ? "encrypted" : "plain");
  }
}

TEST(Engine, ConcurrentPutNeverLeavesAStaleCachedValue) {
  TempDir dir;
  auto e = MustOpen(dir.Path("db"), {WithDocumentCacheSize(100)});
  auto ctx = Background();
  ASSERT_TRUE(e->Put(ctx, "hot", "0"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        (void)e->Get(ctx, "hot");
        (void)e->Delete(ctx, "other");  // moves generations of other keys on
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(e->Put(ctx, "hot", std::to_string(round * 10 + i)));
    EXPECT_EQ(*e->Get(ctx, "hot"), std::to_string(round * 10 + 10));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(*e->Get(ctx, "hot"), "300");
}

TEST(Engine, AsyncBatchCacheUpkeepNeverServesOldValues) {
  TempDir dir;
  auto e = MustOpen(dir.Path("db"), {WithAsyncDocCacheInBatch(true)});
  auto ctx = Background();
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(e->Put(ctx, "k", "old"));
    EXPECT_EQ(*e->Get(ctx, "k"), "old");  // cached
    auto b = e->EngineBatch(0);
    ASSERT_TRUE(b);
    ASSERT_TRUE((*b)->Put("k", "new" + std::to_string(round)));
    ASSERT_TRUE((*b)->Put("gone", "x"));
    ASSERT_TRUE((*b)->Delete("gone"));
    ASSERT_TRUE((*b)->Commit(ctx));
    EXPECT_EQ(*e->Get(ctx, "k"), "new" + std::to_string(round));
    EXPECT_TRUE(e->Get(ctx, "gone").error().Is(ErrDocumentNotFound));
  }
}

TEST(Engine, WalksHonourBoundsAndCallbacks) {
  TempDir dir;
  auto e = MustOpen(dir.Path("db"));
  auto ctx = Background();
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(e->Put(ctx, k, std::string("v") + k));
  struct Case {
    const char* name;
    bool reverse;
    std::string first, second;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"forward all", false, "", "", {"a", "b", "c", "d"}},
      {"forward [b,d)", false, "b", "d", {"b", "c"}},
      {"forward open end", false, "c", "", {"c", "d"}},
      {"reverse below c down to a", true, "c", "a", {"b", "a"}},
      {"reverse all", true, "", "", {"d", "c", "b", "a"}},
      {"reverse open lower", true, "c", "", {"b", "a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got, gotKeys;
    auto fn = [&](std::string_view k, std::string_view v) -> platform::Result<bool> {
      EXPECT_EQ(v, "v" + std::string(k));
      got.emplace_back(k);
      return true;
    };
    auto st = c.reverse ? e->IterateReverse(ctx, c.first, c.second, fn)
                        : e->Iterate(ctx, c.first, c.second, fn);
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    ASSERT_TRUE(e->IterateKeys(ctx, c.first, c.second, c.reverse,
                               [&](std::string_view k) -> platform::Result<bool> {
                                 gotKeys.emplace_back(k);
                                 return true;
                               }));
    EXPECT_EQ(gotKeys, c.want) << c.name;
  }
  int calls = 0;
  ASSERT_TRUE(
      e->Iterate(ctx, "", "", [&](std::string_view, std::string_view) -> platform::Result<bool> {
        ++calls;
        return false;
      }));
  EXPECT_EQ(calls, 1);
  auto boom = platform::errors::New("boom");
  auto st =
      e->Iterate(ctx, "", "", [&](std::string_view, std::string_view) -> platform::Result<bool> {
        return platform::Fail(boom);
      });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error() == boom);
  // A callback may call the engine again.
  ASSERT_TRUE(e->Iterate(ctx, "a", "b",
                         [&](std::string_view k, std::string_view) -> platform::Result<bool> {
                           auto v = e->Get(ctx, k);
                           EXPECT_TRUE(v.has_value());
                           return true;
                         }));
}

TEST(Engine, NestedSharedCallProceedsWhileExclusiveWaits) {
  TempDir dir;
  auto e = MustOpen(dir.Path("db"));
  auto ctx = Background();
  ASSERT_TRUE(e->Put(ctx, "a", "1"));
  ASSERT_TRUE(e->Put(ctx, "b", "2"));
  std::atomic<bool> rangeDone{false};
  std::thread deleter;
  auto st =
      e->Iterate(ctx, "", "", [&](std::string_view k, std::string_view) -> platform::Result<bool> {
        if (k != "a") return true;
        deleter = std::thread([&] {
          EXPECT_EQ(*e->DeleteRange(ctx, "", ""), 2);
          rangeDone = true;
        });
        // The deleter waits for the exclusive lock while this walk holds it
        // shared.
        while (!e->ExclusivePendingForTest()) std::this_thread::yield();
        EXPECT_FALSE(rangeDone.load());
        auto v = e->Get(ctx, "b");  // a nested shared call must not deadlock
        EXPECT_EQ(*v, "2");
        return true;
      });
  ASSERT_TRUE(st);
  deleter.join();
  EXPECT_TRUE(rangeDone.load());
  EXPECT_TRUE(Keys(*e).empty());
}

TEST(Engine, DeleteRange) {
  TempDir dir;
  auto e = MustOpen(dir.Path("db"));
  auto ctx = Background();
  for (int i = 0; i < 2500; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "k%05d", i);
    ASSERT_TRUE(e->Put(ctx, k, "v"));
  }
  ASSERT_TRUE(e->Put(ctx, "z", "v"));
  EXPECT_EQ(*e->DeleteRange(ctx, "k00010", "k00010"), 0);
  EXPECT_EQ(*e->DeleteRange(ctx, "k", "l"), 2500);
  EXPECT_TRUE(e->Get(ctx, "k00005").error().Is(ErrDocumentNotFound));
  EXPECT_EQ(*e->Get(ctx, "z"), "v");
  EXPECT_EQ(*e->DeleteRange(ctx, "", ""), 1);
  EXPECT_TRUE(Keys(*e).empty());
}

TEST(Engine, StatsOfEmptyAndFilledStore) {
  TempDir dir;
  auto e = MustOpen(dir.Path("db"));
  auto st = e->Stats();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->DocumentCount, 0);
  EXPECT_EQ(st->CompactionStatus, "idle");
  EXPECT_TRUE(st->LastCompaction.IsZero());
  EXPECT_GT(st->DiskSize, 0);
  ASSERT_TRUE(e->Put(Background(), "a", "1"));
  ASSERT_TRUE(e->Put(Background(), "b", "2"));
  ASSERT_TRUE(e->Compact());
  EXPECT_EQ(e->Stats()->DocumentCount, 2);
}

TEST(Engine, SnapshotAndRawIteratorSeeStoredBytes) {
  TempDir dir;
  auto e = MustOpen(dir.Path("db"));
  auto ctx = Background();
  ASSERT_TRUE(e->Put(ctx, "a", "1"));
  auto snap = e->Snapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(e->Put(ctx, "a", "2"));
  ASSERT_TRUE(e->Put(ctx, "b", "3"));
  EXPECT_EQ(*(*snap)->Get("a"), "1");
  EXPECT_TRUE((*snap)->Get("b").error().Is(ErrDocumentNotFound));
  auto it = (*snap)->NewIter("", "");
  ASSERT_TRUE(it);
  ASSERT_TRUE((*it)->First());
  EXPECT_EQ((*it)->Key(), "a");
  EXPECT_FALSE((*it)->Next());
  EXPECT_TRUE((*it)->Close());
  EXPECT_TRUE((*snap)->Close());

  auto raw = e->GetRawStoreIterator("a", "b");
  ASSERT_TRUE(raw);
  ASSERT_TRUE((*raw)->SeekGE(""));
  EXPECT_EQ((*raw)->Value(), "2");
  EXPECT_FALSE((*raw)->Next());
  ASSERT_TRUE((*raw)->Last());
  EXPECT_EQ((*raw)->Key(), "a");
  EXPECT_TRUE((*raw)->Close());
}

TEST(Engine, EncryptedValuesAreSealedAndKeyBound) {
  TempDir dir;
  auto ctx = Background();
  {
    auto e = MustOpen(dir.Path("db"), {WithEncryption("pass-one")});
    ASSERT_TRUE(e->Put(ctx, "a", "secret-value"));
    ASSERT_TRUE(e->Put(ctx, "b", std::string(5000, 'x')));
    EXPECT_EQ(*e->Get(ctx, "a"), "secret-value");
    EXPECT_EQ(e->Get(ctx, "b")->size(), 5000u);
    // The stored bytes are nonce, ciphertext and tag, never the clear text.
    auto raw = e->GetRawStoreIterator("a", "b");
    ASSERT_TRUE((*raw)->First());
    auto stored = std::string((*raw)->Value());
    EXPECT_EQ(stored.size(), std::string("secret-value").size() + 28);
    EXPECT_EQ(stored.find("secret"), std::string::npos);
    EXPECT_TRUE((*raw)->Close());
    // A new value replaces a cached old one.
    ASSERT_TRUE(e->Put(ctx, "a", "second"));
    EXPECT_EQ(*e->Get(ctx, "a"), "second");
    EXPECT_EQ(*e->Get(ctx, "a"), "second");
    ASSERT_TRUE(e->Close());
  }
  // Another passphrase: values do not open, keys still walk and exist.
  auto other = MustOpen(dir.Path("db"), {WithEncryption("pass-two")});
  auto got = other->Get(ctx, "a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kitbag::ErrMessageAuthFailed));
  EXPECT_TRUE(*other->Exists(ctx, "a"));
  EXPECT_EQ(Keys(*other), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(other->Iterate(
      ctx, "", "",
      [](std::string_view, std::string_view) -> platform::Result<bool> { return true; }));
  ASSERT_TRUE(other->Close());
  // A plain engine over sealed values hands out the stored bytes.
  auto plain = MustOpen(dir.Path("db"));
  EXPECT_EQ(plain->Get(ctx, "a")->size(), std::string("second").size() + 28);
}

TEST(Engine, FileModes) {
  TempDir dir;
  ::umask(022);
  {
    auto e = MustOpen(dir.Path("plain"));
    struct stat st;
    ASSERT_EQ(::stat(dir.Path("plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  auto e = MustOpen(dir.Path("modes"), {WithFileModes(0700, 0)});
  ASSERT_TRUE(e->Put(Background(), "a", "b"));
  struct stat st;
  ASSERT_EQ(::stat(dir.Path("modes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.Path("modes") + "/LOCK").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  for (auto& f : fs::directory_iterator(dir.Path("modes"))) {
    if (f.path().filename().string().rfind("MANIFEST", 0) == 0) {
      ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
  }
}

TEST(Engine, ReadOnlyEngineRefusesWrites) {
  TempDir dir;
  {
    auto e = MustOpen(dir.Path("db"));
    ASSERT_TRUE(e->Put(Background(), "a", "1"));
    ASSERT_TRUE(e->Close());
  }
  auto ro = MustOpen(dir.Path("db"), {WithReadOnly(true)});
  EXPECT_EQ(*ro->Get(Background(), "a"), "1");
  EXPECT_FALSE(ro->Put(Background(), "b", "2"));
  EXPECT_TRUE(ro->Close());
}

TEST(Engine, LinesReachALogweaveLogger) {
  struct Capture : logweave::Writer {
    std::mutex mu;
    std::string text;
    platform::Result<size_t> Write(std::string_view p) override {
      std::lock_guard lock(mu);
      text += p;
      return p.size();
    }
  };
  auto cap = std::make_shared<Capture>();
  auto logger = logweave::New("test", {logweave::OptDestination(logweave::DstRawCustom),
                                       logweave::OptRawWriter(cap), logweave::OptSeverity(1)});
  ASSERT_TRUE(logger);
  TempDir dir;
  {
    auto e = MustOpen(dir.Path("db"), {WithLogger(*logger)});
    auto [ctx, cancel] = platform::WithCancel(Background());
    cancel();
    EXPECT_FALSE(e->Put(ctx, "a", "b"));
    ASSERT_TRUE(e->Close());
  }
  (*logger)->Close();
  std::lock_guard lock(cap->mu);
  EXPECT_NE(cap->text.find("quilladb-engine"), std::string::npos) << cap->text;
  EXPECT_NE(cap->text.find(std::string("\"tag\":\"") + std::string(kCtxTag) + "\""),
            std::string::npos)
      << cap->text;
  EXPECT_NE(cap->text.find("Storage engine closed"), std::string::npos) << cap->text;
}

TEST(Engine, OpenFailureIsLoggedAndReturned) {
  TempDir dir;
  Captured logs;
  auto e =
      TachyonEngine::New(dir.Path("missing/db"), {WithReadOnly(true), WithLogger(logs.Sink())});
  ASSERT_FALSE(e);
  EXPECT_TRUE(logs.HasTag(kOpenTag));
}

}  // namespace
}  // namespace quilla::engine
