#include "quilla/db/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "quilla/db/database.h"
#include "quilla/db/database_testing.h"

namespace quilla::db {
namespace {

using namespace std::chrono_literals;
using platform::Background;
using platform::Ctx;
using platform::Status;
using testing::TempDir;

TEST(LockHub, StripeOfUsersA1) {
  EXPECT_EQ(fnv1aDocHash("users", "a1"), 0xD131C92Au);
  LockHub hub;
  EXPECT_EQ(hub.docStripeIdx("users", "a1"), 2346u);
  LockHub small(8);
  EXPECT_EQ(small.docStripeIdx("users", "a1"), 0xD131C92Au & 7u);
}

TEST(LockHub, CollectionLockIsCreatedOnceUnderConcurrentFirstUse) {
  LockHub hub;
  std::vector<CtxRWMutex*> seen(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = &hub.collMutex("c"); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(CtxRWMutex, WriterPreferenceAndCancellation) {
  CtxRWMutex mu;
  ASSERT_TRUE(mu.tryLock(false));
  // A waiting writer holds back new readers.
  std::atomic<bool> writerIn{false};
  std::thread w([&] {
    ASSERT_TRUE(mu.lock(Background(), true));
    writerIn = true;
    mu.unlock(true);
  });
  for (int i = 0; i < 200 && mu.tryLock(false); ++i) {
    mu.unlock(false);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(mu.tryLock(false));
  auto [ctx, cancel] = platform::WithTimeout(Background(), 50ms);
  auto st = mu.lock(ctx, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(platform::ErrDeadlineExceeded));
  EXPECT_FALSE(writerIn);
  mu.unlock(false);
  w.join();
  EXPECT_TRUE(writerIn);
  EXPECT_TRUE(mu.tryLock(true));
  mu.unlock(true);
}

class LockWrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testing::openTestDB(dir.path());
    ASSERT_TRUE(d) << d.error().Message();
    db = *d;
  }
  void TearDown() override {
    if (db) (void)db->Close(nullptr);
  }
  TempDir dir;
  DatabaseImplPtr db;
};

TEST_F(LockWrappers, HoldsCollectionsSharedAndStripesExclusive) {
  std::map<std::string, std::vector<std::string>> ids{{"c1", {"x", "x", ""}}, {"c2", {}}};
  auto st = db->withDocumentWriteLocksByCollection(nullptr, ids, [&](const Ctx&) -> Status {
    EXPECT_FALSE(db->hub().collMutex("c1").tryLock(true));
    EXPECT_FALSE(db->hub().collMutex("c2").tryLock(true));
    EXPECT_TRUE(db->hub().collMutex("c2").tryLock(false));  // shared only
    db->hub().collMutex("c2").unlock(false);
    EXPECT_FALSE(db->hub().stripe(db->hub().docStripeIdx("c1", "x")).tryLock(true));
    return platform::Fail(platform::errors::New("inner"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "inner");
  // Everything is given back, also when the function fails.
  EXPECT_TRUE(db->hub().collMutex("c1").tryLock(true));
  db->hub().collMutex("c1").unlock(true);
  EXPECT_TRUE(db->hub().stripe(db->hub().docStripeIdx("c1", "x")).tryLock(true));
  db->hub().stripe(db->hub().docStripeIdx("c1", "x")).unlock(true);
}

TEST_F(LockWrappers, EmptyIDRunsWithoutLocking) {
  ASSERT_TRUE(db->hub().collMutex("c").tryLock(true));
  bool ran = false;
  auto st = db->withDocumentWriteLock(nullptr, "c", "", [&](const Ctx&) -> Status {
    ran = true;
    return platform::Ok();
  });
  EXPECT_TRUE(st);
  EXPECT_TRUE(ran);
  db->hub().collMutex("c").unlock(true);
}

TEST_F(LockWrappers, CancelledWaitReportsContextAndLeavesNothingHeld) {
  auto& stripe = db->hub().stripe(db->hub().docStripeIdx("c", "d1"));
  ASSERT_TRUE(stripe.tryLock(true));
  auto [ctx, cancel] = platform::WithTimeout(Background(), 30ms);
  auto st = db->withDocumentWriteLock(ctx, "c", "d1", [](const Ctx&) { return platform::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to acquire document write lock: context deadline exceeded");
  // The collection lock taken before the stripe was given back.
  EXPECT_TRUE(db->hub().collMutex("c").tryLock(true));
  db->hub().collMutex("c").unlock(true);
  stripe.unlock(true);
  EXPECT_TRUE(stripe.tryLock(true));
  stripe.unlock(true);
}

TEST_F(LockWrappers, CollectionWriteLockWaitsForDocumentWrites) {
  std::atomic<bool> inWrite{false}, release{false}, dropRan{false};
  std::thread writer([&] {
    (void)db->withDocumentWriteLock(nullptr, "c", "d", [&](const Ctx&) {
      inWrite = true;
      while (!release) std::this_thread::sleep_for(1ms);
      EXPECT_FALSE(dropRan);
      return platform::Ok();
    });
  });
  while (!inWrite) std::this_thread::sleep_for(1ms);
  std::thread dropper([&] {
    EXPECT_TRUE(db->withCollectionWriteLock(nullptr, "c", [&](const Ctx&) {
      dropRan = true;
      return platform::Ok();
    }));
  });
  // The dropper waits for the collection lock the writer holds shared.
  while (!db->hub().collMutex("c").HasWaitingWriter()) std::this_thread::yield();
  EXPECT_FALSE(dropRan);
  release = true;
  writer.join();
  dropper.join();
  EXPECT_TRUE(dropRan);
}

TEST(FileLock, SecondLockTimesOut) {
  TempDir dir;
  std::string path = dir.path() + "/sub/quilla.lock";
  auto first = tryToLock(path, 1s, 0, 0);
  ASSERT_TRUE(first) << first.error().Message();
  auto start = std::chrono::steady_clock::now();
  auto second = tryToLock(path, 10ms, 0, 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "failed to lock file: lock timeout exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  ASSERT_TRUE((*first)->Unlock());
  auto third = tryToLock(path, 10ms, 0, 0);
  EXPECT_TRUE(third);
}

}  // namespace
}  // namespace quilla::db
