#include "kitbag/progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace kitbag {
namespace {

using namespace std::chrono_literals;

TEST(Progress, ExpiresAfterIdleWithoutSteps) {
  auto [ctx, cancel] = WithProgressDeadline(platform::Background(), 400ms);
  auto start = Clock::now();
  for (int i = 0; i < 8; ++i) {  // 400 ms of steady steps keeps it alive
    std::this_thread::sleep_for(50ms);
    ReportProgress(ctx);
    ASSERT_FALSE(ctx->Err()) << "expired while progressing, step " << i;
  }
  auto last = Clock::now();
  ASSERT_TRUE(ctx->Done().WaitFor(5s));
  auto after = Clock::now() - last;
  EXPECT_GE(after, 400ms);
  EXPECT_LT(after, 3s);  // generous: idle + idle/4 plus scheduling
  EXPECT_TRUE(ctx->Err() == platform::ErrDeadlineExceeded);
  Error cause = ctxDone(ctx);
  EXPECT_EQ(cause.Message(), "the operation made no progress for 400ms");
  EXPECT_TRUE(cause.Is(ErrNoProgress));
  EXPECT_TRUE(cause.Is(platform::ErrDeadlineExceeded));
  EXPECT_TRUE(cause.Timeout());
  EXPECT_GE(ProgressOf(ctx)->Count(), 8u);
  (void)start;
  cancel();
}

TEST(Progress, TextUsesDurationNotation) {
  EXPECT_EQ(NoProgressError(2s).Message(), "the operation made no progress for 2s");
  EXPECT_EQ(NoProgressError(90s).Message(), "the operation made no progress for 1m30s");
}

TEST(Progress, ZeroIdleNeverExpiresButNests) {
  auto [outer, cancelOuter] = WithProgressDeadline(platform::Background(), 0s);
  auto [inner, cancelInner] = WithProgressDeadline(outer, -1s);
  ReportProgress(inner);
  ReportProgress(inner);
  EXPECT_EQ(ProgressOf(inner)->Count(), 2u);
  EXPECT_EQ(ProgressOf(outer)->Count(), 2u);
  // A sibling with the smallest idle time expires first: by then a watch of
  // the zero ones would have run too.
  auto [fence, cancelFence] = WithProgressDeadline(outer, 1ms);
  ASSERT_TRUE(fence->Done().WaitFor(5s));
  EXPECT_FALSE(inner->Err());
  EXPECT_FALSE(outer->Err());
  cancelFence();
  cancelInner();
  cancelOuter();
}

TEST(Progress, TinyIdleSamplesEveryMillisecond) {
  auto [ctx, cancel] = WithProgressDeadline(platform::Background(), 3ms);
  ASSERT_TRUE(ctx->Done().WaitFor(5s));
  EXPECT_EQ(ctxDone(ctx).Message(), "the operation made no progress for 3ms");
  cancel();
}

TEST(Progress, InnerStepsKeepOuterAliveAndOuterExpiryEndsInner) {
  auto [outer, cancelOuter] = WithProgressDeadline(platform::Background(), 400ms);
  auto [inner, cancelInner] = WithProgressDeadline(outer, 10s);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(50ms);
    ReportProgress(inner);
  }
  EXPECT_FALSE(outer->Err()) << "steps of the inner deadline count for the outer one";
  ASSERT_TRUE(inner->Done().WaitFor(5s));
  EXPECT_TRUE(inner->Err() == platform::ErrDeadlineExceeded);
  EXPECT_TRUE(ctxDone(inner).Is(ErrNoProgress));
  cancelInner();
  cancelOuter();
}

TEST(Progress, CancelIsOrdinaryCancellation) {
  auto [ctx, cancel] = WithProgressDeadline(platform::Background(), 100ms);
  // Made after ctx with the same idle time, so its watch runs after ctx's.
  auto [fence, cancelFence] = WithProgressDeadline(platform::Background(), 100ms);
  cancel();
  cancel();
  EXPECT_TRUE(ctx->Err() == platform::ErrCanceled);
  EXPECT_TRUE(ctxDone(ctx) == platform::ErrCanceled);
  // The watch has stopped: the expiry it would have reached changes nothing.
  ASSERT_TRUE(fence->Done().WaitFor(5s));
  EXPECT_TRUE(ctxDone(fence).Is(ErrNoProgress));
  EXPECT_TRUE(ctxDone(ctx) == platform::ErrCanceled);
  cancelFence();
}

TEST(Progress, ReportWithoutCounterDoesNothing) {
  ReportProgress(platform::Background());
  ReportProgress(nullptr);
  EXPECT_EQ(ProgressCount(nullptr), 0u);
  EXPECT_FALSE(ctxDone(platform::Background()));
  EXPECT_FALSE(ctxDone(nullptr));
}

TEST(Progress, ParentValuesPassThrough) {
  static const char key = 0;
  Ctx withValue = platform::WithValue(platform::Background(), &key, std::string("v"));
  auto [ctx, cancel] = WithProgressDeadline(withValue, 0s);
  const std::string* v = platform::ValueAs<std::string>(ctx, &key);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, "v");
  cancel();
}

}  // namespace
}  // namespace kitbag
