// Collection batches: staged reads and writes, collected errors and the
// refused commit, counters, many-document reads over the batch's view, lock
// accumulation and waits, automatic commits.
#include "quilla/db/coll_batch.h"

#include <gtest/gtest.h>

#include <cmath>

#include "quilla/db/collection.h"
#include "quilla/db/database_testing.h"
#include "quilla/db/keys.h"
#include "quilla/errors.h"
#include "quilla/query_builder_impl.h"
#include "quilla/write_options.h"

namespace quilla::db {
namespace {

using namespace std::chrono_literals;
using platform::Background;

class BatchTest : public testing::UsersDBTest {
 protected:
  std::unique_ptr<Batch> batch(int threshold = 0, platform::Ctx ctx = nullptr) {
    auto b = users->Batch(ctx, threshold);
    EXPECT_TRUE(b) << b.error().Message();
    return b ? std::move(*b) : nullptr;
  }
  void put(const std::string& id, const std::string& extra = "") {
    ASSERT_TRUE(users->UpsertJSON(nullptr, R"({"_id":")" + id + "\"" + extra + "}"));
  }
  // A stored envelope written as given (expired or undecodable rows).
  void putRaw(const std::string& id, const std::string& env) {
    ASSERT_TRUE(db->engine()->Put(Background(), makeDocIdForEngine("users", id), env));
  }
  bool stored(const std::string& id) { return bool(users->Get(nullptr, id, nullptr)); }
  int64_t count() { return *users->Count(nullptr, CountMode::Estimated); }
  static std::vector<std::string> ids(const CursorPtr& c) { return *c->AllIDs(); }
};

using Ids = std::vector<std::string>;

TEST_F(BatchTest, ReadsSeeStagedWorkThatStaysInvisibleUntilCommit) {
  put("old");
  auto b = batch();
  ASSERT_TRUE(b->InsertJSON(R"({"_id":"a","n":1})"));
  EXPECT_EQ(*b->GetJSON("a", nullptr), R"({"_id":"a","n":1})");
  ASSERT_TRUE(b->Delete("old"));
  EXPECT_FALSE(*b->Exists("old"));
  EXPECT_TRUE(b->Get("old", nullptr).error().Is(ErrDocumentNotFound));
  EXPECT_FALSE(stored("a"));
  EXPECT_TRUE(stored("old"));

  // A condition that does not match reads as not found.
  auto q = std::make_unique<QueryBuilderImpl>();
  q->Where("n", "$eq", {2});
  EXPECT_TRUE(b->Get("a", q->GetConditionTree()).error().Is(ErrDocumentNotFound));
  Any decoded;
  ASSERT_TRUE(b->GetAndDecode("a", &decoded, nullptr));
  EXPECT_EQ(decoded["n"], 1);
  EXPECT_EQ(b->GetAndDecode("a", nullptr, nullptr).error().Message(),
            "target object cannot be nil");

  ASSERT_TRUE(b->Commit());
  EXPECT_TRUE(stored("a"));
  EXPECT_FALSE(stored("old"));
}

TEST_F(BatchTest, CollectedErrorRefusesCommit) {
  put("dup");
  auto b = batch();
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(b->InsertJSON(R"({"_id":"d)" + std::to_string(i) + "\"}"));
  auto refused = b->InsertJSON(R"({"_id":"dup"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrDocumentExists);  // the sentinel itself

  auto st = b->Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrBatchHasErrors);
  auto errs = b->Errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].Is(ErrDocumentExists));
  EXPECT_FALSE(stored("d0"));
  EXPECT_EQ(count(), 1);

  EXPECT_TRUE(b->Rollback());
  EXPECT_TRUE(b->Rollback());
  EXPECT_EQ(b->Commit().error(), ErrEngineClosed);
  // Its locks are gone: another batch writes the same documents at once.
  auto other = batch(0, platform::WithTimeout(Background(), 2s).first);
  ASSERT_TRUE(other->UpsertJSON(R"({"_id":"d0"})"));
  ASSERT_TRUE(other->Commit());
}

TEST_F(BatchTest, WhatIsCollectedAndWhatIsOnlyReturned) {
  auto b = batch();
  Any bad = {{"_id", "x"}, {"v", std::nan("")}};
  auto enc = b->Set(nullptr, bad);
  ASSERT_FALSE(enc);
  EXPECT_TRUE(enc.error().Message().starts_with("failed to encode object to JSON"));
  EXPECT_TRUE(b->GetMany(GetByCond::RangeReverse, {"a"}).error().Message() ==
              "GetByRangeReverse requires exactly 2 strings (start and end)");
  EXPECT_EQ(b->GetManyEx(static_cast<GetByCond>(7), 0, 0, {}).error().Message(),
            "invalid GetByCond value: 7");
  EXPECT_TRUE(b->Errors().empty());
  ASSERT_TRUE(b->UpsertJSON(R"({"_id":"ok"})"));
  ASSERT_TRUE(b->Commit());
  EXPECT_TRUE(stored("ok"));

  auto c = batch();
  auto upd = c->UpdateJSON(R"({"a":1})");
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().Message(), "document must have an `_id` field");
  EXPECT_TRUE(c->Delete("a\x1f"
                        "b")
                  .error()
                  .Is(ErrBadRequest));
  EXPECT_EQ(c->Errors().size(), 2u);
  EXPECT_EQ(c->Commit().error(), ErrBatchHasErrors);
}

TEST_F(BatchTest, CommitMovesTheCounterByNetNewDocuments) {
  put("x");
  put("y");
  auto b = batch();
  for (auto id : {"n1", "n2", "n3"})
    ASSERT_TRUE(b->InsertJSON(R"({"_id":")" + std::string(id) + "\"}"));
  ASSERT_TRUE(b->UpsertJSON(R"({"_id":"x","v":2})"));
  ASSERT_TRUE(b->Delete("y"));
  ASSERT_TRUE(b->Delete("absent"));
  ASSERT_TRUE(b->UpsertJSON(R"({"_id":"n1","v":2})"));  // staged earlier: not new again
  EXPECT_EQ(count(), 2);
  ASSERT_TRUE(b->Commit());
  EXPECT_EQ(count(), 4);
  EXPECT_EQ(*users->Count(nullptr, CountMode::Exact), 4);
}

TEST_F(BatchTest, ManyDocumentReadsOverTheBatchView) {
  for (auto id : {"a", "b", "bb", "c", "cc", "p1", "p3"}) put(id);
  auto b = batch();
  ASSERT_TRUE(b->InsertJSON(R"({"_id":"p2"})"));
  ASSERT_TRUE(b->InsertJSON(R"({"_id":"p4"})"));
  ASSERT_TRUE(b->Delete("p3"));

  EXPECT_EQ(ids(*b->GetMany(GetByCond::Prefix, {"p"})), (Ids{"p1", "p2", "p4"}));
  EXPECT_EQ(ids(*b->GetMany(GetByCond::PrefixReverse, {"p", "b"})),
            (Ids{"p4", "p2", "p1", "bb", "b"}));
  // Skip and limit count from the high end and across prefixes.
  EXPECT_EQ(ids(*b->GetManyEx(GetByCond::PrefixReverse, 2, 2, {"p", "b"})), (Ids{"p1", "bb"}));
  EXPECT_EQ(ids(*b->GetMany(GetByCond::Range, {"b", "c"})), (Ids{"b", "bb", "c", "cc"}));
  EXPECT_EQ(ids(*b->GetManyEx(GetByCond::RangeReverse, 1, 2, {"b", "c"})), (Ids{"c", "bb"}));
  // By ids: skip and limit count found documents, in the order asked.
  EXPECT_EQ(ids(*b->GetManyEx(GetByCond::IDs, 1, 1, {"zz", "p4", "a", "c"})), (Ids{"a"}));
  EXPECT_EQ(ids(*b->GetMany(GetByCond::IDs, {"p3", "p2", "a"})), (Ids{"p2", "a"}));
  ASSERT_TRUE(b->Rollback());
}

TEST_F(BatchTest, ExpiredAndUndecodableRows) {
  for (auto id : {"r1", "r3", "r4", "r5", "r6", "r7"}) put(id);
  putRaw("r2", R"({"meta":{"ts":1,"exp":2},"doc":{"_id":"r2"}})");
  putRaw("r35", "not json");
  auto b = batch();
  // The expired second row and the bad row count toward neither skip nor limit.
  EXPECT_EQ(ids(*b->GetManyEx(GetByCond::Prefix, 2, 3, {"r"})), (Ids{"r4", "r5", "r6"}));
  EXPECT_EQ(ids(*b->GetMany(GetByCond::IDs, {"r2", "r35", "r1"})), (Ids{"r1"}));
  EXPECT_TRUE(*b->Exists("r2"));
  EXPECT_TRUE(b->Get("r2", nullptr).error().Is(ErrDocumentNotFound));
  EXPECT_TRUE(b->Get("r35", nullptr)
                  .error()
                  .Message()
                  .starts_with("failed to decode raw JSON into document"));
  ASSERT_TRUE(b->Rollback());
}

TEST_F(BatchTest, SecondBatchBlockedOnAHeldStripeFailsAndCannotCommit) {
  put("a");
  auto first = batch();
  ASSERT_TRUE(first->UpsertJSON(R"({"_id":"a","by":"first"})"));

  auto [ctx, cancel] = platform::WithTimeout(Background(), 200ms);
  auto second = batch(0, ctx);
  ASSERT_TRUE(second->UpsertJSON(R"({"_id":"free","by":"second"})"));
  auto blocked = second->UpsertJSON(R"({"_id":"a","by":"second"})");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(),
            "failed to acquire batch document lock: context deadline exceeded");
  EXPECT_TRUE(blocked.error().Is(platform::ErrDeadlineExceeded));
  ASSERT_EQ(second->Errors().size(), 1u);
  EXPECT_EQ(second->Commit().error(), ErrBatchHasErrors);
  cancel();
  EXPECT_FALSE(stored("free"));

  ASSERT_TRUE(first->Commit());
  EXPECT_EQ(*users->GetJSON(nullptr, "a", nullptr), R"({"_id":"a","by":"first"})");
}

TEST_F(BatchTest, AnOpenBatchHoldsTheCollectionAgainstDrop) {
  auto b = batch();
  ASSERT_TRUE(b->UpsertJSON(R"({"_id":"a"})"));
  auto [ctx, cancel] = platform::WithTimeout(Background(), 100ms);
  EXPECT_FALSE(users->Drop(ctx));
  cancel();
  ASSERT_TRUE(b->Commit());
  EXPECT_TRUE(users->Drop(nullptr));
}

TEST_F(BatchTest, LocksAreReleasedOnceAfterARefusedCommitAndRollback) {
  auto b = batch();
  ASSERT_TRUE(b->UpsertJSON(R"({"_id":"a"})"));
  ASSERT_FALSE(b->UpdateJSON(R"({"_id":"missing"})"));
  EXPECT_FALSE(b->Commit());
  EXPECT_TRUE(b->Rollback());
  // Shared collection lock released exactly once: an exclusive taker gets in,
  // and after it a batch locks again.
  auto [ctx, cancel] = platform::WithTimeout(Background(), 2s);
  EXPECT_TRUE(db->withCollectionWriteLock(ctx, "users",
                                          [](const platform::Ctx&) { return platform::Ok(); }));
  cancel();
  auto again = batch(0, platform::WithTimeout(Background(), 2s).first);
  ASSERT_TRUE(again->UpsertJSON(R"({"_id":"a"})"));
  ASSERT_TRUE(again->Commit());
}

TEST_F(BatchTest, EndedBatchRefusesWork) {
  auto b = batch();
  ASSERT_TRUE(b->UpsertJSON(R"({"_id":"a"})"));
  ASSERT_TRUE(b->Commit());
  EXPECT_EQ(b->Commit().error(), ErrEngineClosed);
  EXPECT_EQ(b->UpsertJSON(R"({"_id":"b"})").error(), ErrEngineClosed);
  EXPECT_EQ(b->Delete("a").error(), ErrEngineClosed);
  EXPECT_EQ(b->Get("a", nullptr).error(), ErrEngineClosed);
  EXPECT_EQ(b->Exists("a").error(), ErrEngineClosed);
  EXPECT_EQ(b->GetMany(GetByCond::IDs, {"a"}).error(), ErrEngineClosed);
  EXPECT_TRUE(b->Rollback());
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(b->Errors().empty());

  ASSERT_TRUE(db->Close(nullptr));
  EXPECT_EQ(users->Batch(nullptr, 0).error(), ErrEngineClosed);
  db = nullptr;
}

TEST_F(BatchTest, AutomaticCommitsLandWholeDocumentsAndKeepCounters) {
  ASSERT_TRUE(users->EnsureIndices({{"byN", "n", {}, IndexType::General, "", ""}}));
  // Each new document stages two engine operations (its row and one index
  // entry): with a threshold of 3 the work lands after every second document.
  auto b = batch(3);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(
        b->InsertJSON(R"({"_id":"d)" + std::to_string(i) + R"(","n":)" + std::to_string(i) + "}"));
  }
  EXPECT_EQ(count(), 4);
  ASSERT_FALSE(b->InsertJSON(R"({"_id":"d1","n":1})"));
  EXPECT_EQ(b->Commit().error(), ErrBatchHasErrors);

  // d1..d4 landed with their index entries; d5 was dropped with the batch.
  EXPECT_EQ(count(), 4);
  EXPECT_EQ(*users->Count(nullptr, CountMode::Exact), 4);
  auto [idx, ok] = users->GetIndex("byN");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*idx->FindRange(Any(0), Any(10), 0), (Ids{"d1", "d2", "d3", "d4"}));
  EXPECT_FALSE(stored("d5"));

  // Deletes count down per automatic commit as well.
  auto del = batch(1);
  ASSERT_TRUE(del->Delete("d1"));
  EXPECT_EQ(count(), 3);
  ASSERT_TRUE(del->Rollback());
  EXPECT_EQ(count(), 3);
}

TEST_F(BatchTest, DeletingAStagedVersionRemovesItsIndexEntries) {
  ASSERT_TRUE(users->EnsureIndices({{"byN", "n", {}, IndexType::General, "", ""}}));
  ASSERT_TRUE(users->UpsertJSON(nullptr, R"({"_id":"a","n":0})"));
  auto b = batch();
  ASSERT_TRUE(b->UpsertJSON(R"({"_id":"a","n":2})"));
  ASSERT_TRUE(b->Delete("a"));
  ASSERT_TRUE(b->Commit());
  auto [idx, ok] = users->GetIndex("byN");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(idx->FindRange(Any(-10), Any(10), 0)->empty());
  EXPECT_EQ(count(), 0);
}

TEST_F(BatchTest, UniqueValuesAreLockedAcrossDocuments) {
  ASSERT_TRUE(users->EnsureIndices({{"byMail", "mail", {}, IndexType::Unique, "", ""}}));
  auto first = batch();
  ASSERT_TRUE(first->UpsertJSON(R"({"_id":"a","mail":"x@y"})"));
  auto [ctx, cancel] = platform::WithTimeout(Background(), 150ms);
  auto second = batch(0, ctx);
  // Another document with the same unique value waits for the first batch.
  EXPECT_TRUE(
      second->UpsertJSON(R"({"_id":"b","mail":"x@y"})").error().Is(platform::ErrDeadlineExceeded));
  cancel();
  ASSERT_TRUE(first->Commit());
}

}  // namespace
}  // namespace quilla::db
