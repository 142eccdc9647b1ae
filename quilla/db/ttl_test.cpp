#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quilla/db/collection.h"
#include "quilla/db/database.h"
#include "quilla/db/database_testing.h"
#include "quilla/db/keys.h"
#include "quilla/errors.h"
#include "quilla/write_options.h"

namespace quilla::db {
namespace {

using namespace std::chrono_literals;
using platform::Background;
using testing::TempDir;

class TTLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testing::openTestDB(dir.path());
    ASSERT_TRUE(d) << d.error().Message();
    db = *d;
    users = *db->Collection("users");
    ASSERT_TRUE(db->indexes().get("users")->Add("n", "by_n", IndexType::General));
  }
  void TearDown() override { (void)db->Close(nullptr); }
  int64_t countPrefix(const std::string& p) {
    int64_t n = 0;
    (void)db->engine()->Iterate(Background(), p, prefixEnd(p),
                                [&](std::string_view, std::string_view) {
                                  ++n;
                                  return platform::Result<bool>(true);
                                });
    return n;
  }

  TempDir dir;
  DatabaseImplPtr db;
  std::shared_ptr<CollectionEx> users;
};

TEST_F(TTLTest, OneSecondDocumentIsRemovedWithItsRowsAndCount) {
  ASSERT_TRUE(users->SetJSON(nullptr, SetOpt()->WithTTL(1s), R"({"_id":"short","n":1})"));
  ASSERT_TRUE(users->InsertJSON(nullptr, R"({"_id":"keep","n":2})"));
  EXPECT_EQ(countPrefix("ix\x1fusers\x1f"), 2);
  EXPECT_EQ(db->cleanupExpiredDocumentsPaced(100, 250us), 0);  // not due yet
  std::this_thread::sleep_for(1100ms);

  EXPECT_TRUE(users->Get(nullptr, "short", nullptr).error().Is(ErrDocumentNotFound));
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 2);
  EXPECT_EQ(*users->Count(nullptr, CountMode::Fast), 2);

  EXPECT_EQ(db->cleanupExpiredDocumentsPaced(100, 250us), 1);
  EXPECT_FALSE(*db->engine()->Exists(Background(), makeDocIdForEngine("users", "short")));
  EXPECT_EQ(countPrefix("t\x1f"), 0);
  EXPECT_EQ(countPrefix("z\x1f"), 0);
  EXPECT_EQ(countPrefix("ix\x1fusers\x1f"), 1);
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 1);
  EXPECT_TRUE(users->Get(nullptr, "keep", nullptr));
}

TEST_F(TTLTest, DocumentGivenNewExpiryAfterListingIsKept) {
  ASSERT_TRUE(users->SetJSON(nullptr, SetOpt()->WithTTL(1ms), R"({"_id":"a","n":1})"));
  std::string docKey = makeDocIdForEngine("users", "a");
  auto listed = db->engine()->Get(Background(), makeTtlMetaKeyForEngine(docKey));
  ASSERT_TRUE(listed);
  std::this_thread::sleep_for(5ms);
  // Rewritten without expiry between the listing and the clean-up's turn.
  ASSERT_TRUE(users->UpsertJSON(nullptr, R"({"_id":"a","n":2})"));
  ASSERT_TRUE(db->cleanupExpiredDocument("users", "a", docKey, *listed));
  auto doc = users->Get(nullptr, "a", nullptr);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)->JSON(), R"({"_id":"a","n":2})");
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 1);

  // A stale due row of a live document is dropped; the document stays.
  std::string stale = makeTtlDataKeyForEngine("711", docKey);
  ASSERT_TRUE(db->engine()->Put(Background(), stale, docKey));
  db->cleanupExpiredDocumentsPaced(100, 250us);
  EXPECT_FALSE(*db->engine()->Exists(Background(), stale));
  EXPECT_TRUE(users->Get(nullptr, "a", nullptr));
}

TEST_F(TTLTest, OrphanRowsAreRemovedWithoutCounting) {
  std::string docKey = makeDocIdForEngine("users", "ghost");
  std::string dataKey = makeTtlDataKeyForEngine("711", docKey);
  ASSERT_TRUE(db->engine()->Put(Background(), dataKey, docKey));
  ASSERT_TRUE(db->engine()->Put(Background(), makeTtlMetaKeyForEngine(docKey), dataKey));
  db->counters().set("users", 4);
  EXPECT_EQ(db->cleanupExpiredDocumentsPaced(100, 250us), 1);
  EXPECT_EQ(countPrefix("t\x1f"), 0);
  EXPECT_EQ(countPrefix("z\x1f"), 0);
  EXPECT_EQ(db->counters().value("users"), 4);
}

TEST_F(TTLTest, CleanupWaitsForTheDocumentLockAndClosedDatabaseRunsNoPass) {
  ASSERT_TRUE(users->SetJSON(nullptr, SetOpt()->WithTTL(1ms), R"({"_id":"a","n":1})"));
  std::this_thread::sleep_for(5ms);
  auto& stripe = db->hub().stripe(db->hub().docStripeIdx("users", "a"));
  ASSERT_TRUE(stripe.tryLock(true));
  std::promise<int64_t> removed;
  std::thread cleanup([&] { removed.set_value(db->cleanupExpiredDocumentsPaced(100, 250us)); });
  // The clean-up waits for the document's lock and removes nothing meanwhile.
  while (!stripe.HasWaitingWriter()) std::this_thread::yield();
  EXPECT_EQ(countPrefix(makeCollDocumentPrefixForEngine("users")), 1);
  stripe.unlock(true);
  cleanup.join();
  EXPECT_EQ(removed.get_future().get(), 1);
  EXPECT_EQ(countPrefix(makeCollDocumentPrefixForEngine("users")), 0);

  ASSERT_TRUE(users->SetJSON(nullptr, SetOpt()->WithTTL(1ms), R"({"_id":"b","n":1})"));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(db->Close(nullptr));
  EXPECT_EQ(db->cleanupExpiredDocumentsPaced(100, 250us), 0);
}

}  // namespace
}  // namespace quilla::db
