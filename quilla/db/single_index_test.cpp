#include "quilla/db/single_index.h"

#include <gtest/gtest.h>

#include "quilla/db/index_testing.h"

namespace quilla::db {
namespace {

using testing::sep;
using Ids = std::vector<std::string>;

class SingleIndexTest : public testing::EngineTest {
 protected:
  std::shared_ptr<SingleIndex> Make(IndexType type, std::string field = "name") {
    auto idx = newIndex(engine_, "users", "by_" + field, field, type);
    EXPECT_TRUE(idx) << idx.error().Message();
    return *idx;
  }
  std::string P(std::string_view field = "name") { return sep({"ix", "users", field, ""}); }
};

TEST_F(SingleIndexTest, CreationWritesMetadataRow) {
  auto idx = Make(IndexType::Unique);
  EXPECT_EQ(idx->ID(), sep({"users", "by_name", "name"}));
  EXPECT_EQ(idx->entryPrefix(), P());
  EXPECT_EQ(Get(sep({"im", "users", "by_name", "name"})),
            R"({"name":"by_name","collection":"users","field":"name","index_type":1})");
  auto none = newIndex(nullptr, "users", "x", "f", IndexType::General);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "engine cannot be nil");
}

TEST_F(SingleIndexTest, EntryRowsPerValueKind) {
  auto idx = Make(IndexType::General, "v");
  struct Case {
    const char* doc;
    std::vector<std::string> encodings;  // one row each
  };
  const Case cases[] = {
      {R"({})", {std::string("\0NULL", 5)}},
      {R"({"v":null})", {std::string("\0NULL", 5)}},
      {R"({"v":[]})", {std::string("\0[]", 3)}},
      {R"({"v":[1,1,"a"]})", {"711", "a"}},
      {R"({"v":[[1],{"b":2}]})", {"[1]", R"({"b":2})"}},
      {R"({"v":true})", {"t"}},
      {R"({"v":3.0})", {"713"}},
      {R"({"v":{"x":1}})", {R"({"x":1})"}},
  };
  for (const auto& c : cases) {
    Any doc = Any::parse(c.doc);
    ASSERT_TRUE(idx->Add("d1", idx->ExtractValue(doc)));
    std::vector<std::string> want;
    for (const auto& e : c.encodings) want.push_back(P("v") + e + '\x1f' + "d1");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Keys(P("v")), want) << c.doc;
    for (const auto& k : Keys(P("v"))) EXPECT_EQ(Get(k), "");
    ASSERT_TRUE(idx->Remove("d1", idx->ExtractValue(doc)));
    EXPECT_TRUE(Keys(P("v")).empty()) << c.doc;
  }
}

TEST_F(SingleIndexTest, DottedFieldsWalkObjectsOnly) {
  auto idx = Make(IndexType::General, "a.b");
  EXPECT_EQ(idx->ExtractValue(Any::parse(R"({"a":{"b":5}})")), Any(5));
  EXPECT_TRUE(idx->ExtractValue(Any::parse(R"({"a":[{"b":5}]})")).is_null());
  EXPECT_TRUE(idx->ExtractValue(Any::parse(R"({"a":3})")).is_null());
  EXPECT_TRUE(idx->ExtractValue(Any()).is_null());
}

TEST_F(SingleIndexTest, FindsByEncodedValue) {
  auto gen = Make(IndexType::General);
  ASSERT_TRUE(gen->Add("b", "ABC"));
  ASSERT_TRUE(gen->Add("a", "ABC"));
  ASSERT_TRUE(gen->Add("c", true));
  ASSERT_TRUE(gen->Add("d", Any()));
  EXPECT_EQ(*gen->Find("ABC", 0), (Ids{"a", "b"}));
  EXPECT_EQ(*gen->Find("ABC", 1), (Ids{"a"}));  // smallest id
  EXPECT_TRUE(gen->Find("abc", 0)->empty());    // general: case matters
  EXPECT_EQ(*gen->Find("t", 0), (Ids{"c"}));    // the text "t" meets true
  EXPECT_EQ(*gen->Find(Any(), 0), (Ids{"d"}));

  auto text = Make(IndexType::Text, "title");
  ASSERT_TRUE(text->Add("x", "ABC"));
  ASSERT_TRUE(text->Add("y", "abc"));
  EXPECT_EQ(Keys(P("title")).size(), 2u);  // one value, two documents
  EXPECT_EQ(*text->Find("aBc", 0), (Ids{"x", "y"}));
}

TEST_F(SingleIndexTest, UniqueAddAndUpdate) {
  auto idx = Make(IndexType::Unique);
  ASSERT_TRUE(idx->Add("a", 7));
  auto again = idx->Add("a", 7);  // even the holder itself
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "unique constraint violation: value already exists");
  EXPECT_FALSE(idx->Add("b", 7.0));   // 7 and 7.0 share "717"
  EXPECT_TRUE(idx->Add("b", Any()));  // null is never refused
  EXPECT_TRUE(idx->Add("c", Any()));
  EXPECT_TRUE(idx->Update("a", 7, 7));  // own value passes
  auto upd = idx->Update("b", Any(), Any::parse("[8,7]"));
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().Message(), "unique constraint violation: value 7 already exists");
  ASSERT_TRUE(idx->Update("a", 7, 9));
  EXPECT_EQ(*idx->Find(9, 0), (Ids{"a"}));
  EXPECT_TRUE(idx->Find(7, 0)->empty());
}

TEST_F(SingleIndexTest, UpdateWritesOnlyTheDifference) {
  auto idx = Make(IndexType::General, "tags");
  testing::RecordingBatch same;
  ASSERT_TRUE(
      idx->UpdateWithBatch("d", Any::parse(R"(["a","b"])"), Any::parse(R"(["b","a"])"), same));
  EXPECT_TRUE(same.puts.empty());
  EXPECT_TRUE(same.deletes.empty());
  testing::RecordingBatch diff;
  ASSERT_TRUE(
      idx->UpdateWithBatch("d", Any::parse(R"(["a","b"])"), Any::parse(R"(["b","c"])"), diff));
  EXPECT_EQ(diff.deletes, (Ids{P("tags") + "a\x1f"
                                           "d"}));
  EXPECT_EQ(diff.puts, (Ids{P("tags") + "c\x1f"
                                        "d"}));
}

TEST_F(SingleIndexTest, FindWithBatchSeesPendingAndStoredOnce) {
  auto idx = Make(IndexType::General);
  ASSERT_TRUE(idx->Add("a", "v"));
  ASSERT_TRUE(idx->Add("b", "v"));
  auto b = NewBatch();
  ASSERT_TRUE(idx->AddWithBatch("a", "v", *b));
  ASSERT_TRUE(idx->AddWithBatch("c", "w", *b));
  EXPECT_EQ(*idx->FindWithBatch("v", 2, *b), (Ids{"a", "b"}));
  EXPECT_EQ(*idx->FindWithBatch("w", 0, *b), (Ids{"c"}));
  // A holder whose entry the batch deletes is gone in the batch's view.
  ASSERT_TRUE(idx->RemoveWithBatch("b", "v", *b));
  EXPECT_EQ(*idx->FindWithBatch("v", 0, *b), (Ids{"a"}));
  ASSERT_TRUE(b->Rollback());
}

TEST_F(SingleIndexTest, StatsCountRowsAndValues) {
  auto idx = Make(IndexType::General);
  ASSERT_TRUE(idx->Add("a", 1));
  ASSERT_TRUE(idx->Add("b", 1));
  ASSERT_TRUE(idx->Add("a", 2));
  auto s = idx->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["entry_count"], Any(3));
  EXPECT_EQ((*s)["unique_values"], Any(2));
  EXPECT_EQ((*s)["is_unique"], Any(false));
  EXPECT_EQ((*s)["type"], Any(0));
  EXPECT_EQ((*s)["id"], Any(idx->ID()));
}

TEST_F(SingleIndexTest, ClearRemovesEveryRow) {
  auto idx = Make(IndexType::General);
  ASSERT_TRUE(idx->Add("a", 1));
  ASSERT_TRUE(idx->Add("b", Any::parse("[1,2]")));
  auto b = NewBatch();
  ASSERT_TRUE(idx->ClearWithBatch(*b));
  ASSERT_TRUE(b->Commit(platform::Background()));
  EXPECT_TRUE(Keys(P()).empty());
  ASSERT_TRUE(idx->Add("c", 3));
  ASSERT_TRUE(idx->Clear());
  EXPECT_TRUE(Keys(P()).empty());
}

// Ids never hold 0x1F; a text value may. Such a value must neither lend its
// holder to a shorter value nor break its holder's own unique update.
TEST_F(SingleIndexTest, ValuesHoldingTheSeparator) {
  auto idx = Make(IndexType::Unique);
  std::string v = std::string("a") + '\x1f' + "b";
  ASSERT_TRUE(idx->Add("d1", v));
  EXPECT_EQ(*idx->Find(v, 0), (Ids{"d1"}));
  EXPECT_TRUE(idx->Find("a", 0)->empty());
  EXPECT_TRUE(idx->Update("d1", v, v));
  EXPECT_TRUE(idx->Add("d2", "a"));
  EXPECT_EQ(idx->getDocIDFromKey(P() + v + '\x1f' + "d1"), "d1");
}

}  // namespace
}  // namespace quilla::db
