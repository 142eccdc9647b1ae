#include "quilla/db/indices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "quilla/db/compound_index.h"
#include "quilla/db/index_cache.h"
#include "quilla/db/index_testing.h"
#include "quilla/db/single_index.h"

namespace quilla::db {
namespace {

using testing::sep;
using Ids = std::vector<std::string>;

class IndicesTest : public testing::EngineTest {
 protected:
  IndicesImplPtr New() {
    auto c = newIndices(engine_, "users");
    EXPECT_TRUE(c);
    return *c;
  }
  // Indexes a stored document through the container, like the write path.
  platform::Status Write(IndicesImpl& c, std::string_view id, std::string_view json) {
    auto b = NewBatch();
    Any fields = Any::parse(json);
    if (auto st = c.IndexDocumentWithBatch(id, fields, *b); !st) return st;
    std::string env = std::string(R"({"meta":{"ts":1},"doc":)") + std::string(json) + "}";
    if (auto st = b->Put(makeDocIdForEngine("users", id), env); !st) return st;
    return b->Commit(platform::Background());
  }
  std::string IX() { return sep({"ix", "users", ""}); }
};

TEST_F(IndicesTest, ConstructionChecks) {
  auto a = newIndices(nullptr, "");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "index engine cannot be nil");
  auto b = newIndices(engine_, "");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "collection name cannot be empty");
}

TEST_F(IndicesTest, EmptyContainerWritesNothing) {
  auto c = New();
  Any doc = Any::parse(R"({"a":1})");
  EXPECT_TRUE(c->IndexDocument("x", doc));
  EXPECT_TRUE(c->UpdateDocument("x", doc, doc));
  EXPECT_TRUE(c->RemoveDocument("x", Any()));
  testing::RecordingBatch b;
  EXPECT_TRUE(c->IndexDocumentWithBatch("x", doc, b));
  EXPECT_TRUE(c->RemoveDocumentWithBatch("x", Any(), b));
  EXPECT_TRUE(b.puts.empty() && b.deletes.empty());
  EXPECT_TRUE(Keys("").empty());
  EXPECT_TRUE(c->Stats()->empty());
  auto q = c->AllQuerableIndices();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]->Name(), "_id");
  EXPECT_TRUE(c->GetMatches({{"any", 1}})->empty());
}

TEST_F(IndicesTest, UniqueCheckComesBeforeAnyWrite) {
  auto c = New();
  ASSERT_TRUE(c->Add("email", "by_email", IndexType::Unique));
  ASSERT_TRUE(c->Add("city", "by_city", IndexType::General));
  ASSERT_TRUE(Write(*c, "a", R"({"email":"x@y","city":"P"})"));
  EXPECT_TRUE(Write(*c, "a", R"({"email":"x@y","city":"P"})"));  // its own value
  auto st = Write(*c, "b", R"({"email":"x@y","city":"L"})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "unique constraint violation for index by_email: value x@y already exists");
  auto [city, ok] = c->Get("by_city");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(city->Find("L", 0)->empty());  // no index got an entry for b
  EXPECT_TRUE(Write(*c, "n1", R"({"city":"Q"})"));
  EXPECT_TRUE(Write(*c, "n2", R"({"email":null})"));
  EXPECT_EQ(c->uniqueLockKeys(Any::parse(R"({"email":"x@y"})")),
            (Ids{sep({"ix", "users", "email", "x@y"})}));
  EXPECT_TRUE(c->uniqueLockKeys(Any::parse(R"({"city":"x"})")).empty());
}

TEST_F(IndicesTest, UpdateAndRemovePaths) {
  auto c = New();
  ASSERT_TRUE(c->Add("tags", "by_tags", IndexType::General));
  ASSERT_TRUE(c->addDescription(
      {"pair", "", {{"a", SortOrder::Asc}, {"b", SortOrder::Desc}}, IndexType::General, "", ""}));
  // Not given and not stored: an update indexes the new document.
  ASSERT_TRUE(c->UpdateDocument("d", Any(), Any::parse(R"({"tags":["x","y"],"a":1,"b":2})")));
  EXPECT_EQ(Keys(IX() + "tags\x1f").size(), 2u);
  PutDoc("users", "d", R"({"tags":["x","y"],"a":1,"b":2})");
  // Old content read from the store.
  ASSERT_TRUE(c->UpdateDocument("d", Any(), Any::parse(R"({"tags":["y","z"],"a":1,"b":2})")));
  auto [tags, _] = c->Get("by_tags");
  EXPECT_TRUE(tags->Find("x", 0)->empty());
  EXPECT_EQ(*tags->Find("z", 0), (Ids{"d"}));
  // Removal by key: not stored and not given; pending and stored rows go,
  // each key once.
  ASSERT_TRUE(engine_->Delete(platform::Background(), makeDocIdForEngine("users", "d")));
  auto b = NewBatch();
  auto [pair, __] = c->Get("pair");
  ASSERT_TRUE(pair->AddWithBatch("d", pair->ExtractValue(Any::parse(R"({"a":9})")), *b));
  ASSERT_TRUE(c->IndexDocumentWithBatch("keep", Any::parse(R"({"tags":["z"]})"), *b));
  ASSERT_TRUE(c->RemoveDocumentWithBatch("d", Any(), *b));
  ASSERT_TRUE(b->Commit(platform::Background()));
  EXPECT_EQ(Keys(IX()).size(), 2u);  // keep's tag row and its compound row
  EXPECT_EQ(*tags->Find("z", 0), (Ids{"keep"}));
}

TEST_F(IndicesTest, AddReplaceRemoveIndices) {
  auto c = New();
  ASSERT_TRUE(c->Add("name", "n", IndexType::General));
  auto dup = c->Add("other", "n", IndexType::General);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "index with name n already exists");
  EXPECT_EQ(Keys("im\x1f").size(), 1u);
  ASSERT_TRUE(Write(*c, "a", R"({"name":"A","city":"P"})"));

  // Another field: old row and entries out, new row in, in one commit.
  ASSERT_TRUE(c->replaceDescription({"n", "city", {}, IndexType::General, "", ""}));
  EXPECT_EQ(Keys("im\x1f"), (Ids{sep({"im", "users", "n", "city"})}));
  EXPECT_TRUE(Keys(IX() + "name\x1f").empty());
  // Same field, another type: one row with the new type.
  ASSERT_TRUE(c->replaceDescription({"n", "city", {}, IndexType::Unique, "", ""}));
  EXPECT_EQ(Get(sep({"im", "users", "n", "city"})),
            R"({"name":"n","collection":"users","field":"city","index_type":1})");
  EXPECT_TRUE(c->Get("n").first->IsUnique());
  auto missing = c->replaceDescription({"zz", "f", {}, IndexType::General, "", ""});
  EXPECT_EQ(missing.error().Message(), "index with name zz does not exist");

  ASSERT_TRUE(c->Remove("n"));
  EXPECT_TRUE(Keys("im\x1f").empty());
  EXPECT_EQ(c->Remove("n").error().Message(), "index with name n does not exist");
}

TEST_F(IndicesTest, SharedRowsSurviveRemovingOneOfTwo) {
  auto c = New();
  ASSERT_TRUE(c->Add("name", "first", IndexType::General));
  ASSERT_TRUE(c->Add("name", "second", IndexType::General));
  ASSERT_TRUE(Write(*c, "a", R"({"name":"A"})"));
  ASSERT_TRUE(c->Remove("first"));
  EXPECT_EQ(*c->Get("second").first->Find("A", 0), (Ids{"a"}));
}

TEST_F(IndicesTest, LoadingFromMetadataRows) {
  auto c = New();
  ASSERT_TRUE(c->Add("name", "n", IndexType::Text));
  ASSERT_TRUE(c->addDescription(
      {"pair", "", {{"a", SortOrder::Asc}, {"b", SortOrder::Desc}}, IndexType::General, "", ""}));
  auto loaded = loadIndices(engine_, "users");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->GetIndices().size(), 2u);
  auto [pair, ok] = (*loaded)->Get("pair");
  ASSERT_TRUE(ok);
  auto* ci = dynamic_cast<CompoundIndex*>(pair.get());
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->version(), 3);
  EXPECT_EQ(ci->entryPrefix(), sep({"ix", "users", "@compound", "pair", ""}));
  EXPECT_EQ((*loaded)->Get("n").first->Type(), IndexType::Text);

  // Two rows with one name: the later in key order wins.
  ASSERT_TRUE(engine_->Put(platform::Background(), sep({"im", "users", "n", "zzz"}),
                           R"({"name":"n","collection":"users","field":"zzz","index_type":0})"));
  EXPECT_EQ((*loadIndices(engine_, "users"))->Get("n").first->Field(), "zzz");
  // Another collection's rows are not read.
  EXPECT_EQ((*loadIndices(engine_, "user"))->GetIndices().size(), 0u);
  // One unreadable row fails the whole load, naming it.
  ASSERT_TRUE(engine_->Put(platform::Background(), sep({"im", "users", "bad"}), "{not json"));
  auto bad = loadIndices(engine_, "users");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("failed to load index users\x1f"
                                        "bad",
                                        0),
            0u)
      << bad.error().Message();
}

TEST_F(IndicesTest, GetMatchesIntersects) {
  auto c = New();
  ASSERT_TRUE(c->Add("city", "city", IndexType::General));
  ASSERT_TRUE(c->Add("kind", "kind", IndexType::General));
  ASSERT_TRUE(Write(*c, "a", R"({"city":"Paris","kind":1})"));
  ASSERT_TRUE(Write(*c, "b", R"({"city":"Pau","kind":2})"));
  ASSERT_TRUE(Write(*c, "c", R"({"city":"Lyon","kind":1})"));
  EXPECT_EQ(*c->GetMatches({{"city", "Paris"}}), (Ids{"a"}));
  EXPECT_EQ(*c->GetMatches({{"city", "Pa*"}}), (Ids{"a", "b"}));
  EXPECT_EQ(*c->GetMatches({{"city", "Pa*"}, {"kind", 1}}), (Ids{"a"}));
  EXPECT_TRUE(c->GetMatches({{"city", "Lyon"}, {"kind", 2}})->empty());
  EXPECT_TRUE(c->GetMatches({})->empty());
  auto bad = c->GetMatches({{"nope", 1}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "index nope does not exist");
}

TEST_F(IndicesTest, ClearRebuildAndStats) {
  auto c = New();
  ASSERT_TRUE(c->Add("email", "email", IndexType::Unique));
  ASSERT_TRUE(c->addDescription(
      {"pair", "", {{"a", SortOrder::Asc}, {"b", SortOrder::Asc}}, IndexType::General, "", ""}));
  PutDoc("users", "x", R"({"email":"e1","a":[1,2],"b":3})");
  PutDoc("users", "y", R"({"email":"e2"})");
  ASSERT_TRUE(c->Rebuild());
  auto s = c->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["email"]["entry_count"], Any(2));
  EXPECT_EQ((*s)["pair"]["entries"], Any(3));
  ASSERT_TRUE(c->Clear());
  EXPECT_TRUE(Keys("ix\x1f").empty());

  PutDoc("users", "z", R"({"email":"e1"})");
  auto dup = c->Rebuild();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "unique constraint violation for index email: value e1 is used by documents x and z");
  PutDoc("users", "z", R"("not an object")");
  auto bad = c->Rebuild();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("failed to unmarshal document"), std::string::npos);
}

TEST_F(IndicesTest, DescriptionsCompare) {
  auto c = New();
  ASSERT_TRUE(c->Add("f", "single", IndexType::General));
  ASSERT_TRUE(c->addDescription(
      {"pair", "", {{"a", SortOrder::Asc}, {"b", SortOrder::Desc}}, IndexType::General, "", ""}));
  auto single = c->Get("single").first;
  auto pair = c->Get("pair").first;
  struct Case {
    Index* idx;
    IndexDescription d;
    const char* msg;  // "" when matching
  };
  const Case cases[] = {
      {single.get(), {"single", "f", {}, IndexType::General, "", "failed"}, ""},
      {single.get(),
       {"single", "f", {}, IndexType::Unique, "", ""},
       "index single already exists with different type: 0 (requested: 1)"},
      {single.get(),
       {"single", "g", {}, IndexType::General, "", ""},
       "index single already exists with different field: f (requested: g)"},
      {pair.get(),
       {"pair", "", {{"a", SortOrder::Asc}, {"b", SortOrder::Desc}}, IndexType::General, "", ""},
       ""},
      {pair.get(),
       {"pair", "", {{"a", SortOrder::Asc}, {"b", SortOrder::Asc}}, IndexType::General, "", ""},
       "index pair already exists with different compound fields"},
      {single.get(),
       {"single", "", {{"f", SortOrder::Asc}, {"b", SortOrder::Asc}}, IndexType::General, "", ""},
       "index single already exists with different compound fields"},
  };
  for (const auto& cs : cases) {
    auto st = indexMatchesDescription(*cs.idx, cs.d);
    if (std::string(cs.msg).empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st) << cs.msg;
      EXPECT_EQ(st.error().Message(), cs.msg);
    }
  }
  auto d = indexDescriptionFromIndex(*pair);
  EXPECT_EQ(d.Field, "a");
  EXPECT_EQ(d.Fields.size(), 2u);
  EXPECT_EQ(d.State, "ready");
}

TEST_F(IndicesTest, IndexCacheLoadsOnceAndRetriesAfterFailure) {
  ASSERT_TRUE(engine_->Put(platform::Background(), sep({"im", "users", "bad"}), "{"));
  IndexCache cache(engine_);
  EXPECT_EQ(cache.get("users"), nullptr);
  ASSERT_TRUE(engine_->Delete(platform::Background(), sep({"im", "users", "bad"})));
  auto c = cache.get("users");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(cache.get("users"), c);
  cache.invalidate("users");
  EXPECT_NE(cache.get("users"), c);
  auto d = cache.get("users");
  cache.invalidateAll();
  EXPECT_NE(cache.get("users"), d);
}

// Two writers of different documents race for one unique value. Each takes,
// as the write path does, the stripe of its document and the stripes of the
// unique-value lock keys, all at once in ascending order, then checks, writes
// and commits. Exactly one wins every round.
TEST_F(IndicesTest, RacingWritersOfOneUniqueValue) {
  auto c = New();
  ASSERT_TRUE(c->Add("email", "email", IndexType::Unique));
  std::array<std::mutex, 64> stripes;
  auto stripeOf = [](std::string_view coll, std::string_view id) {
    uint32_t h = 2166136261u;
    auto mix = [&](std::string_view s) {
      for (unsigned char ch : s) h = (h ^ ch) * 16777619u;
    };
    mix(coll);
    mix("\x1f");
    mix(id);
    return h & 63u;
  };
  for (int round = 0; round < 40; ++round) {
    std::string value = "v" + std::to_string(round) + "@x";
    Any doc = Any{{"email", value}};
    std::atomic<int> wins{0}, refusals{0};
    std::latch start(2);
    auto writer = [&](std::string id) {
      std::set<uint32_t> mine{stripeOf("users", id)};
      for (const auto& k : c->uniqueLockKeys(doc)) mine.insert(stripeOf("users", k));
      start.arrive_and_wait();
      for (uint32_t s : mine) stripes[s].lock();
      auto st = Write(*c, id, doc.dump());
      for (auto it = mine.rbegin(); it != mine.rend(); ++it) stripes[*it].unlock();
      (st ? wins : refusals)++;
    };
    std::thread t1(writer, "a" + std::to_string(round));
    std::thread t2(writer, "b" + std::to_string(round));
    t1.join();
    t2.join();
    EXPECT_EQ(wins.load(), 1) << round;
    EXPECT_EQ(refusals.load(), 1) << round;
    EXPECT_EQ(c->Get("email").first->Find(value, 0)->size(), 1u);
  }
}

}  // namespace
}  // namespace quilla::db
