#include "quilla/db/id_index.h"

#include <gtest/gtest.h>

#include "quilla/db/index_testing.h"

namespace quilla::db {
namespace {

using Ids = std::vector<std::string>;

class IdIndexTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    for (const char* id : {"a", "b", "bz", "c", "c1", "5", "1e+06"}) PutDoc("c", id, "{}");
    PutDoc("other", "b", "{}");
    idx_ = std::make_shared<VirtualIdIndex>(engine_, "c");
  }
  std::shared_ptr<VirtualIdIndex> idx_;
};

TEST_F(IdIndexTest, FindsByPrintedId) {
  EXPECT_EQ(*idx_->Find("a", 0), (Ids{"a"}));
  EXPECT_TRUE(idx_->Find(Any(), 0)->empty());
  EXPECT_TRUE(idx_->Find("nope", 0)->empty());
  EXPECT_EQ(*idx_->Find(5, 0), (Ids{"5"}));
  EXPECT_EQ(*idx_->Find(1000000.0, 0), (Ids{"1e+06"}));
  testing::RecordingBatch b;
  EXPECT_EQ(*idx_->FindWithBatch("bz", 1, b), (Ids{"bz"}));
  EXPECT_EQ(idx_->ExtractValue(Any::parse(R"({"_id":"q"})")), Any("q"));
  EXPECT_EQ(idx_->ID(), "virtual_id_c");
  EXPECT_TRUE(idx_->IsUnique());
  EXPECT_TRUE(idx_->Add("x", 1) && idx_->Clear());  // writes do nothing
  EXPECT_EQ(Keys("d\x1f"
                 "c\x1f")
                .size(),
            7u);
}

TEST_F(IdIndexTest, RangesAndLimits) {
  EXPECT_EQ(*idx_->FindRange("a", "c", 0), (Ids{"a", "b", "bz", "c"}));
  EXPECT_TRUE(idx_->FindRange(Any(), Any(), 0)->empty());
  EXPECT_EQ(*idx_->FindRange("a", "c", 2), (Ids{"a", "b"}));
  EXPECT_EQ(*idx_->FindRangeReverse("c", "a", 2), (Ids{"c", "bz"}));
  EXPECT_EQ(*idx_->FindRange("a", "a", 0), (Ids{"a"}));
  EXPECT_EQ(idx_->Exists(0)->size(), 7u);
  EXPECT_TRUE(idx_->NotExists(0)->empty());
  auto s = idx_->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["entry_count"], Any(7));
  EXPECT_EQ((*s)["unique_values"], Any(7));
  EXPECT_EQ((*s)["virtual"], Any(true));
}

TEST_F(IdIndexTest, RangeCursorsPageWithoutRepeats) {
  auto rev = idx_->FindRangeReverseCursor("a", "c", 0);
  EXPECT_EQ(*(*rev)->Next(2), (Ids{"c", "bz"}));
  EXPECT_EQ(*(*rev)->Next(2), (Ids{"b", "a"}));
  EXPECT_TRUE((*rev)->Next(2)->empty());
  EXPECT_FALSE((*rev)->HasMore());

  auto fwd = idx_->FindRangeCursor("a", "c1", 0);  // five ids
  EXPECT_EQ(*(*fwd)->Next(2), (Ids{"a", "b"}));
  EXPECT_EQ(*(*fwd)->Next(2), (Ids{"bz", "c"}));
  EXPECT_EQ(*(*fwd)->Next(2), (Ids{"c1"}));
  EXPECT_FALSE((*fwd)->HasMore());

  auto limited = idx_->FindRangeCursor(Any(), Any(), 3);
  EXPECT_EQ((*limited)->Next(10)->size(), 3u);
  EXPECT_FALSE((*limited)->HasMore());

  auto seek = (*idx_->FindRangeCursor("a", "c", 0))->Seek("b");
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error().Message(), "seek not efficiently supported for virtual _id range cursors");

  auto one = idx_->FindCursor("bz", 0);
  EXPECT_TRUE((*one)->HasMore());
  EXPECT_EQ(**(*one)->Seek("b"), "bz");
  EXPECT_EQ(*(*one)->Next(5), (Ids{"bz"}));
  EXPECT_FALSE((*one)->HasMore());
  EXPECT_FALSE((*idx_->FindCursor(Any(), 0))->HasMore());
}

TEST_F(IdIndexTest, PlannerRangesOverDocumentKeys) {
  auto r = idx_->docKeyRange({"b", false, false}, {"c", true, false});
  auto cur = idx_->cursorOver(r, false, 0);
  EXPECT_EQ(*cur->Next(10), (Ids{"bz", "c"}));
  auto eq = idx_->docKeyRange({"c", true, false}, {"c", true, false});
  auto one = idx_->cursorOver(eq, false, 0);
  EXPECT_EQ(*one->Next(10), (Ids{"c"}));
  auto all = idx_->cursorOver(idx_->docKeyRange({}, {}), true, 0);
  EXPECT_EQ(all->Next(10)->size(), 7u);
  auto seekable = idx_->cursorOver(idx_->docKeyRange({}, {}), false, 0);
  EXPECT_EQ(**seekable->Seek("bb"), "bz");
}

}  // namespace
}  // namespace quilla::db
