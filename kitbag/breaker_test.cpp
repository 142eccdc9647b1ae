#include "kitbag/breaker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kitbag/notifier.h"
#include "platform/chan.h"

namespace kitbag {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<Clock::time_point>> t =
      std::make_shared<std::atomic<Clock::time_point>>(Clock::time_point() + 1000h);
  Breaker::Clock Fn() {
    return [t = t] { return t->load(); };
  }
  void Advance(Clock::duration d) { t->store(t->load() + d); }
};

struct Notice {
  bool open = false;
  Error err;
};

struct Observed {
  std::shared_ptr<platform::Chan<Notice>> q = std::make_shared<platform::Chan<Notice>>(16);
  std::function<void(bool, Error)> Fn() {
    return [q = q](bool open, Error err) { q->TrySend({open, err}); };
  }
  Notice Next() {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5s);
    auto r = q->Recv(ctx);
    cancel();
    EXPECT_TRUE(r.has_value()) << "no notification";
    return r ? *r : Notice{};
  }
  // True when no notification is waiting once every notification posted so
  // far has run.
  bool NoneWaiting() {
    Notifier::Shared().Flush();
    return !q->TryRecv().has_value();
  }
};

void Call(Breaker& b, Error outcome) {
  auto done = b.Allow();
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  (*done)(outcome);
}

const Error kDown = platform::errors::New("connection refused");

TEST(Breaker, OpensOnlyAfterThresholdConsecutiveFailures) {
  Observed obs;
  FakeClock clock;
  Breaker b(BreakerOptions{.Threshold = 3, .Observer = obs.Fn()}, clock.Fn());
  Call(b, kDown);
  Call(b, kDown);
  Call(b, Error());
  Call(b, kDown);
  Call(b, kDown);
  EXPECT_FALSE(b.State().Open);
  EXPECT_EQ(b.State().Failures, 2);
  Call(b, kDown);
  BreakerState st = b.State();
  EXPECT_TRUE(st.Open);
  EXPECT_EQ(st.OpenUntil, clock.t->load() + 30s);
  Notice n = obs.Next();
  EXPECT_TRUE(n.open);
  EXPECT_EQ(n.err, kDown);
}

TEST(Breaker, RefusesWhileOpenWithBothErrorsReachable) {
  FakeClock clock;
  Breaker b(BreakerOptions{}, clock.Fn());
  Call(b, kDown);  // zero options: one failure opens for 30s
  clock.Advance(29s);
  auto r = b.Allow();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCircuitOpen));
  EXPECT_TRUE(r.error().Is(kDown));
  EXPECT_EQ(r.error().Message(), "circuit breaker is open: connection refused");
}

TEST(Breaker, OneProbeAfterCooldownAndItsOutcomes) {
  Observed obs;
  FakeClock clock;
  Breaker b(BreakerOptions{.Cooldown = 30s, .Observer = obs.Fn()}, clock.Fn());
  Call(b, kDown);
  EXPECT_TRUE(obs.Next().open);
  clock.Advance(30s);
  auto probe = b.Allow();
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(b.State().Probing);
  EXPECT_FALSE(b.Allow().has_value());  // a second caller while probing

  // Probe failure: open again for a new cool-down, no notification.
  (*probe)(kDown);
  EXPECT_TRUE(b.State().Open);
  EXPECT_FALSE(b.State().Probing);
  EXPECT_EQ(b.State().OpenUntil, clock.t->load() + 30s);
  EXPECT_TRUE(obs.NoneWaiting());
  EXPECT_FALSE(b.Allow().has_value());

  // Probe success: closed and cleared, observer told.
  clock.Advance(30s);
  auto probe2 = b.Allow();
  ASSERT_TRUE(probe2.has_value());
  (*probe2)(Error());
  BreakerState st = b.State();
  EXPECT_FALSE(st.Open);
  EXPECT_FALSE(st.Probing);
  EXPECT_EQ(st.Failures, 0);
  EXPECT_FALSE(st.LastErr);
  EXPECT_EQ(st.OpenUntil, Clock::time_point{});
  Notice n = obs.Next();
  EXPECT_FALSE(n.open);
  EXPECT_FALSE(n.err);
}

TEST(Breaker, ProbeThatNeverReportsIsReplacedAfterMaxProbe) {
  FakeClock clock;
  Breaker b(BreakerOptions{}, clock.Fn());
  Call(b, kDown);
  clock.Advance(30s);
  auto lost = b.Allow();
  ASSERT_TRUE(lost.has_value());
  clock.Advance(2min - 1s);
  EXPECT_FALSE(b.Allow().has_value());
  clock.Advance(1s);
  auto next = b.Allow();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(b.State().Probing);
}

TEST(Breaker, LateOutcomesOfCallsAdmittedBeforeOpening) {
  FakeClock clock;
  Breaker b(BreakerOptions{.Threshold = 1}, clock.Fn());
  auto early1 = b.Allow();
  auto early2 = b.Allow();
  Call(b, kDown);  // opens
  clock.Advance(10s);
  // A late failure restarts the cool-down.
  (*early1)(platform::errors::New("late"));
  EXPECT_EQ(b.State().OpenUntil, clock.t->load() + 30s);
  EXPECT_EQ(b.State().LastErr.Message(), "late");
  // A late success closes the breaker.
  (*early2)(Error());
  EXPECT_FALSE(b.State().Open);
}

TEST(Breaker, LateFailureDoesNotEndAnOutstandingProbe) {
  FakeClock clock;
  Breaker b(BreakerOptions{}, clock.Fn());
  auto early = b.Allow();
  Call(b, kDown);
  clock.Advance(30s);
  auto probe = b.Allow();
  ASSERT_TRUE(probe.has_value());
  (*early)(kDown);
  EXPECT_TRUE(b.State().Probing);
  EXPECT_FALSE(b.Allow().has_value());
}

TEST(Breaker, DoneCountsOnceAndResetClosesQuietly) {
  Observed obs;
  FakeClock clock;
  Breaker b(BreakerOptions{.Threshold = 2, .Observer = obs.Fn()}, clock.Fn());
  auto done = b.Allow();
  (*done)(kDown);
  (*done)(kDown);
  EXPECT_EQ(b.State().Failures, 1);
  EXPECT_FALSE(b.State().Open);
  b.Reset();
  EXPECT_EQ(b.State().Failures, 0);
  EXPECT_TRUE(obs.NoneWaiting());  // it was closed: nobody told
  Call(b, kDown);
  Call(b, kDown);
  EXPECT_TRUE(obs.Next().open);
  b.Reset();
  EXPECT_FALSE(obs.Next().open);
  EXPECT_FALSE(b.State().Open);
}

TEST(Breaker, AdmitsAnswersWithoutClaimingTheProbe) {
  FakeClock clock;
  Breaker b(BreakerOptions{}, clock.Fn());
  EXPECT_TRUE(b.Admits());
  Call(b, kDown);
  EXPECT_FALSE(b.Admits());
  clock.Advance(30s);
  EXPECT_TRUE(b.Admits());
  EXPECT_TRUE(b.Admits());
  EXPECT_FALSE(b.State().Probing);
  auto probe = b.Allow();
  ASSERT_TRUE(probe.has_value());
  EXPECT_FALSE(b.Admits());
}

TEST(Breaker, ReportedFailuresCountAndRestartTheCooldown) {
  FakeClock clock;
  Breaker b(BreakerOptions{.Threshold = 2}, clock.Fn());
  b.ReportFailure(kDown);
  EXPECT_FALSE(b.State().Open);
  b.ReportFailure(kDown);
  EXPECT_TRUE(b.State().Open);
  clock.Advance(20s);
  b.ReportFailure(platform::errors::New("again"));
  EXPECT_EQ(b.State().OpenUntil, clock.t->load() + 30s);
  EXPECT_EQ(b.State().LastErr.Message(), "again");
}

TEST(Breaker, ObserverMayCallBackIntoTheBreaker) {
  std::atomic<bool> sawOpen{false};
  auto got = std::make_shared<platform::Chan<int>>(1);
  std::unique_ptr<Breaker> b;
  b = NewBreaker(BreakerOptions{.Observer = [&](bool, Error) {
    sawOpen = b->State().Open;
    got->TrySend(1);
  }});
  Call(*b, kDown);
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5s);
  EXPECT_TRUE(got->Recv(ctx).has_value());
  cancel();
  EXPECT_TRUE(sawOpen.load());
}

TEST(Breaker, DoneFunctionOutlivesTheBreaker) {
  auto b = NewBreaker(BreakerOptions{});
  auto done = b->Allow();
  ASSERT_TRUE(done.has_value());
  b.reset();
  (*done)(kDown);  // no crash, no effect anybody can see
}

}  // namespace
}  // namespace kitbag
