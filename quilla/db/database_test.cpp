#include "quilla/db/database.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "kitbag/jsonx.h"
#include "quilla/db/collection.h"
#include "quilla/db/counters.h"
#include "quilla/db/database_testing.h"
#include "quilla/db/keys.h"
#include "quilla/engine/engine.h"
#include "quilla/errors.h"

namespace quilla::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Background;
using testing::openTestDB;
using testing::TempDir;

DatabaseImplPtr mustOpen(const std::string& root, const std::string& name = "testdb",
                         std::vector<Option> extra = {}) {
  auto d = openTestDB(root, name, std::move(extra));
  EXPECT_TRUE(d) << (d ? "" : d.error().Message());
  return d ? *d : nullptr;
}

std::vector<std::string> allKeys(::quilla::Engine& e) {
  std::vector<std::string> keys;
  (void)e.Iterate(Background(), "", "", [&](std::string_view k, std::string_view) {
    keys.emplace_back(k);
    return platform::Result<bool>(true);
  });
  return keys;
}

TEST(DatabaseOpen, FolderNameAndFirstOpenStamp) {
  TempDir dir;
  EXPECT_EQ(databaseFolderName("metadata"), "6d65746164617461");
  auto db = mustOpen(dir.path(), "metadata");
  ASSERT_TRUE(db);
  fs::path folder = fs::path(dir.path()) / "6d65746164617461";
  EXPECT_EQ(db->Path(), folder.string());
  EXPECT_TRUE(fs::exists(folder / "quilla.lock"));
  EXPECT_EQ(allKeys(*db->engine()), std::vector<std::string>{makeDBMetaKeyForEngine()});
  EXPECT_TRUE(db->IsEmpty());

  auto raw = db->engine()->Get(Background(), makeDBMetaKeyForEngine());
  ASSERT_TRUE(raw);
  auto j = Any::parse(*raw);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  auto meta = db->Metadata();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->DataLayoutVersion, "6.1.0");
  EXPECT_EQ(meta->LastClosed.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(meta->Created, meta->LastOpened);
  EXPECT_NE(raw->find("\"lastClosed\":\"0001-01-01T00:00:00Z\""), std::string::npos) << *raw;
  EXPECT_EQ(db->Versions(), (std::pair<std::string, std::string>{"6.14.0", "6.1.0"}));

  ASSERT_TRUE(db->Close(nullptr));
  EXPECT_FALSE(fs::exists(folder / "quilla.lock"));
}

TEST(DatabaseOpen, ReopenKeepsCreatedAndStampsClose) {
  TempDir dir;
  DatabaseMeta first;
  {
    auto db = mustOpen(dir.path());
    first = *db->Metadata();
    ASSERT_TRUE(db->Close(nullptr));
  }
  std::this_thread::sleep_for(5ms);
  auto db = mustOpen(dir.path());
  auto again = db->Metadata();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Created, first.Created);
  EXPECT_GT(again->LastOpened, first.LastOpened);
  EXPECT_FALSE(again->LastClosed.IsZero());
  EXPECT_GE(again->LastClosed, first.LastOpened);
  ASSERT_TRUE(db->Close(nullptr));
}

TEST(DatabaseOpen, ReadOnlyOpenLeavesMetadataAlone) {
  TempDir dir;
  DatabaseMeta before;
  {
    auto db = mustOpen(dir.path());
    ASSERT_TRUE(db->Close(nullptr));
    auto again = mustOpen(dir.path());
    before = *again->Metadata();
    ASSERT_TRUE(again->Close(nullptr));
  }
  auto ro = mustOpen(dir.path(), "testdb", {WithEngineReadOnly(true)});
  ASSERT_TRUE(ro);
  auto m = ro->Metadata();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->LastOpened, before.LastOpened);
  ASSERT_TRUE(ro->Close(nullptr));
  auto after = mustOpen(dir.path());
  EXPECT_EQ(after->Metadata()->LastClosed, m->LastClosed);
  ASSERT_TRUE(after->Close(nullptr));
}

TEST(DatabaseOpen, RefusesForeignStoresAndLayouts) {
  TempDir dir;
  std::string folder = (fs::path(dir.path()) / databaseFolderName("x")).string();
  {  // data without a metadata record
    auto e = engine::TachyonEngine::New(folder);
    ASSERT_TRUE(e);
    ASSERT_TRUE((*e)->Put(Background(), "foreign", "1"));
    ASSERT_TRUE((*e)->Close());
  }
  auto r = openTestDB(dir.path(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "doesn't look like a QuillaDB V6+ database, cannot open it");
  // fixMeta opens it as new.
  auto fixed = openTestDB(dir.path(), "x", {[](Options& o) { o.fixMeta = true; }});
  ASSERT_TRUE(fixed) << fixed.error().Message();
  ASSERT_TRUE((*fixed)->Close(nullptr));

  for (std::string layout : {"5.0.0", "6.2.0"}) {
    std::string name = "layout" + layout;
    std::string f = (fs::path(dir.path()) / databaseFolderName(name)).string();
    {
      auto e = engine::TachyonEngine::New(f);
      ASSERT_TRUE(e);
      DatabaseMeta m{Time::NowUTC(), Time(), layout, Time::NowUTC()};
      ASSERT_TRUE((*e)->Put(Background(), makeDBMetaKeyForEngine(), *kitbag::EncodeJSON(m)));
      ASSERT_TRUE((*e)->Close());
    }
    auto o = openTestDB(dir.path(), name);
    ASSERT_FALSE(o) << layout;
    EXPECT_EQ(o.error().Message(), "incompatible data layout version: " + layout +
                                       " (this build reads layouts from 6.0.0 up to 6.1.0)");
  }
}

TEST(DatabaseOpen, LoggerIsMandatoryAndLeavesFolderUnlocked) {
  TempDir dir;
  auto r = OpenOrCreateDatabase(dir.path(), "db", {WithOpenLockTimeout(50ms)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "logger is mandatory, use WithLogger() option to provide one");
  auto ok = openTestDB(dir.path(), "db");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE((*ok)->Close(nullptr));
}

TEST(DatabaseOpen, LimitOptions) {
  TempDir dir;
  auto plain = mustOpen(dir.path(), "a");
  EXPECT_EQ(plain->ResultSetDefaultLimit(), 1000);
  EXPECT_EQ(plain->ResultSetHardLimit(), 10000);
  EXPECT_EQ(plain->FinderBatchSize(), 10000);
  EXPECT_EQ(plain->hub().stripeCount(), 16384u);
  ASSERT_TRUE(plain->Close(nullptr));
  auto replaced =
      mustOpen(dir.path(), "b",
               {WithResultSetDefaultLimit(0), WithResultSetHardLimit(-5), WithFinderBatchSize(0),
                [](Options& o) { o.documentLockStripes = 100; }});
  EXPECT_EQ(replaced->ResultSetDefaultLimit(), 20000);
  EXPECT_EQ(replaced->ResultSetHardLimit(), 100000);
  EXPECT_EQ(replaced->FinderBatchSize(), 20000);
  EXPECT_EQ(replaced->hub().stripeCount(), 16384u);
  ASSERT_TRUE(replaced->Close(nullptr));
}

TEST(DatabaseClose, SecondCloseAndCallsAfterClose) {
  TempDir dir;
  auto db = mustOpen(dir.path());
  ASSERT_TRUE(db->Close(nullptr));
  EXPECT_TRUE(db->Close(nullptr));
  EXPECT_TRUE(db->Collection("c").error().Is(ErrEngineClosed));
  EXPECT_TRUE(db->ListCollections().error().Is(ErrEngineClosed));
  EXPECT_TRUE(db->Metadata().error().Is(ErrEngineClosed));
  EXPECT_TRUE(db->Engine().error().Is(ErrEngineClosed));
  EXPECT_TRUE(db->Stats().error().Is(ErrEngineClosed));
  EXPECT_TRUE(db->Transact(nullptr).error().Is(ErrEngineClosed));
  EXPECT_FALSE(db->IsEmpty());
  EXPECT_TRUE(db->Compact());
}

// Holds the first debug entry made on another thread after arming until the
// test releases it: a background cycle stopped at a known point.
struct Hold {
  std::atomic<bool> armed{false};
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

class HoldingLogger final : public logweave::Logger {
 public:
  explicit HoldingLogger(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  void Close() override { inner_->Close(); }
  void Flush() override { inner_->Flush(); }
  platform::Status Reconfigure(std::vector<logweave::LoggerOption> opts) override {
    return inner_->Reconfigure(std::move(opts));
  }
  logweave::LogEntry Sev(logweave::Severity s) override {
    if (s == logweave::SeverityDebug && std::this_thread::get_id() != owner_ &&
        hold_->armed.exchange(false)) {
      hold_->held.set_value();
      hold_->released.wait();
    }
    return inner_->Sev(s);
  }

 private:
  std::shared_ptr<Hold> hold_;
  std::shared_ptr<logweave::Logger> inner_ = logweave::NewDiscard();
  std::thread::id owner_ = std::this_thread::get_id();
};

TEST(DatabaseClose, DroppingTheLastHandleDuringAWorkerCycleEndsTheDatabaseFromOutside) {
  TempDir dir;
  auto hold = std::make_shared<Hold>();
  auto logger = std::make_shared<HoldingLogger>(hold);
  std::weak_ptr<logweave::Logger> loggerWatch = logger;
  auto db = mustOpen(dir.path(), "w", {WithLogger(std::move(logger)), WithCompactionInterval(1ms)});
  ASSERT_TRUE(db);
  hold->armed = true;
  hold->held.get_future().wait();  // a compaction cycle is running

  std::weak_ptr<DatabaseImpl> watch = db;
  const long before = watch.use_count();
  std::thread dropper([&] { db.reset(); });
  while (watch.use_count() >= before) std::this_thread::yield();  // the owner's handle is gone
  hold->release.set_value();
  dropper.join();
  // Dropping the handle stopped the worker and destroyed the database on the
  // dropping thread: nothing of it is left behind on the worker.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(loggerWatch.expired());
}

TEST(DatabaseClose, WorkersStopAtClose) {
  TempDir dir;
  auto hold = std::make_shared<Hold>();
  auto db = mustOpen(dir.path(), "w",
                     {WithLogger(std::make_shared<HoldingLogger>(hold)),
                      WithCompactionInterval(10ms), [](Options& o) { o.cleanupInterval = 10ms; }});
  ASSERT_TRUE(db);
  hold->armed = true;
  hold->held.get_future().wait();  // a worker cycle is running
  hold->release.set_value();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(db->Close(nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(DatabaseCounters, PersistAcrossReopenAsLittleEndianRows) {
  TempDir dir;
  {
    auto db = mustOpen(dir.path());
    db->counters().set("big", 1000);
    db->counters().set("small", 5);
    ASSERT_TRUE(db->Close(nullptr));
  }
  auto db = mustOpen(dir.path());
  EXPECT_EQ(db->counters().value("big"), 1000);
  EXPECT_EQ(db->counters().value("small"), 5);
  auto raw = db->engine()->Get(Background(), makeCollCounterKeyForEngine("big"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, std::string("\xE8\x03\0\0\0\0\0\0", 8));
  // Rows written as text load too; other text loads as 0.
  ASSERT_TRUE(db->engine()->Put(Background(), makeCollCounterKeyForEngine("txt"), "42"));
  ASSERT_TRUE(db->engine()->Put(Background(), makeCollCounterKeyForEngine("bad"), "abc"));
  db->loadCollCounters();
  EXPECT_EQ(db->counters().value("txt"), 42);
  EXPECT_EQ(db->counters().value("bad"), 0);
  EXPECT_TRUE(db->counters().exists("bad"));
  db->ApplyCounterDeltas({{"small", -7}, {"fresh", 0}});
  EXPECT_EQ(db->counters().value("small"), -2);
  EXPECT_FALSE(db->counters().exists("fresh"));
  ASSERT_TRUE(db->Close(nullptr));
}

TEST(DatabaseCounters, ConcurrentFirstUseNeverResetsACount) {
  TempDir dir;
  auto db = mustOpen(dir.path());
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        ASSERT_TRUE(newCollection(db, "c" + std::to_string(n)));
        db->counters().inc("c" + std::to_string(n), 1);
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int n = 0; n < 50; ++n) EXPECT_EQ(db->counters().value("c" + std::to_string(n)), 8);
  ASSERT_TRUE(db->Close(nullptr));
}

TEST(DatabaseMeta, DataLayoutStamp) {
  TempDir dir;
  auto db = mustOpen(dir.path());
  auto& eng = *db->engine();
  auto stamp = [&](const std::string& stored, bool hasRecord) {
    if (hasRecord) {
      DatabaseMeta m{Time::NowUTC(), Time(), stored, Time::NowUTC()};
      EXPECT_TRUE(eng.Put(Background(), makeDBMetaKeyForEngine(), *kitbag::EncodeJSON(m)));
    } else {
      EXPECT_TRUE(eng.Delete(Background(), makeDBMetaKeyForEngine()));
    }
    auto b = eng.EngineBatch(0);
    auto r = DatabaseImpl::stampDataLayoutWithBatch(Background(), eng, **b, "6.1.0");
    EXPECT_TRUE(r);
    EXPECT_TRUE((*b)->Commit(Background()));
    return r && *r;
  };
  EXPECT_FALSE(stamp("6.1.0", true));
  EXPECT_FALSE(stamp("6.2.0", true));
  EXPECT_TRUE(stamp("6.0.0", true));
  EXPECT_EQ(db->Metadata()->DataLayoutVersion, "6.1.0");
  EXPECT_TRUE(stamp("", true));
  EXPECT_TRUE(stamp("", false));
  auto m = db->Metadata();
  EXPECT_EQ(m->DataLayoutVersion, "6.1.0");
  EXPECT_FALSE(m->Created.IsZero());
  EXPECT_FALSE(m->LastOpened.IsZero());
  ASSERT_TRUE(db->Close(nullptr));
}

TEST(DatabaseCollections, ListStatsAndDrop) {
  TempDir dir;
  auto db = mustOpen(dir.path());
  auto users = db->Collection("users");
  ASSERT_TRUE(users) << users.error().Message();
  ASSERT_TRUE(db->Collection("admins"));
  ASSERT_TRUE((*users)->InsertJSON(nullptr, R"({"_id":"a","n":1})"));
  EXPECT_EQ(*db->ListCollections(), (std::vector<std::string>{"admins", "users"}));
  auto ex = db->ListCollectionsEx();
  ASSERT_TRUE(ex);
  EXPECT_EQ(*ex, (std::vector<CollectionInfo>{{"admins", 0}, {"users", 1}}));
  EXPECT_FALSE(db->IsEmpty());
  auto stats = db->Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["collectionCount"], 2);
  EXPECT_EQ((*stats)["collectionStats"]["users"]["estimatedDocCount"], 1);
  EXPECT_TRUE(stats->count("engine"));
  EXPECT_TRUE(stats->count("uptime"));

  ASSERT_TRUE(db->DropCollection("users"));
  EXPECT_EQ(*db->ListCollections(), std::vector<std::string>{"admins"});
  EXPECT_FALSE(db->counters().exists("users"));
  ASSERT_TRUE(db->Close(nullptr));
  auto again = mustOpen(dir.path());
  EXPECT_FALSE(again->counters().exists("users"));
  auto c = again->Collection("users");
  ASSERT_TRUE(c);
  EXPECT_EQ(*(*c)->Count(nullptr, CountMode::Exact), 0);
  ASSERT_TRUE(again->Close(nullptr));
}

TEST(DatabaseCollections, RefusesSeparatorBytesInNames) {
  TempDir dir;
  auto db = mustOpen(dir.path());
  auto r = db->Collection(std::string("a\x1f") + "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBadRequest));
  ASSERT_TRUE(db->Close(nullptr));
}

// The folder lock keeps a second process out. The helper below runs in a
// child process (the test binary started again) and is skipped otherwise.
TEST(DatabaseOpen, SecondProcessHelper) {
  const char* root = ::getenv("KX_DBCORE_SECOND_OPEN_ROOT");
  if (!root) GTEST_SKIP() << "runs only as the child of SecondProcessFailsAfterTimeout";
  auto r = OpenOrCreateDatabase(root, "shared",
                                {WithLogger(logweave::NewDiscard()), WithOpenLockTimeout(300ms)});
  std::printf("RESULT:%s\n", r ? "opened" : r.error().Message().c_str());
  std::fflush(stdout);
  if (r) (void)(*r)->Close(nullptr);
}

TEST(DatabaseOpen, SecondProcessFailsAfterTimeout) {
  TempDir dir;
  auto db = mustOpen(dir.path(), "shared");
  ASSERT_TRUE(db);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string cmd = "KX_DBCORE_SECOND_OPEN_ROOT='" + dir.path() + "' '" + self +
                    "' --gtest_filter=DatabaseOpen.SecondProcessHelper 2>&1";
  auto start = std::chrono::steady_clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_NE(out.find("RESULT:failed to lock file: lock timeout exceeded"), std::string::npos)
      << out;
  // The first open stays usable.
  auto c = db->Collection("c");
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->InsertJSON(nullptr, R"({"_id":"x"})"));
  ASSERT_TRUE(db->Close(nullptr));
}

}  // namespace
}  // namespace quilla::db
