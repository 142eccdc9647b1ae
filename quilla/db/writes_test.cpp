// Single-document writes, deletes, drops, reads and counts of the database
// core, through the collection handle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quilla/db/collection.h"
#include "quilla/db/database.h"
#include "quilla/db/database_testing.h"
#include "quilla/db/keys.h"
#include "quilla/errors.h"
#include "quilla/query_builder_impl.h"
#include "quilla/write_options.h"

namespace quilla::db {
namespace {

using namespace std::chrono_literals;
using platform::Background;
using testing::TempDir;

class DBTest : public testing::UsersDBTest {
 protected:
  bool hasKey(const std::string& k) { return *db->engine()->Exists(Background(), k); }
  int64_t countPrefix(const std::string& p) {
    int64_t n = 0;
    (void)db->engine()->Iterate(Background(), p, prefixEnd(p),
                                [&](std::string_view, std::string_view) {
                                  ++n;
                                  return platform::Result<bool>(true);
                                });
    return n;
  }
  std::vector<std::string> ids(const CursorPtr& c) {
    std::vector<std::string> out;
    while (c->Next()) out.push_back(*c->ID());
    return out;
  }
  void put(const std::string& id, Duration ttl = Duration::zero()) {
    auto r = users->SetJSON(nullptr, SetOpt()->WithTTL(ttl), R"({"_id":")" + id + R"(","n":1})");
    ASSERT_TRUE(r) << r.error().Message();
  }
};

TEST_F(DBTest, IDResolution) {
  auto gen = users->UpsertJSON(nullptr, R"({"_id":7,"a":1})");
  ASSERT_TRUE(gen);
  EXPECT_EQ(gen->size(), 27u);  // a KSUID replaced the number
  auto doc = users->Get(nullptr, *gen, nullptr);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)->ID(), *gen);
  auto empty = users->InsertJSON(nullptr, R"({"_id":"","a":1})");
  ASSERT_TRUE(empty);
  EXPECT_NE(*empty, "");
  EXPECT_EQ(*users->InsertJSON(nullptr, R"({"_id":"x"})"), "x");
  // Update mode: a missing id gets one and then fails as missing.
  EXPECT_TRUE(users->UpdateJSON(nullptr, R"({"a":1})").error().Is(ErrDocumentMissing));
  EXPECT_FALSE(users->InsertJSON(nullptr, "not json"));
  auto bad = users->InsertJSON(nullptr, R"({"_id":"a\u001fb"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrBadRequest));
}

TEST_F(DBTest, ModesAndCounters) {
  EXPECT_TRUE(users->InsertJSON(nullptr, R"({"_id":"a"})"));
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 1);
  auto again = users->InsertJSON(nullptr, R"({"_id":"a"})");
  EXPECT_TRUE(again.error().Is(ErrDocumentExists));
  EXPECT_EQ(again.error().Message(), "cannot insert, document already exists");
  EXPECT_TRUE(users->UpsertJSON(nullptr, R"({"_id":"a","v":2})"));
  EXPECT_TRUE(users->UpdateJSON(nullptr, R"({"_id":"a","v":3})"));
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 1);
  auto missing = users->UpdateJSON(nullptr, R"({"_id":"b"})");
  EXPECT_TRUE(missing.error().Is(ErrDocumentMissing));
  EXPECT_FALSE(hasKey(makeDocIdForEngine("users", "b")));
  EXPECT_TRUE(users->UpsertJSON(nullptr, R"({"_id":"b"})"));
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 2);
  EXPECT_EQ(*users->GetJSON(nullptr, "a", nullptr), R"({"_id":"a","v":3})");

  // Extended metadata from the options.
  ASSERT_TRUE(users->SetJSON(nullptr, SetOpt()->WithExtMetaJSON(R"({"o":"x"})"), R"({"_id":"e"})"));
  EXPECT_EQ((*users->Get(nullptr, "e", nullptr))->ExtendedMetadata(), R"({"o":"x"})");

  ASSERT_TRUE(users->Delete(nullptr, "a"));
  ASSERT_TRUE(users->Delete(nullptr, "nope"));
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 2);
  EXPECT_TRUE(users->Exists(nullptr, "a").error().Is(ErrDocumentNotFound));
  ASSERT_TRUE(users->DeleteMany(nullptr, {"b", "e", "zz"}));
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 0);
}

TEST_F(DBTest, SetManyIsAllOrNothing) {
  EXPECT_TRUE(users->InsertJSON(nullptr, R"({"_id":"b"})"));
  auto r = users->InsertManyJSON(nullptr, {R"({"_id":"a"})", R"({"_id":"b"})", R"({"_id":"c"})"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDocumentExists));
  EXPECT_FALSE(hasKey(makeDocIdForEngine("users", "a")));
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 1);
  auto ok = users->InsertManyJSON(nullptr, {R"({"_id":"a"})", R"({"n":1})"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], "a");
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 3);
  EXPECT_TRUE(users->InsertManyJSON(nullptr, {})->empty());
}

TEST_F(DBTest, TTLRowsFollowWrites) {
  std::string key = makeDocIdForEngine("users", "t");
  put("t", 1h);
  auto doc = users->Get(nullptr, "t", nullptr);
  ASSERT_TRUE(doc);
  auto meta = (*doc)->Metadata();
  EXPECT_EQ(meta.Expiration - meta.Timestamp, std::chrono::nanoseconds(1h).count());
  auto back = db->engine()->Get(Background(), makeTtlMetaKeyForEngine(key));
  ASSERT_TRUE(back);
  EXPECT_EQ(*db->engine()->Get(Background(), *back), key);
  put("t", 2h);
  EXPECT_FALSE(hasKey(*back));  // the old expiry's row is gone
  EXPECT_EQ(countPrefix("t\x1f"), 1);
  EXPECT_EQ(countPrefix("z\x1f"), 1);
  put("t");  // no TTL: never expires
  EXPECT_EQ(countPrefix("t\x1f"), 0);
  EXPECT_EQ(countPrefix("z\x1f"), 0);
  put("u", 1h);
  ASSERT_TRUE(users->Delete(nullptr, "u"));
  EXPECT_EQ(countPrefix("t\x1f"), 0);
  EXPECT_EQ(countPrefix("z\x1f"), 0);
}

TEST_F(DBTest, ReadsSkipExpiredDocuments) {
  put("live");
  ASSERT_TRUE(users->SetJSON(nullptr, SetOpt()->WithTTL(1ns), R"({"_id":"gone"})"));
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(users->Get(nullptr, "gone", nullptr).error().Is(ErrDocumentNotFound));
  EXPECT_TRUE(users->Exists(nullptr, "gone").error().Is(ErrDocumentNotFound));
  // An expired document still stored counts as existing for insert.
  EXPECT_TRUE(users->InsertJSON(nullptr, R"({"_id":"gone"})").error().Is(ErrDocumentExists));
  // Three count modes.
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 2);
  EXPECT_EQ(*users->Count(nullptr, CountMode::Fast), 2);
  EXPECT_EQ(*users->Count(nullptr, CountMode::Exact), 1);
  EXPECT_EQ(*users->Count(nullptr, static_cast<CountMode>(3)), 1);
  EXPECT_EQ(*users->Count(nullptr, CountMode::Estimated), 1);  // refreshed by the exact count
}

TEST_F(DBTest, CountCancelled) {
  put("a");
  auto [ctx, cancel] = platform::WithCancel(Background());
  cancel();
  auto r = users->Count(ctx, CountMode::Exact);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context cancelled during count: context canceled");
}

TEST_F(DBTest, BoundedCount) {
  for (auto id : {"a", "b", "c"}) put(id);
  struct Case {
    int64_t skip, limit, count;
    bool partial;
  };
  for (auto c : std::vector<Case>{{0, 3, 3, false},
                                  {0, 5, 3, false},
                                  {0, 2, 2, true},
                                  {1, 1, 1, true},
                                  {1, 2, 2, false},
                                  {5, 2, 0, false}}) {
    auto r = users->CountBounded(nullptr, c.skip, c.limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Count, c.count) << c.skip << "/" << c.limit;
    EXPECT_EQ(r->Partial, c.partial) << c.skip << "/" << c.limit;
  }
  EXPECT_EQ(users->CountBounded(nullptr, -1, 0).error().Message(), "skip cannot be negative");
  EXPECT_EQ(users->CountBounded(nullptr, 0, 0).error().Message(),
            "limit must be greater than zero");
}

TEST_F(DBTest, GetManySelectors) {
  for (auto id : {"a", "ab", "abc", "b", "ba", "bz", "c", "ca", "cz", "d"}) put(id);
  auto byIDs = users->GetManyEx(nullptr, GetByCond::IDs, 2, 0, {"a", "b", "nope", "d"});
  ASSERT_TRUE(byIDs);
  auto got = ids(*byIDs);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"d"}));

  auto pre = users->GetMany(nullptr, GetByCond::Prefix, {"a", "ab"});
  EXPECT_EQ(ids(*pre), (std::vector<std::string>{"a", "ab", "abc", "ab", "abc"}));
  auto preRev = users->GetManyEx(nullptr, GetByCond::PrefixReverse, 1, 2, {"a"});
  EXPECT_EQ(ids(*preRev), (std::vector<std::string>{"ab", "a"}));

  auto range = users->GetMany(nullptr, GetByCond::Range, {"b", "c"});
  EXPECT_EQ(ids(*range), (std::vector<std::string>{"b", "ba", "bz", "c", "ca", "cz"}));
  auto rev = users->GetManyEx(nullptr, GetByCond::RangeReverse, 0, 2, {"b", "c"});
  EXPECT_EQ(ids(*rev), (std::vector<std::string>{"cz", "ca"}));

  EXPECT_EQ(users->GetMany(nullptr, GetByCond::Range, {"b"}).error().Message(),
            "GetByRange requires exactly 2 strings (start and end)");
  EXPECT_EQ(users->GetMany(nullptr, GetByCond::RangeReverse, {"a", "b", "c"}).error().Message(),
            "GetByRangeReverse requires exactly 2 strings (start and end)");
  EXPECT_EQ(users->GetMany(nullptr, static_cast<GetByCond>(7), {}).error().Message(),
            "invalid GetByCond value: 7");
}

TEST_F(DBTest, HardLimitCapsMultiGets) {
  ASSERT_TRUE(db->Close(nullptr));
  open({WithResultSetHardLimit(3)});
  for (auto id : {"a", "b", "c", "d", "e"}) put(id);
  EXPECT_EQ(*(*users->GetMany(nullptr, GetByCond::Prefix, {""}))->Count(), 3);
  EXPECT_EQ(*(*users->GetManyEx(nullptr, GetByCond::Prefix, 0, 50, {""}))->Count(), 3);
  EXPECT_EQ(*(*users->GetManyEx(nullptr, GetByCond::Prefix, 0, 2, {""}))->Count(), 2);
}

TEST_F(DBTest, GetWithCondition) {
  ASSERT_TRUE(users->InsertJSON(nullptr, R"({"_id":"a","age":30})"));
  QueryBuilderImpl q;
  q.Where("age", "$gt", {Any(40)});
  auto group = q.GetConditionTree();
  EXPECT_TRUE(users->Get(nullptr, "a", group).error().Is(ErrDocumentNotFound));
  QueryBuilderImpl q2;
  q2.Where("age", "$lt", {Any(40)});
  EXPECT_TRUE(users->Get(nullptr, "a", q2.GetConditionTree()));
}

TEST_F(DBTest, UniqueIndexUpkeepAndConcurrentWriters) {
  auto container = db->indexes().get("users");
  ASSERT_TRUE(container);
  ASSERT_TRUE(container->Add("email", "by_email", IndexType::Unique));
  ASSERT_TRUE(users->InsertJSON(nullptr, R"({"_id":"a","email":"x@y"})"));
  EXPECT_FALSE(users->InsertJSON(nullptr, R"({"_id":"b","email":"x@y"})"));
  EXPECT_EQ(countPrefix("ix\x1fusers\x1f"), 1);
  ASSERT_TRUE(users->UpsertJSON(nullptr, R"({"_id":"a","email":"z@y"})"));
  EXPECT_TRUE(users->InsertJSON(nullptr, R"({"_id":"b","email":"x@y"})"));
  ASSERT_TRUE(users->DeleteMany(nullptr, {"a", "b"}));
  EXPECT_EQ(countPrefix("ix\x1fusers\x1f"), 0);

  // Writers of different ids holding one unique value: exactly one wins.
  for (int round = 0; round < 5; ++round) {
    std::string email = "r" + std::to_string(round);
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i) {
      ts.emplace_back([&, i] {
        auto id = "w" + std::to_string(round) + "_" + std::to_string(i);
        if (users->InsertJSON(nullptr, R"({"_id":")" + id + R"(","email":")" + email + R"("})")) {
          ++wins;
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins, 1) << email;
  }
}

TEST_F(DBTest, DropRemovesEverythingInOneBatch) {
  auto container = db->indexes().get("users");
  ASSERT_TRUE(container->Add("n", "by_n", IndexType::General));
  put("a", 1h);
  put("b");
  ASSERT_TRUE(db->Collection("other"));
  ASSERT_TRUE((*db->Collection("other"))->InsertJSON(nullptr, R"({"_id":"keep"})"));
  ASSERT_TRUE(users->Drop(nullptr));
  EXPECT_EQ(countPrefix(makeCollDocumentPrefixForEngine("users")), 0);
  EXPECT_EQ(countPrefix("ix\x1fusers\x1f"), 0);
  EXPECT_EQ(countPrefix("im\x1fusers\x1f"), 0);
  EXPECT_EQ(countPrefix("t\x1f"), 0);
  EXPECT_FALSE(hasKey(makeCollMetaKeyForEngine("users")));
  EXPECT_FALSE(hasKey(makeCollCounterKeyForEngine("users")));
  EXPECT_FALSE(db->indexes().get("users")->HasIndex("by_n"));
  EXPECT_TRUE(hasKey(makeDocIdForEngine("other", "keep")));
}

TEST_F(DBTest, ClosedEngineRefusesWrites) {
  ASSERT_TRUE(db->Close(nullptr));
  EXPECT_TRUE(users->InsertJSON(nullptr, R"({"_id":"a"})").error().Is(ErrEngineClosed));
  EXPECT_TRUE(users->Get(nullptr, "a", nullptr).error().Is(ErrEngineClosed));
  EXPECT_TRUE(users->Count(nullptr, CountMode::Exact).error().Is(ErrEngineClosed));
  db = nullptr;
}

TEST_F(DBTest, FindRunsOnTheCollection) {
  auto q = users->Find();
  ASSERT_TRUE(q);
  auto run = q->Run(nullptr);
  ASSERT_FALSE(run.err) << run.err.Message();
  ASSERT_NE(run.cursor, nullptr);
  EXPECT_EQ(*run.cursor->Count(), 0);
}

}  // namespace
}  // namespace quilla::db
