// The connection pool and the connection's send stop.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kitbag/icapcli/internal/conn.h"

namespace kitbag::icapcli::internal {
namespace {

using platform::Ctx;

struct Fixture {
  explicit Fixture(int64_t limit = 2, int64_t maxIdle = 8) : limit(limit) {
    pool = std::make_unique<Pool>(
        [this] { return this->limit.load(); }, maxIdle, std::chrono::seconds(30),
        [this](const Ctx&) -> platform::Result<std::unique_ptr<Conn>> {
          ++dials;
          auto [a, b] = platform::Pipe();
          peers.push_back(std::move(b));
          return std::make_unique<Conn>(std::move(a), std::chrono::seconds(30));
        },
        [this] { return now; });
  }
  std::atomic<int64_t> limit;
  std::atomic<int> dials{0};
  std::vector<std::unique_ptr<platform::Conn>> peers;
  platform::TimePoint now = platform::Clock::now();
  std::unique_ptr<Pool> pool;

  // Waits (without a deadline of its own: the test's time-out bounds it)
  // until n callers are queued.
  void AwaitWaiting(int64_t n) {
    while (pool->Stats().Waiting != n) std::this_thread::yield();
  }
};

TEST(IcapPool, ThirdCallerWaitsForAReturnedConnection) {
  for (bool reusable : {true, false}) {
    Fixture f;
    auto a = f.pool->Get(platform::Background(), false);
    auto b = f.pool->Get(platform::Background(), false);
    ASSERT_TRUE(a && b);
    Conn* first = a->conn.get();
    auto third =
        std::async(std::launch::async, [&] { return f.pool->Get(platform::Background(), false); });
    f.AwaitWaiting(1);
    EXPECT_EQ(f.pool->Stats(), (PoolStats{2, 0, 1, 2}));
    f.pool->Put(std::move(a->conn), reusable);
    auto got = third.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->fromIdle, reusable);
    EXPECT_EQ(got->conn.get() == first, reusable);
    EXPECT_EQ(f.dials.load(), reusable ? 2 : 3);
  }
}

TEST(IcapPool, WaiterWhoseContextEndsGetsBusy) {
  Fixture f(1);
  auto held = f.pool->Get(platform::Background(), false);
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::milliseconds(20));
  auto busy = f.pool->Get(ctx, false);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(platform::errors::Is(busy.error(), ErrBusy));
  EXPECT_TRUE(platform::errors::Is(busy.error(), platform::ErrDeadlineExceeded));
  EXPECT_EQ(busy.error().Message(), "icap: every connection is in use: context deadline exceeded");
  EXPECT_EQ(f.pool->Stats().Waiting, 0);
}

TEST(IcapPool, SignalledWaiterThatGaveUpPassesTheWakeUpOn) {
  Fixture f(1);
  auto held = f.pool->Get(platform::Background(), false);
  ASSERT_TRUE(held.has_value());
  // The first waiter's context ends exactly while it is being signalled:
  // its wake-up must reach the second waiter.
  auto [ctx1, cancel1] = platform::WithCancel(platform::Background());
  auto w1 = std::async(std::launch::async, [&, c = ctx1] { return f.pool->Get(c, false); });
  f.AwaitWaiting(1);
  auto w2 =
      std::async(std::launch::async, [&] { return f.pool->Get(platform::Background(), false); });
  f.AwaitWaiting(2);
  cancel1();
  f.pool->Put(std::move(held->conn), true);
  auto r1 = w1.get();
  auto r2 = w2.get();
  // The first waiter gave up: it fails busy whether or not the returned
  // connection had already been signalled to it, and the second proceeds.
  ASSERT_FALSE(r1.has_value());
  EXPECT_TRUE(platform::errors::Is(r1.error(), ErrBusy));
  EXPECT_TRUE(platform::errors::Is(r1.error(), platform::ErrCanceled));
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(r2->fromIdle);
}

TEST(IcapPool, IdleConnectionsExpireAndFreshAlwaysDials) {
  Fixture f;
  auto a = f.pool->Get(platform::Background(), false);
  ASSERT_TRUE(a.has_value());
  Conn* conn = a->conn.get();
  f.pool->Put(std::move(a->conn), true);

  auto fresh = f.pool->Get(platform::Background(), true);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->fromIdle);
  EXPECT_EQ(f.pool->Stats().Idle, 1);
  f.pool->Put(std::move(fresh->conn), false);

  auto again = f.pool->Get(platform::Background(), false);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->fromIdle);
  EXPECT_EQ(again->conn.get(), conn);
  f.pool->Put(std::move(again->conn), true);

  f.now += std::chrono::seconds(31);
  auto late = f.pool->Get(platform::Background(), false);
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->fromIdle);
  EXPECT_EQ(f.dials.load(), 3);
  EXPECT_EQ(f.pool->Stats().Idle, 0);
}

TEST(IcapPool, KeepsAtMostMaxIdle) {
  Fixture f(9, 8);
  std::vector<std::unique_ptr<Conn>> out;
  for (int i = 0; i < 9; ++i)
    out.push_back(std::move(f.pool->Get(platform::Background(), false)->conn));
  for (auto& c : out) f.pool->Put(std::move(c), true);
  EXPECT_EQ(f.pool->Stats(), (PoolStats{0, 8, 0, 9}));
}

TEST(IcapPool, CloseFailsEveryoneAndClosesReturns) {
  Fixture f(1);
  auto held = f.pool->Get(platform::Background(), false);
  ASSERT_TRUE(held.has_value());
  auto waiter =
      std::async(std::launch::async, [&] { return f.pool->Get(platform::Background(), false); });
  f.AwaitWaiting(1);
  f.pool->Close();
  auto w = waiter.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), ErrClosed);
  auto after = f.pool->Get(platform::Background(), false);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), ErrClosed);
  f.pool->Put(std::move(held->conn), true);
  EXPECT_EQ(f.pool->Stats().Idle, 0);
  // The returned connection was closed: its peer reads the end.
  std::byte b[1];
  auto n = f.peers[0]->Read(b);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), platform::ErrEOF);
}

TEST(IcapPool, LimitIsReadAtEveryCall) {
  Fixture f(2);
  EXPECT_EQ(f.pool->Stats().Limit, 2);
  f.limit = 5;
  EXPECT_EQ(f.pool->Stats().Limit, 5);
  auto held = f.pool->Get(platform::Background(), false);
  f.limit = 1;
  auto waiter =
      std::async(std::launch::async, [&] { return f.pool->Get(platform::Background(), false); });
  f.AwaitWaiting(1);
  f.limit = 2;
  f.pool->Wake();
  ASSERT_TRUE(waiter.get().has_value());
}

TEST(IcapConn, WritesStopAndResumeWithBegin) {
  auto [a, b] = platform::Pipe();
  Conn c(std::move(a), std::chrono::seconds(30));
  c.Begin();
  ASSERT_TRUE(c.Writer().Write("one").has_value());
  ASSERT_TRUE(c.Writer().Flush().has_value());
  c.StopSending();
  ASSERT_TRUE(c.Writer().Write("two").has_value());  // buffered
  auto st = c.Writer().Flush();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), ErrSendingStopped);
  c.Writer().Reset();
  c.Begin();
  ASSERT_TRUE(c.Writer().Write("three").has_value());
  ASSERT_TRUE(c.Writer().Flush().has_value());
  std::string got(8, '\0');
  ASSERT_TRUE(platform::ReadFull(*b, std::as_writable_bytes(std::span(got))).has_value());
  EXPECT_EQ(got, "onethree");
}

TEST(IcapConn, StopCutsAWriteInProgress) {
  auto [a, b] = platform::Pipe(1024);
  Conn c(std::move(a), std::chrono::seconds(30));
  c.Begin();
  std::string big(1 << 20, 'x');
  auto writing = std::async(std::launch::async, [&] { return c.Writer().Write(big); });
  // The peer reads nothing: the write blocks until stopped.
  std::byte one[1];
  ASSERT_TRUE(b->Read(one).has_value());  // the write has begun
  c.StopSending();
  auto st = writing.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Timeout());
}

}  // namespace
}  // namespace kitbag::icapcli::internal
