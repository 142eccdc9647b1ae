#include "quilla/db/transaction.h"

#include <gtest/gtest.h>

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

class TxTest : public testing::UsersDBTest {
 protected:
  std::unique_ptr<Transaction> begin(const platform::Ctx& ctx = nullptr) {
    auto tx = db->Transact(ctx);
    EXPECT_TRUE(tx) << (tx ? "" : tx.error().Message());
    return tx ? std::move(*tx) : nullptr;
  }
  std::shared_ptr<TransactionalCollection> view(Transaction& tx,
                                                const std::string& name = "users") {
    auto c = tx.Collection(name);
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }
  std::vector<std::string> ids(const CursorPtr& c) {
    std::vector<std::string> out;
    while (c->Next()) out.push_back(*c->ID());
    return out;
  }
};

TEST_F(TxTest, NestingRefused) {
  auto tx = begin();
  auto ctx = contextWithTransaction(Background(), static_cast<TxHandle&>(*tx).context());
  auto nested = db->Transact(ctx);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), "nested transactions are not supported");
  // The database's own writes start a transaction too and are refused alike.
  EXPECT_TRUE(users->InsertJSON(ctx, R"({"_id":"a"})").error().Is(ErrNestedTransaction));
  EXPECT_TRUE(tx->Rollback());
}

TEST_F(TxTest, SnapshotIsolationAndReadOwnWrites) {
  ASSERT_TRUE(users->InsertJSON(nullptr, R"({"_id":"a","v":1})"));
  auto tx = begin();
  auto c = view(*tx);
  // A write by another writer after the start is not seen.
  ASSERT_TRUE(users->InsertJSON(nullptr, R"({"_id":"b","v":1})"));
  EXPECT_TRUE(c->Get(nullptr, "b", nullptr).error().Is(ErrDocumentNotFound));
  EXPECT_EQ(*c->Count(nullptr, CountMode::Estimated), 1);
  // Its own writes are.
  ASSERT_TRUE(c->UpsertJSON(nullptr, R"({"_id":"a","v":2})"));
  ASSERT_TRUE(c->InsertJSON(nullptr, R"({"_id":"c","v":3})"));
  EXPECT_EQ(*c->GetJSON(nullptr, "a", nullptr), R"({"_id":"a","v":2})");
  EXPECT_EQ(*c->Count(nullptr, CountMode::Exact), 2);
  // Nothing reaches the store before the commit.
  EXPECT_EQ(*users->GetJSON(nullptr, "a", nullptr), R"({"_id":"a","v":1})");
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(*users->GetJSON(nullptr, "a", nullptr), R"({"_id":"a","v":2})");
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 3);
}

TEST_F(TxTest, StagedDeleteHidesFromRangeAndCount) {
  for (auto id : {"a", "b", "bz", "c", "d", "dz", "e"}) {
    ASSERT_TRUE(users->InsertJSON(nullptr, std::string(R"({"_id":")") + id + "\"}"));
  }
  auto tx = begin();
  auto c = view(*tx);
  ASSERT_TRUE(c->Delete(nullptr, "c"));
  ASSERT_TRUE(c->InsertJSON(nullptr, R"({"_id":"ca"})"));
  EXPECT_EQ(ids(*c->GetMany(nullptr, GetByCond::Range, {"b", "d"})),
            (std::vector<std::string>{"b", "bz", "ca", "d", "dz"}));
  EXPECT_EQ(ids(*c->GetMany(nullptr, GetByCond::RangeReverse, {"b", "d"})),
            (std::vector<std::string>{"dz", "d", "ca", "bz", "b"}));
  EXPECT_EQ(ids(*c->GetMany(nullptr, GetByCond::Range, {"d", "b"})),
            (std::vector<std::string>{"ca"}));
  EXPECT_EQ(ids(*c->GetMany(nullptr, GetByCond::Prefix, {"c"})), std::vector<std::string>{"ca"});
  EXPECT_EQ(*c->Count(nullptr, CountMode::Fast), 7);
  auto bounded = c->CountBounded(nullptr, 0, 7);
  EXPECT_EQ(bounded->Count, 7);
  EXPECT_FALSE(bounded->Partial);
  bounded = c->CountBounded(nullptr, 0, 6);
  EXPECT_EQ(bounded->Count, 6);
  EXPECT_TRUE(bounded->Partial);
  EXPECT_TRUE(c->Get(nullptr, "c", nullptr).error().Is(ErrDocumentNotFound));
  EXPECT_TRUE(c->UpdateJSON(nullptr, R"({"_id":"c"})").error().Is(ErrDocumentMissing));
  auto byIDs = c->GetManyEx(nullptr, GetByCond::IDs, 1, 0, {"a", "c", "e", "nope"});
  EXPECT_EQ(ids(*byIDs), (std::vector<std::string>{"e"}));
  ASSERT_TRUE(tx->Rollback());
  EXPECT_TRUE(users->Get(nullptr, "c", nullptr));
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 7);
}

TEST_F(TxTest, CounterDeltas) {
  ASSERT_TRUE(users->InsertManyJSON(nullptr, {R"({"_id":"x"})", R"({"_id":"y"})"}));
  auto tx = begin();
  auto c = view(*tx);
  ASSERT_TRUE(c->UpsertJSON(nullptr, R"({"_id":"n"})"));
  ASSERT_TRUE(c->UpsertJSON(nullptr, R"({"_id":"n","v":2})"));  // staged: not counted twice
  EXPECT_TRUE(c->InsertJSON(nullptr, R"({"_id":"n"})").error().Is(ErrDocumentExists));
  ASSERT_TRUE(c->DeleteMany(nullptr, {"x", "y", "absent"}));
  ASSERT_TRUE(c->Delete(nullptr, "absent"));
  auto staged = static_cast<TxHandle&>(*tx).StagedMutations();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->counterDeltas, (std::map<std::string, int64_t>{{"users", -1}}));
  EXPECT_EQ(staged->deletes.size(), 2u);
  staged->counterDeltas["users"] = 100;  // a copy
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 1);
  EXPECT_EQ(*users->Count(nullptr, CountMode::Exact), 1);
}

TEST_F(TxTest, LockWaitTimeoutRollsBack) {
  auto holder = begin();
  ASSERT_TRUE(view(*holder)->UpsertJSON(nullptr, R"({"_id":"a"})"));

  auto tx = begin();
  auto c = view(*tx);
  ASSERT_TRUE(c->UpsertJSON(nullptr, R"({"_id":"mine"})"));
  // Timed from before the context starts, whose deadline the wait meets.
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = platform::WithTimeout(Background(), 200ms);
  auto r = c->Get(ctx, "a", nullptr);
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(r.error().Message(),
            "failed to acquire transaction document locks: context deadline exceeded");
  EXPECT_TRUE(c->Get(nullptr, "mine", nullptr).error().Is(ErrTransactionClosed));
  EXPECT_TRUE(tx->Commit().error().Is(ErrTransactionClosed));
  EXPECT_TRUE(tx->Collection("users").error().Is(ErrTransactionClosed));
  EXPECT_TRUE(tx->Rollback());
  // Its locks were released: another transaction takes "mine" at once.
  auto other = begin();
  auto [quick, cancel2] = platform::WithTimeout(Background(), 2s);
  EXPECT_TRUE(view(*other)->UpsertJSON(quick, R"({"_id":"mine"})"));
  EXPECT_TRUE(other->Commit());
  EXPECT_TRUE(holder->Commit());
}

TEST_F(TxTest, DoubleCommitAndRollbackAfterCommit) {
  auto tx = begin();
  ASSERT_TRUE(view(*tx)->InsertJSON(nullptr, R"({"_id":"a"})"));
  ASSERT_TRUE(tx->Commit());
  auto again = tx->Commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "transaction already closed");
  EXPECT_TRUE(tx->Rollback());
  EXPECT_TRUE(tx->Rollback());
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 1);
  auto empty = begin();
  EXPECT_TRUE(empty->Commit());
}

TEST_F(TxTest, CommitAfterContextCancelledWritesNothing) {
  auto [ctx, cancel] = platform::WithCancel(Background());
  auto tx = begin(ctx);
  ASSERT_TRUE(view(*tx)->InsertJSON(nullptr, R"({"_id":"a"})"));
  cancel();
  auto st = tx->Commit();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(platform::ErrCanceled));
  EXPECT_TRUE(users->Get(nullptr, "a", nullptr).error().Is(ErrDocumentNotFound));
  EXPECT_TRUE(tx->Rollback());
  // Its lock is free again.
  EXPECT_TRUE(users->InsertJSON(nullptr, R"({"_id":"a"})"));
}

TEST_F(TxTest, UpdateWithoutIDAndSameStripeIDs) {
  auto tx = begin();
  auto c = view(*tx);
  EXPECT_EQ(c->UpdateJSON(nullptr, R"({"v":1})").error().Message(),
            "document must have an `_id` field");
  auto gen = c->InsertJSON(nullptr, R"({"_id":5})");
  ASSERT_TRUE(gen);
  EXPECT_EQ(gen->size(), 27u);
  // Many touches of owned documents take no further lock.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->UpsertJSON(nullptr, R"({"_id":"same"})"));
  ASSERT_TRUE(tx->Commit());
}

TEST_F(TxTest, CloseEndsOpenTransactions) {
  auto tx = begin();
  auto c = view(*tx);
  ASSERT_TRUE(c->InsertJSON(nullptr, R"({"_id":"a"})"));
  ASSERT_TRUE(db->Close(nullptr));
  EXPECT_TRUE(tx->Commit().error().Is(ErrTransactionClosed));
  EXPECT_TRUE(c->Get(nullptr, "a", nullptr).error().Is(ErrTransactionClosed));
  EXPECT_TRUE(tx->Rollback());
  tx.reset();
  open();
  EXPECT_TRUE(users->Get(nullptr, "a", nullptr).error().Is(ErrDocumentNotFound));
}

TEST_F(TxTest, EncryptedDatabaseReadsThroughSnapshot) {
  ASSERT_TRUE(db->Close(nullptr));
  TempDir other;
  auto d = testing::openTestDB(other.path(), "sealed", {WithEncryption("pass phrase")});
  ASSERT_TRUE(d) << d.error().Message();
  db = *d;
  users = *db->Collection("users");
  ASSERT_TRUE(users->InsertJSON(nullptr, R"({"_id":"a","v":1})"));
  auto tx = begin();
  auto c = view(*tx);
  EXPECT_EQ(*c->GetJSON(nullptr, "a", nullptr), R"({"_id":"a","v":1})");
  EXPECT_EQ(*c->Count(nullptr, CountMode::Exact), 1);
  ASSERT_TRUE(c->Delete(nullptr, "a"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 0);
}

}  // namespace
}  // namespace quilla::db
