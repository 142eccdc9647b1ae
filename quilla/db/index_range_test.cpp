#include "quilla/db/index_range.h"

#include <gtest/gtest.h>

#include "quilla/db/index_testing.h"
#include "quilla/db/single_index.h"

namespace quilla::db {
namespace {

using Ids = std::vector<std::string>;

const std::string P = "P|";
const std::string FF(1, '\xff');
const std::string US(1, '\x1f');

TEST(SingleRangeBuilders, Table) {
  struct Case {
    const char* name;
    ScanBound lo, hi;
    bool nulls;
    std::string lower, upper;
  };
  const ScanBound open{};
  const Case cases[] = {
      {"both open", open, open, true, P, P + FF},
      {"both open, no nulls", open, open, false, P + std::string("\0NULL", 5) + US + FF, P + FF},
      {"open lower, numeric upper", open, {10, false, false}, false, P + "2", P + "721" + US},
      {"open lower, text upper", open, {"m", true, false}, false, P + "\x01", P + "m" + US + FF},
      {"open lower with nulls", open, {"m", true, false}, true, P, P + "m" + US + FF},
      {"numeric lower, open upper", {5, true, false}, open, false, P + "715", P + "8"},
      {"exclusive lower", {5, false, false}, open, false, P + "715" + US + FF, P + "8"},
      {"text lower, open upper", {"a", true, false}, open, false, P + "a", P + FF},
  };
  for (const auto& c : cases) {
    auto r = singleKeyRangeFor(P, false, c.lo, c.hi, c.nulls);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->lower, c.lower) << c.name;
    EXPECT_EQ(r->upper, c.upper) << c.name;
  }
  auto eq = singleEqualityRange(P, true, "AB");
  EXPECT_EQ(eq->lower, P + "ab" + US);
  EXPECT_EQ(eq->upper, P + "ab" + US + FF);
  auto pre = singlePrefixRange(P, false, "ab");
  EXPECT_EQ(pre->lower, P + "ab");
  EXPECT_EQ(pre->upper, P + "ab" + FF);
  auto all = singlePrefixRange(P, false, "");
  EXPECT_EQ(all->lower, P + "\x01");
  EXPECT_EQ(all->upper, P + FF);
  // The empty-list entries stay in the null-free full range.
  EXPECT_GE(P + std::string("\0[]", 3), singleFullRange(P, false).lower);
}

TEST(MergeRangeBounds, TighterBoundWins) {
  auto m = mergeRangeBounds({{"f", "$gte", 5}, {"f", "$gt", 5}});
  EXPECT_FALSE(m.lower.open);
  EXPECT_FALSE(m.lower.inclusive);
  EXPECT_EQ(m.lower.value, Any(5));
  EXPECT_TRUE(m.upper.open);

  m = mergeRangeBounds({{"f", "$lt", 10}, {"f", "$lte", 8}});
  EXPECT_TRUE(m.upper.inclusive);
  EXPECT_EQ(m.upper.value, Any(8));

  m = mergeRangeBounds({{"f", "$gt", 5}, {"f", "$gte", 5}});  // exclusive stays
  EXPECT_FALSE(m.lower.inclusive);

  m = mergeRangeBounds({{"f", "$between", Any::parse("[1]")}});
  EXPECT_TRUE(m.lower.open && m.upper.open);

  m = mergeRangeBounds({{"f", "$between", Any::parse("[1, 9, 20]")}, {"f", "$gte", 3}});
  EXPECT_EQ(m.lower.value, Any(3));
  EXPECT_TRUE(m.lower.inclusive);
  EXPECT_EQ(m.upper.value, Any(9));
  EXPECT_TRUE(m.upper.inclusive);

  m = mergeRangeBounds({{"f", "$eq", 1}, {"f", "$in", Any::parse("[1]")}});
  EXPECT_TRUE(m.lower.open && m.upper.open);
}

class SingleRangeFindTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    idx_ = *newIndex(engine_, "c", "n", "v", IndexType::General);
  }
  std::shared_ptr<SingleIndex> idx_;
};

TEST_F(SingleRangeFindTest, RangeFinds) {
  ASSERT_TRUE(idx_->Add("A", Any::parse("[1,2]")));
  ASSERT_TRUE(idx_->Add("B", 3));
  ASSERT_TRUE(idx_->Add("C", 4));
  ASSERT_TRUE(idx_->Add("N", Any()));
  ASSERT_TRUE(idx_->Add("T", "1abc"));
  ASSERT_TRUE(idx_->Add("E", Any::array()));
  EXPECT_EQ(*idx_->FindRange(1, 4, 3), (Ids{"A", "B"}));  // the limit counts entries
  EXPECT_EQ(*idx_->FindRange(1, 4, 0), (Ids{"A", "B", "C"}));
  EXPECT_EQ(*idx_->FindRange(Any(), Any(), 0), (Ids{"N"}));
  EXPECT_EQ(*idx_->FindRange(3, 3, 0), *idx_->Find(3, 0));
  EXPECT_TRUE(idx_->FindRange(5, Any(), 0)->empty());  // null sorts below every number
  EXPECT_EQ(*idx_->FindRangeReverse(10, 1, 0), (Ids{"C", "B", "A"}));
  EXPECT_EQ(*idx_->Exists(0), (Ids{"E", "T", "A", "B", "C"}));  // "1abc" < "711"
  EXPECT_EQ(*idx_->NotExists(0), (Ids{"N"}));
  // An open lower end facing a number stays among the numbers.
  auto r = idx_->keyRangeFor({}, {3, true, false}, false);
  auto cur = idx_->cursorOver(*r, false, 0);
  EXPECT_EQ(*cur->Next(10), (Ids{"A", "A", "B"}));  // cursors keep repeats
  EXPECT_EQ(*idx_->FindRange(Any(), 10, 0), (Ids{"N", "E", "T", "A", "B", "C"}));
}

TEST_F(SingleRangeFindTest, CursorsBatchLimitResumeAndSeek) {
  for (const char* id : {"a", "c", "e", "g", "i", "k"}) ASSERT_TRUE(idx_->Add(id, 5));
  auto cur = idx_->FindCursor(5, 5);
  ASSERT_TRUE(cur);
  EXPECT_EQ(*(*cur)->Next(3), (Ids{"a", "c", "e"}));
  EXPECT_TRUE((*cur)->HasMore());
  EXPECT_EQ(*(*cur)->Next(3), (Ids{"g", "i"}));
  EXPECT_FALSE((*cur)->HasMore());
  EXPECT_TRUE((*cur)->Next(3)->empty());

  auto reverse = idx_->FindRangeReverseCursor(1, 10, 0);
  EXPECT_EQ(*(*reverse)->Next(2), (Ids{"k", "i"}));
  EXPECT_EQ(*idx_->FindRangeReverse(10, 1, 2), (Ids{"k", "i"}));

  // Keys come with the ids, and resuming after the last key gives nothing.
  auto keyed = idx_->cursorOver(*idx_->equalityRange(5), false, 0);
  auto all = keyed->NextKeys(10);
  ASSERT_EQ(all->keys.size(), 6u);
  EXPECT_EQ(idx_->getDocIDFromKey(all->keys[1]), "c");
  auto after = idx_->cursorOver(*idx_->equalityRange(5), false, 0, all->keys.back());
  EXPECT_TRUE(after->NextKeys(10)->ids.empty());
  EXPECT_FALSE(after->HasMore());
  auto mid = idx_->cursorOver(*idx_->equalityRange(5), false, 0, all->keys[2]);
  EXPECT_EQ(mid->NextKeys(2)->ids, (Ids{"g", "i"}));
  auto back = idx_->cursorOver(*idx_->equalityRange(5), true, 0, all->keys[2]);
  EXPECT_EQ(back->NextKeys(5)->ids, (Ids{"c", "a"}));

  // Seek on an equality cursor lands on the next stored id (forward) or the
  // previous one (reverse), and the next batch starts there.
  auto fwd = idx_->FindCursor(5, 0);
  EXPECT_EQ(**(*fwd)->Seek("d"), "e");
  EXPECT_EQ(*(*fwd)->Next(2), (Ids{"e", "g"}));
  EXPECT_FALSE((*fwd)->Seek("z")->has_value());
  EXPECT_FALSE((*fwd)->HasMore());
  std::string vp = idx_->entryPrefix() + "715\x1f";
  IndexCursorImpl rev({engine_,
                       [&](std::string_view k) { return std::string(k.substr(vp.size())); }, vp,
                       vp + '\xff', vp, true, 0, "", false});
  EXPECT_EQ(**rev.Seek("d"), "c");
  EXPECT_EQ(*rev.Next(5), (Ids{"c", "a"}));
  ASSERT_TRUE(rev.Close());
  EXPECT_TRUE(rev.Next(5)->empty());
}

TEST_F(SingleRangeFindTest, CollectIndexCursorCutsToLimit) {
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(idx_->Add("d" + std::to_string(100 + i), i));
  auto cur = idx_->cursorOver(idx_->fullRange(true), false, 0);
  EXPECT_EQ(collectIndexCursor(*cur, 7)->size(), 7u);
  auto all = idx_->cursorOver(idx_->fullRange(true), false, 0);
  EXPECT_EQ(collectIndexCursor(*all, 0)->size(), 25u);
}

}  // namespace
}  // namespace quilla::db
