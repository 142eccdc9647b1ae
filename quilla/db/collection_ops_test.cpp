// The collection handle: opening a collection, the encoding forms, decoding,
// index operations and their cache upkeep, and a closed database.
#include <gtest/gtest.h>

#include <cmath>

#include "kitbag/jsonx.h"
#include "quilla/db/collection.h"
#include "quilla/db/database_testing.h"
#include "quilla/db/keys.h"
#include "quilla/errors.h"

namespace quilla::db {
namespace {

using platform::Background;
using Ids = std::vector<std::string>;

class CollTest : public testing::UsersDBTest {
 protected:
  static IndexDescription Single(std::string name, std::string field,
                                 IndexType t = IndexType::General) {
    return {std::move(name), std::move(field), {}, t, "", ""};
  }
};

TEST_F(CollTest, OpeningWritesMetadataOnceWithACounterOfZero) {
  std::string key = makeCollMetaKeyForEngine("fresh");
  EXPECT_FALSE(*db->engine()->Exists(Background(), key));
  ASSERT_TRUE(db->Collection("fresh"));
  auto stored = db->engine()->Get(Background(), key);
  ASSERT_TRUE(stored);
  CollectionMeta meta;
  ASSERT_TRUE(kitbag::DecodeJSON(*stored, &meta));
  EXPECT_EQ(meta.Name, "fresh");
  EXPECT_EQ(meta.Created.Offset(), 0);
  EXPECT_TRUE(stored->find("Z\"") != std::string::npos) << *stored;
  EXPECT_TRUE(db->counters().exists("fresh"));
  EXPECT_EQ(db->counters().value("fresh"), 0);

  // A row that exists while the counter is not loaded: nothing is written.
  ASSERT_TRUE(db->engine()->Put(Background(), key, R"({"name":"fresh","created":"x"})"));
  db->counters().erase("fresh");
  ASSERT_TRUE(db->Collection("fresh"));
  EXPECT_EQ(*db->engine()->Get(Background(), key), R"({"name":"fresh","created":"x"})");
}

TEST_F(CollTest, EncodingFormsAndDecode) {
  std::vector<Any> docs = {Any{{"_id", "a"}}, Any{{"_id", "b"}, {"v", std::nan("")}}};
  auto r = users->SetMany(nullptr, nullptr, docs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to encode object to JSON"));
  EXPECT_FALSE(users->Get(nullptr, "a", nullptr));

  ASSERT_TRUE(users->Insert(nullptr, Any{{"_id", "a"}, {"n", 1}}));
  EXPECT_TRUE(users->Insert(nullptr, Any{{"_id", "a"}}).error().Is(ErrDocumentExists));
  Any out;
  ASSERT_TRUE(users->GetAndDecode(nullptr, "a", &out, nullptr));
  EXPECT_EQ(out, (Any{{"_id", "a"}, {"n", 1}}));
  EXPECT_EQ(users->GetAndDecode(nullptr, "a", nullptr, nullptr).error().Message(),
            "target object cannot be nil");

  // No options: an upsert that stores a fresh id in the body.
  auto id = users->SetJSON(nullptr, nullptr, R"({"n":2})");
  ASSERT_TRUE(id);
  EXPECT_EQ(*users->GetJSON(nullptr, *id, nullptr), R"({"n":2,"_id":")" + *id + R"("})");
}

TEST_F(CollTest, EnsureIndicesBuildsOnlyNewIndices) {
  ASSERT_TRUE(users->UpsertJSON(nullptr, R"({"_id":"a","n":1,"m":"x"})"));
  ASSERT_TRUE(users->UpsertJSON(nullptr, R"({"_id":"b","n":2,"m":"y"})"));
  auto made = users->EnsureIndices({Single("byN", "n"), Single("byM", "m", IndexType::Unique)});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, (std::map<std::string, bool>{{"byM", true}, {"byN", true}}));
  EXPECT_TRUE(users->HasIndex("byN"));
  // Existing documents were indexed by the rebuild.
  auto [idx, ok] = users->GetIndex("byN");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*idx->Find(Any(2), 0), Ids{"b"});

  auto layout = db->Versions().second;
  auto again = users->EnsureIndices({Single("byN", "n"), Single("byM", "m", IndexType::Unique)});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::map<std::string, bool>{{"byM", false}, {"byN", false}}));
  EXPECT_EQ(db->Versions().second, layout);

  // A changed description replaces the index, and only it is rebuilt.
  auto changed = users->EnsureIndices({Single("byN", "m")});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (std::map<std::string, bool>{{"byN", true}}));
  auto [idx2, ok2] = users->GetIndex("byN");
  ASSERT_TRUE(ok2);
  EXPECT_EQ(idx2->Field(), "m");
  EXPECT_EQ(*idx2->Find(Any("y"), 0), Ids{"b"});

  EXPECT_FALSE(users->EnsureIndices({Single("", "n")}));
}

TEST_F(CollTest, IndexStatusesSortedByName) {
  ASSERT_TRUE(users->EnsureIndices({Single("b", "x"), Single("a", "y"), Single("C", "z")}));
  auto st = users->IndexStatuses();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->size(), 3u);
  EXPECT_EQ((*st)[0].Name, "C");
  EXPECT_EQ((*st)[1].Name, "a");
  EXPECT_EQ((*st)[2].Name, "b");
  for (const auto& s : *st) EXPECT_EQ(s.State, "ready");
  EXPECT_TRUE(db->Collection("bare").value()->IndexStatuses()->empty());
}

TEST_F(CollTest, DropAndRebuildKeepTheCacheCurrent) {
  ASSERT_TRUE(users->UpsertJSON(nullptr, R"({"_id":"a","n":1})"));
  ASSERT_TRUE(users->EnsureIndices({Single("byN", "n"), Single("byM", "m")}));
  ASSERT_TRUE(users->DropIndex(nullptr, "byN"));
  EXPECT_FALSE(users->HasIndex("byN"));
  EXPECT_TRUE(users->HasIndex("byM"));
  EXPECT_FALSE(users->DropIndex(nullptr, "byN"));  // gone already

  // A rebuild refills entries lost underneath the index.
  ASSERT_TRUE(users->EnsureIndices({Single("byN", "n")}));
  auto [idx, ok] = users->GetIndex("byN");
  ASSERT_TRUE(ok);
  ASSERT_TRUE(idx->Clear());
  EXPECT_TRUE(idx->Find(Any(1), 0)->empty());
  ASSERT_TRUE(users->RebuildIndices(nullptr, Duration::zero()));
  auto [fresh, ok2] = users->GetIndex("byN");
  ASSERT_TRUE(ok2);
  EXPECT_EQ(*fresh->Find(Any(1), 0), Ids{"a"});

  ASSERT_TRUE(users->DropAllIndices(nullptr));
  EXPECT_TRUE(users->ListAllIndices().empty());
  EXPECT_EQ(users->GetAllIndices()->GetIndices().size(), 0u);
}

TEST_F(CollTest, ClosedDatabase) {
  ASSERT_TRUE(db->Close(nullptr));
  auto closed = [](const platform::Error& e) { return e == ErrEngineClosed; };
  EXPECT_TRUE(closed(users->Count(nullptr, CountMode::Estimated).error()));
  EXPECT_TRUE(closed(users->CountBounded(nullptr, 0, 1).error()));
  EXPECT_TRUE(closed(users->GetMany(nullptr, GetByCond::IDs, {"a"}).error()));
  EXPECT_TRUE(closed(users->GetManyEx(nullptr, GetByCond::IDs, 0, 1, {"a"}).error()));
  EXPECT_TRUE(closed(users->Drop(nullptr).error()));
  EXPECT_TRUE(closed(users->DropIndex(nullptr, "x").error()));
  EXPECT_TRUE(closed(users->DropAllIndices(nullptr).error()));
  EXPECT_TRUE(closed(users->RebuildIndices(nullptr, Duration::zero()).error()));
  EXPECT_TRUE(closed(users->EnsureIndices({Single("x", "x")}).error()));
  EXPECT_TRUE(closed(users->IndexStatuses().error()));
  EXPECT_TRUE(users->Scroll(nullptr));
  EXPECT_TRUE(users->ScrollRange(nullptr, "a", "b"));
  EXPECT_EQ(users->Name(), "users");
  EXPECT_EQ(users->DBName(), "testdb");
  db = nullptr;
}

}  // namespace
}  // namespace quilla::db
