#include "logweave/async_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/background.h"

namespace logweave {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Recorder : public Writer, public Closer {
 public:
  platform::Result<size_t> Write(std::string_view p) override {
    std::lock_guard g(mu_);
    got_.emplace_back(p);
    if (failWith_) return platform::Fail(failWith_);
    return p.size();
  }
  platform::Status Close() override {
    closes_++;
    return platform::Ok();
  }
  std::vector<std::string> Got() {
    std::lock_guard g(mu_);
    return got_;
  }
  platform::Error failWith_;
  std::atomic<int> closes_{0};

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

// Takes its time over every write, and then records it.
class Slow : public Recorder {
 public:
  explicit Slow(std::chrono::milliseconds per) : per_(per) {}
  platform::Result<size_t> Write(std::string_view p) override {
    std::this_thread::sleep_for(per_);
    return Recorder::Write(p);
  }

 private:
  std::chrono::milliseconds per_;
};

// Blocks every write until released (by Interrupt when `interruptible`).
class Hung : public Writer, public Interrupter {
 public:
  explicit Hung(bool interruptible) : interruptible_(interruptible) {}
  platform::Result<size_t> Write(std::string_view p) override {
    std::unique_lock lk(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    return p.size();
  }
  void Interrupt() override {
    interrupts_++;
    if (interruptible_) Release();
  }
  void Release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_ > 0; });
  }
  std::atomic<int> interrupts_{0};

 private:
  bool interruptible_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

std::shared_ptr<AsyncWriter> Make(std::shared_ptr<Writer> w, size_t size,
                                  AsyncWriter::Duration stall = {}) {
  AsyncWriter::Options o;
  o.Writer = std::move(w);
  o.ChannelSize = size;
  o.StallLimit = stall;
  return std::make_shared<AsyncWriter>(o);
}

TEST(AsyncWriter, HandOverQueueKeepsOrderAndFlushWaits) {
  for (size_t size : {size_t(0), size_t(3)}) {
    auto rec = std::make_shared<Recorder>();
    auto aw = Make(rec, size);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(aw->Write("r" + std::to_string(i)));
    ASSERT_TRUE(aw->Flush());
    auto got = rec->Got();
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], "r" + std::to_string(i));
    EXPECT_EQ(aw->Consumed(), 51u);  // the flush marker counts
  }
}

TEST(AsyncWriter, CloseDrainsOnceAndReturnsLastWriteError) {
  auto rec = std::make_shared<Recorder>();
  rec->failWith_ = platform::errors::New("disk gone");
  auto aw = Make(rec, 8);
  ASSERT_TRUE(aw->Write("a"));
  ASSERT_TRUE(aw->Write("b"));
  auto first = aw->Close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "disk gone");
  EXPECT_EQ(rec->Got().size(), 2u);
  EXPECT_EQ(rec->closes_.load(), 1);
  auto second = aw->Close();
  EXPECT_EQ(second.error(), first.error());
  EXPECT_EQ(rec->closes_.load(), 1);
  auto refused = aw->Write("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "logweave: async writer is closed");
  EXPECT_TRUE(aw->Flush());  // returns at once when closed
}

TEST(AsyncWriter, RetireOfInterruptibleHungDestinationCountsDropped) {
  auto hung = std::make_shared<Hung>(true);
  auto aw = Make(hung, 10);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(aw->Write("x"));
  hung->WaitEntered();
  auto t0 = Clock::now();
  uint64_t dropped = aw->Retire(200ms);
  auto took = Clock::now() - t0;
  EXPECT_EQ(dropped, 4u);  // the first record was being written
  EXPECT_GE(hung->interrupts_.load(), 1);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);
}

TEST(AsyncWriter, RetireGivesUpOnDestinationThatNeverReturns) {
  auto hung = std::make_shared<Hung>(false);
  auto aw = Make(hung, 10);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(aw->Write("x"));
  hung->WaitEntered();
  auto t0 = Clock::now();
  uint64_t dropped = aw->Retire(200ms);
  auto took = Clock::now() - t0;
  EXPECT_EQ(dropped, 0u);
  EXPECT_GE(took, 350ms);  // one allowance for the flush, one for the close
  EXPECT_LT(took, 3s);
  hung->Release();  // lets the background close finish
}

TEST(AsyncWriter, SlowButProgressingDestinationIsNeverAbandoned) {
  auto slow = std::make_shared<Slow>(40ms);
  auto aw = Make(slow, 20);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(aw->Write("x"));
  EXPECT_EQ(aw->Retire(150ms), 0u);
  EXPECT_EQ(slow->Got().size(), 12u);
}

TEST(AsyncWriter, AbandonDropsQueuedAndLaterRecords) {
  auto hung = std::make_shared<Hung>(false);
  auto aw = Make(hung, 10);
  ASSERT_TRUE(aw->Write("first"));
  hung->WaitEntered();
  ASSERT_TRUE(aw->Write("queued"));
  aw->Abandon();
  ASSERT_TRUE(aw->Write("later"));
  hung->Release();
  ASSERT_TRUE(aw->Flush());
  EXPECT_EQ(aw->Dropped(), 2u);
}

TEST(AsyncWriter, StalledDestinationBoundsCallersWait) {
  auto hung = std::make_shared<Hung>(false);
  auto aw = Make(hung, 1, 200ms);
  ASSERT_TRUE(aw->Write("in the writer"));
  hung->WaitEntered();
  ASSERT_TRUE(aw->Write("fills the queue"));
  auto t0 = Clock::now();
  auto r = aw->Write("waits, then drops");
  EXPECT_GE(Clock::now() - t0, 150ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrAsyncWriterFull);
  t0 = Clock::now();
  EXPECT_FALSE(aw->Write("drops at once"));
  EXPECT_LT(Clock::now() - t0, 100ms);
  EXPECT_EQ(aw->Dropped(), 2u);
  hung->Release();
  ASSERT_TRUE(aw->Flush());
  EXPECT_TRUE(aw->Write("the destination is back"));
}

// The writer task is the writer's own: its destructor returns once the task
// has handed over everything queued.
TEST(AsyncWriter, DestructionWaitsForTheWriterTask) {
  auto slow = std::make_shared<Slow>(20ms);
  auto aw = Make(slow, 8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(aw->Write("x"));
  aw.reset();
  EXPECT_EQ(slow->Got().size(), 5u);
}

TEST(AsyncWriter, ThrowingDestinationIsReportedAndTheTaskGoesOn) {
  class Thrower : public Recorder {
   public:
    platform::Result<size_t> Write(std::string_view p) override {
      if (p == "boom") throw std::runtime_error("destination exploded");
      return Recorder::Write(p);
    }
  };
  std::mutex mu;
  std::vector<std::string> reports;
  platform::SetBackgroundFailureHook([&](std::string_view where, std::string_view what) {
    std::lock_guard g(mu);
    reports.push_back(std::string(where) + ": " + std::string(what));
  });
  auto t = std::make_shared<Thrower>();
  auto aw = Make(t, 4);
  ASSERT_TRUE(aw->Write("boom"));
  ASSERT_TRUE(aw->Write("after"));
  ASSERT_TRUE(aw->Flush());
  platform::SetBackgroundFailureHook({});
  EXPECT_EQ(t->Got(), std::vector<std::string>{"after"});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("destination exploded"), std::string::npos) << reports[0];
}

TEST(AsyncWriter, DiscardOnFullRefusesInsteadOfWaiting) {
  auto hung = std::make_shared<Hung>(false);
  AsyncWriter::Options o;
  o.Writer = hung;
  o.ChannelSize = 1;
  o.DiscardOnFull = true;
  AsyncWriter aw(o);
  ASSERT_TRUE(aw.Write("a"));
  hung->WaitEntered();
  ASSERT_TRUE(aw.Write("b"));
  auto r = aw.Write("c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "async writer is full");
  hung->Release();
}

}  // namespace
}  // namespace logweave
