#include "quilla/db/compound_index.h"

#include <gtest/gtest.h>

#include "quilla/db/index_testing.h"

namespace quilla::db {
namespace {

using testing::sep;
using Ids = std::vector<std::string>;

class CompoundIndexTest : public testing::EngineTest {
 protected:
  std::shared_ptr<CompoundIndex> Make(SortOrder ageOrder, IndexType type = IndexType::General,
                                      std::string name = "by_city_age") {
    auto idx = newCompoundIndex(engine_, "users", name,
                                {{"city", SortOrder::Asc}, {"age", ageOrder}}, type);
    EXPECT_TRUE(idx) << idx.error().Message();
    return *idx;
  }
  void AddDoc(CompoundIndex& idx, std::string_view id, std::string_view json) {
    ASSERT_TRUE(idx.Add(id, idx.ExtractValue(Any::parse(json)))) << json;
  }
  std::vector<std::string> EntryTails(CompoundIndex& idx) {
    std::vector<std::string> out;
    for (const auto& k : Keys(idx.entryPrefix())) out.push_back(k.substr(idx.entryPrefix().size()));
    return out;
  }
};

TEST_F(CompoundIndexTest, WorkedExample) {
  auto idx = Make(SortOrder::Desc);
  std::string id = sep({"users", "by_city_age", "@compound", "4:city:0", "3:age:1"});
  EXPECT_EQ(idx->ID(), id);
  EXPECT_EQ(Get("im\x1f" + id),
            R"({"version":3,"name":"by_city_age","collection":"users","field":"city",)"
            R"("fields":[{"field":"city","order":0},{"field":"age","order":1}],"index_type":0})");
  AddDoc(*idx, "D", R"({"_id":"D","city":"Paris","age":30})");
  EXPECT_EQ(
      Keys(idx->entryPrefix()),
      (Ids{sep({"ix", "users", "@compound", "by_city_age", "735061726973", "91c8cdcc", "D"})}));
  auto text = Make(SortOrder::Desc, IndexType::Text, "t");
  EXPECT_EQ(*text->encodeCompoundComponentAt(0, "Paris"), "737061726973");
  EXPECT_EQ(*idx->encodeCompoundComponentAt(0, "30"), "733330");
  EXPECT_EQ(*idx->encodeCompoundComponentAt(0, 30), "6e373233");
  EXPECT_EQ(*encodeCompoundComponentForOrder(true, SortOrder::Asc, false), "6231");
  EXPECT_EQ(*encodeCompoundComponentForOrder(compoundNull(), SortOrder::Desc, false), "ff");
}

TEST_F(CompoundIndexTest, FieldRulesAndTypes) {
  struct Case {
    std::vector<IndexField> fields;
    IndexType type;
    const char* msg;
  };
  const Case cases[] = {
      {{{"a", SortOrder::Asc}}, IndexType::General, "compound index requires at least two fields"},
      {{{"a", SortOrder::Asc}, {"", SortOrder::Asc}},
       IndexType::General,
       "compound index field cannot be empty"},
      {{{"a", SortOrder::Asc}, {"b", SortOrder::Asc}, {"a", SortOrder::Desc}},
       IndexType::General,
       "compound index field a is duplicated"},
      {{{"a", SortOrder::Asc}, {"b", SortOrder::Asc}},
       IndexType::Unique,
       "compound indices currently support only general and text index types"},
      {{{"a", SortOrder::Asc}, {"b", SortOrder::Asc}},
       IndexType::FullText,
       "compound indices currently support only general and text index types"},
  };
  for (const auto& c : cases) {
    auto r = newCompoundIndex(engine_, "c", "n", c.fields, c.type);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().Message(), c.msg);
  }
  auto r = newCompoundIndex(nullptr, "c", "n", {{"a", SortOrder::Asc}, {"b", SortOrder::Asc}},
                            IndexType::General);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "engine cannot be nil");
  EXPECT_TRUE(Keys("im").empty());
}

TEST_F(CompoundIndexTest, MissingAndNullFieldsGiveTheNullMarker) {
  auto asc = newCompoundIndex(engine_, "users", "a", {{"x", SortOrder::Asc}, {"y", SortOrder::Asc}},
                              IndexType::General);
  auto desc = newCompoundIndex(
      engine_, "users", "d", {{"x", SortOrder::Desc}, {"y", SortOrder::Desc}}, IndexType::General);
  AddDoc(**asc, "1", "{}");
  AddDoc(**desc, "1", R"({"x":null})");
  EXPECT_EQ(EntryTails(**asc), (Ids{"00\x1f"
                                    "00\x1f"
                                    "1"}));
  EXPECT_EQ(EntryTails(**desc), (Ids{"ff\x1f"
                                     "ff\x1f"
                                     "1"}));
  EXPECT_TRUE((*asc)->ExtractValue(Any()).is_null());
}

TEST_F(CompoundIndexTest, ListFanOut) {
  auto idx = newCompoundIndex(engine_, "c", "n", {{"a", SortOrder::Asc}, {"b", SortOrder::Asc}},
                              IndexType::General);
  auto keys = (*idx)->formatCompoundIndexKeys(Any::parse(R"([[1,2],["x","y","z"]])"), "id");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 6u);
  std::vector<std::pair<Any, Any>> want = {{1, "x"}, {1, "y"}, {1, "z"},
                                           {2, "x"}, {2, "y"}, {2, "z"}};
  for (size_t i = 0; i < want.size(); ++i) {
    auto tail = (*(*idx)->encodeCompoundTuple({want[i].first, want[i].second}, 0)) + "id";
    EXPECT_EQ((*keys)[i], (*idx)->entryPrefix() + tail) << i;
  }
  // 9 x 8 = 72 combinations: one entry, lists as JSON.
  Any nine = Any::array(), eight = Any::array();
  for (int i = 0; i < 9; ++i) nine.push_back(i);
  for (int i = 0; i < 8; ++i) eight.push_back(i);
  keys = (*idx)->formatCompoundIndexKeys(Any::array({nine, eight}), "id");
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0],
            (*idx)->entryPrefix() + *encodeCompoundComponentForOrder(nine, SortOrder::Asc, false) +
                "\x1f" + *encodeCompoundComponentForOrder(eight, SortOrder::Asc, false) + "\x1fid");
  EXPECT_EQ(*encodeCompoundComponentRaw(nine, false), "j[0,1,2,3,4,5,6,7,8]");
  // An empty list is one "j[]" component.
  keys = (*idx)->formatCompoundIndexKeys(Any::parse(R"([[],1])"), "id");
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].substr((*idx)->entryPrefix().size(), 6), "6a5b5d");
  // A null inside an expanded list fails the write.
  auto bad = (*idx)->Add("id", Any::parse(R"([[1,null],2])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "compound index component cannot be nil");
  // Other shapes give no keys and no error.
  EXPECT_TRUE((*idx)->formatCompoundIndexKeys(Any::parse("[1]"), "id")->empty());
  EXPECT_TRUE((*idx)->formatCompoundIndexKeys(Any(1), "id")->empty());
}

TEST_F(CompoundIndexTest, FindOrdersByTuple) {
  for (SortOrder ageOrder : {SortOrder::Asc, SortOrder::Desc}) {
    auto idx =
        Make(ageOrder, IndexType::General, ageOrder == SortOrder::Asc ? "asc_age" : "desc_age");
    AddDoc(*idx, "p40", R"({"city":"Paris","age":40})");
    AddDoc(*idx, "p30b", R"({"city":"Paris","age":30})");
    AddDoc(*idx, "p30a", R"({"city":"Paris","age":30})");
    AddDoc(*idx, "pnone", R"({"city":"Paris"})");
    AddDoc(*idx, "lyon", R"({"city":"Lyon","age":1})");
    AddDoc(*idx, "nocity", R"({"age":5})");
    Ids want = ageOrder == SortOrder::Asc ? Ids{"pnone", "p30a", "p30b", "p40"}
                                          : Ids{"p40", "p30a", "p30b", "pnone"};
    EXPECT_EQ(*idx->Find("Paris", 0), want);
    EXPECT_EQ(*idx->Find("Paris", -1), want);
    EXPECT_EQ(*idx->Find(Any::parse(R"(["Paris",30])"), 0), (Ids{"p30a", "p30b"}));
    EXPECT_EQ(*idx->Find("Paris", 2), (Ids(want.begin(), want.begin() + 2)));
    // Ranges on the first field; the reverse walk is the mirror.
    auto all = *idx->FindRange(Any(), Any(), 0);
    EXPECT_EQ(all.size(), 6u);
    EXPECT_EQ(all.front(), "nocity");  // null markers first
    auto rev = *idx->FindRangeReverse(Any(), Any(), 0);
    EXPECT_EQ(rev, Ids(all.rbegin(), all.rend()));
    EXPECT_EQ(*idx->FindRange("M", "Z", 0), want);
    EXPECT_EQ(idx->FindRange("Lyon", Any(), 0)->size(), 5u);
    // Range on the second field after an equal first one.
    ScanBound lo{40, true, false}, hi{};
    auto r = idx->keyRangeFor({"Paris"}, lo, hi);
    ASSERT_TRUE(r);
    auto cur = idx->cursorOver(*r, false, 0);
    EXPECT_EQ(*cur->Next(10), (Ids{"p40"}));
    Ids present{"lyon"};
    present.insert(present.end(), want.begin(), want.end());
    EXPECT_EQ(*idx->Exists(0), present);
    EXPECT_EQ(*idx->NotExists(0), (Ids{"nocity"}));
  }
}

TEST_F(CompoundIndexTest, FindEdgeCases) {
  auto idx = Make(SortOrder::Asc);
  AddDoc(*idx, "a", R"({"city":"Paris","age":1})");
  for (const char* v : {"null", "[]", R"(["Paris",1,2])", R"(["Paris",null])"}) {
    auto ids = idx->Find(Any::parse(v), 0);
    ASSERT_TRUE(ids) << v;
    EXPECT_TRUE(ids->empty()) << v;
    auto cur = idx->FindCursor(Any::parse(v), 0);
    ASSERT_TRUE(cur);
    EXPECT_TRUE((*cur)->Next(5)->empty()) << v;
    EXPECT_FALSE((*cur)->HasMore());
  }
  auto cur = idx->FindCursor("Paris", 0);
  auto seek = (*cur)->Seek("a");
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error().Message(), "seek is not supported by compound index cursor");
}

TEST_F(CompoundIndexTest, FanOutEntriesCountEveryRow) {
  auto idx = Make(SortOrder::Asc);
  AddDoc(*idx, "a", R"({"city":["Paris","Lyon"],"age":3})");
  EXPECT_EQ(*idx->Exists(0), (Ids{"a", "a"}));
  auto s = idx->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["entries"], Any(2));
  EXPECT_EQ((*s)["compound"], Any(true));
  EXPECT_EQ((*s)["type"], Any("general"));
  EXPECT_EQ((*s)["fields"],
            Any::parse(R"([{"field":"city","order":0},{"field":"age","order":0}])"));
}

TEST_F(CompoundIndexTest, UpdateMovesOnlyChangedCombinations) {
  auto idx = Make(SortOrder::Asc);
  Any oldV = idx->ExtractValue(Any::parse(R"({"city":["P","L"],"age":3})"));
  Any newV = idx->ExtractValue(Any::parse(R"({"city":["P","M"],"age":3})"));
  testing::RecordingBatch same;
  ASSERT_TRUE(idx->UpdateWithBatch("a", oldV, oldV, same));
  EXPECT_TRUE(same.puts.empty() && same.deletes.empty());
  testing::RecordingBatch diff;
  ASSERT_TRUE(idx->UpdateWithBatch("a", oldV, newV, diff));
  ASSERT_EQ(diff.deletes.size(), 1u);
  ASSERT_EQ(diff.puts.size(), 1u);
  EXPECT_EQ(idx->getDocIDFromKey(diff.deletes[0]), "a");
  EXPECT_NE(diff.deletes[0].find(*idx->encodeCompoundComponentAt(0, "L")), std::string::npos);
  EXPECT_NE(diff.puts[0].find(*idx->encodeCompoundComponentAt(0, "M")), std::string::npos);
  ASSERT_TRUE(idx->Add("a", oldV));
  ASSERT_TRUE(idx->Update("a", oldV, newV));
  ASSERT_TRUE(idx->Remove("a", newV));
  EXPECT_TRUE(Keys(idx->entryPrefix()).empty());
}

TEST_F(CompoundIndexTest, DocIDsFromKeys) {
  auto idx = Make(SortOrder::Asc);
  std::string id = std::string("x") + '\x1f' + "y";
  EXPECT_EQ(idx->getDocIDFromKey(idx->entryPrefix() +
                                 "00\x1f"
                                 "00\x1f" +
                                 id),
            id);
  EXPECT_EQ(idx->getDocIDFromKey(idx->entryPrefix() + "00"), "");
  EXPECT_EQ(idx->getDocIDFromKey("other\x1fkey\x1fz"), "z");
}

TEST_F(CompoundIndexTest, SaveMetadataRaisesVersion) {
  CompoundIndex old(engine_, "users\x1fold", "old", "users",
                    {{"a", SortOrder::Asc}, {"b", SortOrder::Desc}}, IndexType::General, 0);
  EXPECT_EQ(old.version(), 1);
  ASSERT_TRUE(old.saveMetadata());
  EXPECT_EQ(old.version(), 3);
  EXPECT_NE(Get("im\x1fusers\x1fold").find(R"("version":3)"), std::string::npos);
}

}  // namespace
}  // namespace quilla::db
