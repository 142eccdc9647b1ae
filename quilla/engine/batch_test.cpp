#include "quilla/engine/batch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "quilla/engine/engine.h"
#include "quilla/errors.h"

namespace quilla::engine {
namespace {

namespace fs = std::filesystem;
using platform::Background;

class BatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<Option> opts;
    if (GetParam()) opts.push_back(WithEncryption("batch-pass"));
    auto e = TachyonEngine::New(dir_.Path("db"), opts);
    ASSERT_TRUE(e) << e.error().Message();
    e_ = *e;
  }
  void TearDown() override { e_.reset(); }
  std::unique_ptr<EngineBatch> NewBatch(int threshold = 0) {
    auto b = e_->EngineBatch(threshold);
    EXPECT_TRUE(b);
    return std::move(*b);
  }
  std::vector<std::pair<std::string, std::string>> Walk(EngineBatch& b, std::string_view lo = "",
                                                        std::string_view hi = "") {
    std::vector<std::pair<std::string, std::string>> out;
    auto st = b.Iterate(Background(), lo, hi,
                        [&](std::string_view k, std::string_view v) -> platform::Result<bool> {
                          out.emplace_back(k, v);
                          return true;
                        });
    EXPECT_TRUE(st);
    return out;
  }

  platform::testing::TempDir dir_{"quilla-batch"};
  std::shared_ptr<TachyonEngine> e_;
};

TEST_P(BatchTest, ReadsItsOwnWritesOverCachedCommittedValues) {
  auto ctx = Background();
  ASSERT_TRUE(e_->Put(ctx, "k", "old"));
  EXPECT_EQ(*e_->Get(ctx, "k"), "old");  // now cached
  auto b = NewBatch();
  ASSERT_TRUE(b->Put("k", "new"));
  EXPECT_EQ(*b->Get(ctx, "k"), "new");
  EXPECT_TRUE(*b->Exists(ctx, "k"));
  EXPECT_EQ(*e_->Get(ctx, "k"), "old");  // not applied yet
  ASSERT_TRUE(b->Commit(ctx));
  EXPECT_EQ(*e_->Get(ctx, "k"), "new");
}

TEST_P(BatchTest, DeletesHideAndPutsRevive) {
  auto ctx = Background();
  ASSERT_TRUE(e_->Put(ctx, "a", "1"));
  ASSERT_TRUE(e_->Put(ctx, "b", "2"));
  EXPECT_EQ(*e_->Get(ctx, "b"), "2");
  auto b = NewBatch();
  ASSERT_TRUE(b->Delete("a"));
  EXPECT_TRUE(b->Get(ctx, "a").error().Is(ErrDocumentNotFound));
  EXPECT_FALSE(*b->Exists(ctx, "a"));
  ASSERT_TRUE(b->Delete("b"));
  ASSERT_TRUE(b->Put("b", "again"));
  EXPECT_EQ(*b->Get(ctx, "b"), "again");
  ASSERT_TRUE(b->Put("c", "3"));
  EXPECT_EQ(Walk(*b),
            (std::vector<std::pair<std::string, std::string>>{{"b", "again"}, {"c", "3"}}));
  EXPECT_EQ(Walk(*b, "b", "c"), (std::vector<std::pair<std::string, std::string>>{{"b", "again"}}));
  ASSERT_TRUE(b->Commit(ctx));
  // After the commit the engine answers from fresh caches.
  EXPECT_TRUE(e_->Get(ctx, "a").error().Is(ErrDocumentNotFound));
  EXPECT_EQ(*e_->Get(ctx, "b"), "again");
  EXPECT_EQ(*e_->Get(ctx, "c"), "3");
}

TEST_P(BatchTest, AutoCommitAndRollback) {
  auto ctx = Background();
  auto b = NewBatch(3);
  ASSERT_TRUE(b->Put("a", "1"));
  ASSERT_TRUE(b->Put("b", "2"));
  EXPECT_FALSE(*e_->Exists(ctx, "a"));
  ASSERT_TRUE(b->Put("c", "3"));  // the third operation applies the batch
  EXPECT_EQ(*e_->Get(ctx, "a"), "1");
  EXPECT_EQ(*e_->Get(ctx, "c"), "3");
  ASSERT_TRUE(b->Put("d", "4"));
  ASSERT_TRUE(b->Rollback());  // discards only the fourth
  EXPECT_FALSE(*e_->Exists(ctx, "d"));
  EXPECT_TRUE(*e_->Exists(ctx, "c"));
  // With a threshold the writer stays usable after a rollback.
  ASSERT_TRUE(b->Put("e", "5"));
  ASSERT_TRUE(b->Commit(ctx));
  EXPECT_EQ(*e_->Get(ctx, "e"), "5");
}

TEST_P(BatchTest, FinishedWriterAnswersEngineClosed) {
  auto ctx = Background();
  auto empty = NewBatch();
  ASSERT_TRUE(empty->Commit(ctx));
  EXPECT_TRUE(empty->Put("a", "1").error().Is(ErrEngineClosed));
  EXPECT_TRUE(empty->Get(ctx, "a").error().Is(ErrEngineClosed));
  EXPECT_TRUE(empty->Commit(ctx).error().Is(ErrEngineClosed));
  EXPECT_TRUE(empty->Rollback());

  auto rolled = NewBatch(0);
  ASSERT_TRUE(rolled->Put("a", "1"));
  ASSERT_TRUE(rolled->Rollback());
  EXPECT_TRUE(rolled->Put("a", "1").error().Is(ErrEngineClosed));
  EXPECT_FALSE(*e_->Exists(ctx, "a"));

  auto [done, cancel] = platform::WithCancel(Background());
  cancel();
  auto pending = NewBatch();
  ASSERT_TRUE(pending->Put("p", "1"));
  EXPECT_TRUE(pending->Commit(done).error().Is(platform::ErrCanceled));
  ASSERT_TRUE(pending->Commit(ctx));  // still pending after the refused commit
  EXPECT_EQ(*e_->Get(ctx, "p"), "1");
}

TEST_P(BatchTest, WriterOnClosedEngine) {
  auto b = NewBatch();
  ASSERT_TRUE(b->Put("a", "1"));
  ASSERT_TRUE(e_->Close());
  EXPECT_TRUE(b->Get(Background(), "a").error().Is(ErrEngineClosed));
  EXPECT_TRUE(b->Commit(Background()).error().Is(ErrEngineClosed));
  EXPECT_TRUE(e_->EngineBatch(0).error().Is(ErrEngineClosed));
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, BatchTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace quilla::engine
