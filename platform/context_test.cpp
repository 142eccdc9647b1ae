#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/background.h"
#include "platform/chan.h"
#include "platform/testing/blocking_call.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

inline const Error ErrWhy = Error::Sentinel("why");

TEST(Context, BackgroundNeverEnds) {
  Ctx bg = Background();
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Deadline().has_value());
  EXPECT_FALSE(bg->Done().WaitFor(1ms));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child->Done().IsDone());
  EXPECT_TRUE(grandchild->Done().IsDone());
  EXPECT_TRUE(grandchild->Err().Is(ErrCanceled));
  EXPECT_FALSE(parent->Err());
  EXPECT_FALSE(sibling->Err());

  cancelParent();
  EXPECT_TRUE(sibling->Err().Is(ErrCanceled));
  cancelSibling();  // a second cancel is harmless
  cancelGrand();
}

TEST(Context, CauseIsRecordedAndInherited) {
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [child, cancelChild] = WithCancel(ctx);
  cancel(ErrWhy);
  cancel(ErrOf(Result<int>(Fail(ErrCanceled))));  // only the first cause counts
  EXPECT_TRUE(ctx->Err().Is(ErrCanceled));
  EXPECT_TRUE(ctx->Cause().Is(ErrWhy));
  EXPECT_TRUE(child->Err().Is(ErrCanceled));
  EXPECT_TRUE(child->Cause().Is(ErrWhy));
  cancelChild();
  // Cancelling without a cause records the plain cancellation.
  auto [plain, cancelPlain] = WithCancel(Background());
  cancelPlain();
  EXPECT_TRUE(plain->Cause().Is(ErrCanceled));
}

TEST(Context, DeadlineEndsAsDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_TRUE(ctx->Done().WaitFor(5s));
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(ctx->Err().Timeout());
  cancel();
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded)) << "a later cancel does not change the error";
}

TEST(Context, PastDeadlineEndsAtOnceAndParentDeadlineWins) {
  auto [past, c1] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->Done().IsDone());
  EXPECT_TRUE(past->Err().Is(ErrDeadlineExceeded));

  auto [outer, c2] = WithTimeout(Background(), 30ms);
  auto [inner, c3] = WithTimeout(outer, 1h);
  EXPECT_EQ(inner->Deadline(), outer->Deadline());
  EXPECT_TRUE(inner->Done().WaitFor(5s));
  EXPECT_TRUE(inner->Err().Is(ErrDeadlineExceeded));
  c1();
  c2();
  c3();
}

TEST(Context, DeadlineCauseIsReported) {
  auto [ctx, cancel] = WithTimeoutCause(Background(), 1ms, ErrWhy);
  EXPECT_TRUE(ctx->Done().WaitFor(5s));
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(ctx->Cause().Is(ErrWhy));
  cancel();
}

TEST(Context, ValuesAndWithoutCancel) {
  static const int kKeyA = 0, kKeyB = 0;
  Ctx v = WithValue(Background(), &kKeyA, std::string("a"));
  auto [c, cancel] = WithCancel(WithValue(v, &kKeyB, 7));
  ASSERT_NE(ValueAs<std::string>(c, &kKeyA), nullptr);
  EXPECT_EQ(*ValueAs<std::string>(c, &kKeyA), "a");
  EXPECT_EQ(*ValueAs<int>(c, &kKeyB), 7);
  EXPECT_EQ(ValueAs<int>(v, &kKeyB), nullptr);
  Ctx detached = WithoutCancel(c);
  cancel();
  EXPECT_FALSE(detached->Err());
  EXPECT_EQ(*ValueAs<int>(detached, &kKeyB), 7);
}

TEST(Context, AfterFuncRunsOnceAndStopPreventsIt) {
  auto [ctx, cancel] = WithCancel(Background());
  // Shared state: the function runs on a thread of its own that may still be
  // returning when the test ends.
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<Chan<int>>(1);
  auto stop1 = AfterFunc(ctx, [ran, done] {
    (*ran)++;
    done->TrySend(1);
  });
  // The stopped function's captures are released once nothing can run it.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> tokenSeen = token;
  auto stop2 = AfterFunc(ctx, [ran, token] { *ran += 100; });
  token.reset();
  EXPECT_TRUE(stop2());
  EXPECT_FALSE(stop2());
  stop2 = nullptr;
  EXPECT_TRUE(tokenSeen.expired()) << "a stopped function is still registered";
  cancel();
  ASSERT_TRUE(done->Recv(Background()).has_value());
  EXPECT_FALSE(stop1()) << "stop after the function started reports false";
  EXPECT_EQ(ran->load(), 1);
}

// What escapes a timer function, an AfterFunc function or an end callback is
// reported, and the thread that ran it goes on.
TEST(Context, FailuresOfBackgroundFunctionsAreReported) {
  auto reports = std::make_shared<Chan<std::string>>(8);
  SetBackgroundFailureHook([reports](std::string_view where, std::string_view what) {
    reports->TrySend(std::string(where) + ": " + std::string(what));
  });
  auto next = [&] {
    auto [wait, stopWaiting] = WithTimeout(Background(), 5s);
    auto r = reports->Recv(wait);
    stopWaiting();
    return r ? *r : r.error().Message();
  };
  auto t = Timer::AfterFunc(0s, [] { throw std::runtime_error("timer"); });
  EXPECT_EQ(next(), "timer function: timer");
  auto after = std::make_shared<Chan<int>>(1);
  auto t2 = Timer::AfterFunc(0s, [after] { after->TrySend(1); });
  EXPECT_TRUE(after->Recv(Background())) << "the timer thread still runs";

  auto [ctx, cancel] = WithCancel(Background());
  auto stop = AfterFunc(ctx, [] { throw std::runtime_error("after"); });
  ctx->Done().Register([] { throw std::runtime_error("callback"); });
  cancel();
  std::set<std::string> got{next(), next()};
  EXPECT_EQ(got,
            (std::set<std::string>{"AfterFunc function: after", "context end callback: callback"}));
  SetBackgroundFailureHook(nullptr);
}

TEST(Context, CallbackRemovalUnderConcurrency) {
  // Many threads register and remove callbacks while the context is
  // cancelled: every callback either ran exactly once or was removed.
  auto [ctx, cancel] = WithCancel(Background());
  constexpr int kThreads = 8, kPer = 500;
  std::atomic<int> ran{0}, removed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, ctx = ctx] {
      for (int i = 0; i < kPer; ++i) {
        uint64_t id = ctx->Done().Register([&] { ran++; });
        if (i % 2 == 0 && ctx->Done().Unregister(id)) removed++;
      }
    });
  }
  std::this_thread::sleep_for(1ms);
  cancel();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ran.load() + removed.load(), kThreads * kPer);
}

TEST(Context, ManyChildrenCancelledConcurrently) {
  auto [root, cancelRoot] = WithCancel(Background());
  std::vector<std::thread> ts;
  std::atomic<int> ended{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, root = root] {
      for (int i = 0; i < 200; ++i) {
        auto [c, cancel] = WithCancel(root);
        if (i % 3 == 0) cancel();
        if (c->Done().IsDone()) ended++;
        if (i % 3 != 0) cancel();
      }
    });
  }
  cancelRoot();
  for (auto& t : ts) t.join();
  auto [late, cancelLate] = WithCancel(root);
  EXPECT_TRUE(late->Done().IsDone()) << "a child of an ended context starts ended";
  EXPECT_TRUE(late->Err().Is(ErrCanceled));
  cancelLate();
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  auto start = Clock::now();
  testing::BlockingCall<Status> sleeper([c = ctx] { return Sleep(c, 1h); });
  ASSERT_TRUE(sleeper.WaitBlocked());
  cancel();
  ASSERT_EQ(sleeper.Result().wait_for(30s), std::future_status::ready);
  Status s = sleeper.Result().get();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrCanceled));
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(Sleep(Background(), 1ms).has_value());
}

TEST(Timer, StopAndReset) {
  std::atomic<int> fired{0};
  auto t = Timer::AfterFunc(1h, [&] { fired++; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  auto ch = std::make_shared<Chan<int>>(1);  // outlives the timer thread's call
  auto t2 = Timer::AfterFunc(1h, [ch] { ch->TrySend(1); });
  EXPECT_TRUE(t2->Reset(1ms));
  EXPECT_TRUE(ch->Recv(Background()).has_value());
  EXPECT_FALSE(t2->Stop()) << "a fired timer cannot be stopped";
  EXPECT_EQ(fired.load(), 0);
}

TEST(Chan, UnbufferedHandsOverOnlyToAReceiver) {
  Chan<int> ch;
  EXPECT_FALSE(ch.TrySend(1)) << "nobody is receiving";
  std::thread r([&] {
    auto v = ch.Recv(Background());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 5);
  });
  EXPECT_TRUE(ch.Send(Background(), 5).has_value());
  r.join();
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Chan, SendFailsOnContextEndWithoutDelivering) {
  Chan<int> ch;
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  Status s = ch.Send(ctx, 1);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(ch.TryRecv().has_value()) << "a withdrawn value is never received";
  cancel();
}

TEST(Chan, BufferedCloseDrainsThenFails) {
  Chan<std::string> ch(2);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c")) << "full";
  ch.Close();
  EXPECT_FALSE(ch.Send(Background(), "d").has_value());
  EXPECT_EQ(*ch.Recv(Background()), "a");
  EXPECT_EQ(*ch.Recv(Background()), "b");
  auto end = ch.Recv(Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrChanClosed));
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> ch;
  testing::BlockingCall<Error> r([&] { return ErrOf(ch.Recv(Background())); });
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  testing::BlockingCall<Error> s([&] { return ErrOf(full.Send(Background(), 2)); });
  ASSERT_TRUE(r.WaitBlocked());
  ASSERT_TRUE(s.WaitBlocked());
  ch.Close();
  full.Close();
  EXPECT_TRUE(r.Result().get().Is(ErrChanClosed));
  EXPECT_TRUE(s.Result().get().Is(ErrChanClosed));
}

TEST(Chan, ManyProducersConsumersLoseNothing) {
  Chan<int> ch(4);
  constexpr int kProducers = 4, kPer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> ps, cs;
  for (int p = 0; p < kProducers; ++p)
    ps.emplace_back([&] {
      for (int i = 1; i <= kPer; ++i) ASSERT_TRUE(ch.Send(Background(), i).has_value());
    });
  for (int c = 0; c < 3; ++c)
    cs.emplace_back([&] {
      for (;;) {
        auto v = ch.Recv(Background());
        if (!v) return;
        sum += *v;
      }
    });
  for (auto& t : ps) t.join();
  ch.Close();
  for (auto& t : cs) t.join();
  EXPECT_EQ(sum.load(), static_cast<long>(kProducers) * kPer * (kPer + 1) / 2);
}

TEST(WaitGroup, WaitHonoursContext) {
  WaitGroup wg;
  wg.Add(1);
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  EXPECT_TRUE(wg.Wait(ctx).error().Is(ErrDeadlineExceeded));
  std::thread t([&] { wg.Done(); });
  EXPECT_TRUE(wg.Wait(Background()).has_value());
  t.join();
  cancel();
}

}  // namespace
}  // namespace platform
