#include "logweave/async_writer.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/background.h"

namespace logweave {

const platform::Error ErrAsyncWriterClosed =
    platform::Error::Sentinel("logweave: async writer is closed");
const platform::Error ErrAsyncWriterFull = platform::Error::Sentinel("async writer is full");

namespace {

using Clock = std::chrono::steady_clock;

// Record buffers that grew beyond this are released after use instead of
// being kept for the next record.
constexpr size_t kMaxPooledBuffer = 64 * 1024;

struct Marker {
  bool done = false;  // guarded by Core::mu
};

struct Slot {
  Severity level = SeverityInfo;
  std::string buf;
  std::shared_ptr<Marker> marker;  // set on a flush marker
};

constexpr uint64_t kNoStall = std::numeric_limits<uint64_t>::max();

}  // namespace

struct AsyncWriter::Core {
  std::shared_ptr<Writer> dest;
  size_t cap = 0;  // 0: hand-over without room
  bool discardOnFull = false;
  Duration stallLimit{};

  std::mutex mu;
  std::condition_variable cvItems;  // the writer task waits for items
  std::condition_variable cvRoom;   // callers wait for room, hand-over, markers, close

  // The queue: a ring of max(cap, 1) slots whose buffers are reused.
  std::vector<Slot> ring;
  size_t head = 0, count = 0;
  std::atomic<size_t> countHint{0};  // `count`, readable without the lock
  uint64_t pushed = 0, taken = 0;    // sequence numbers (hand-over waits on `taken`)

  bool started = false;
  bool closing = false;      // Close began: new records are refused
  bool queueClosed = false;  // the writer task ends once the queue is empty
  bool writerDone = false;   // the writer task ended (or never ran)
  int active = 0;            // callers inside a queueing wait
  bool writerWaiting = false;
  int roomWaiters = 0;
  uint64_t stallMark = kNoStall;  // `consumed` when a stall was detected
  platform::Error lastErr;

  std::atomic<uint64_t> consumed{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<bool> discard{false};

  std::once_flag closeOnce;
  platform::Error closeErr;
  bool closeFinished = false;  // guarded by mu

  // The writer task and the task of a watched close; started once each
  // (guarded by mu) and joined by ~AsyncWriter.
  std::jthread writer;
  std::jthread closer;

  size_t Room() const { return ring.size() - count; }

  void StartLocked() {
    if (started) return;
    started = true;
    writer = std::jthread([this] { Loop(); });
  }

  // One record to the destination; an exception is reported and counted as
  // a failed write, so that the writer task goes on.
  platform::Error WriteOne(const Slot& s) {
    try {
      auto r = dest->WriteRecord(s.level, s.buf);
      return r ? platform::Error() : r.error();
    } catch (...) {
      platform::ReportCurrentException("logweave: log destination write");
      return platform::errors::New("the log destination failed with an exception");
    }
  }

  void Loop() {
    std::vector<Slot> batch(ring.size());
    std::unique_lock lk(mu);
    for (;;) {
      if (count == 0 && !queueClosed) {
        // Under steady load the next record is usually a moment away: a
        // short spin saves callers the cost of waking a sleeping task.
        lk.unlock();
        for (int spin = 0; spin < 2000 && countHint.load(std::memory_order_acquire) == 0; ++spin) {
          if (spin % 64 == 63) std::this_thread::yield();
          __builtin_ia32_pause();
        }
        lk.lock();
      }
      while (count == 0 && !queueClosed) {
        writerWaiting = true;
        cvItems.wait(lk);
        writerWaiting = false;
      }
      if (count == 0) break;
      // Take everything queued at once: room frees for callers while the
      // batch is written outside the lock.
      size_t n = count;
      for (size_t i = 0; i < n; ++i) {
        Slot& s = ring[(head + i) % ring.size()];
        batch[i].level = s.level;
        batch[i].buf.swap(s.buf);
        batch[i].marker = std::move(s.marker);
      }
      head = (head + n) % ring.size();
      count = 0;
      countHint.store(0, std::memory_order_release);
      taken += n;
      if (roomWaiters > 0 || cap == 0) cvRoom.notify_all();
      lk.unlock();

      platform::Error err;
      bool wrote = false;
      for (size_t i = 0; i < n; ++i) {
        Slot& s = batch[i];
        if (s.marker) {
          // handled below, after the buffer
        } else if (discard.load(std::memory_order_acquire)) {
          dropped.fetch_add(1, std::memory_order_relaxed);
        } else {
          err = WriteOne(s);
          wrote = true;
        }
        if (s.buf.capacity() > kMaxPooledBuffer) std::string().swap(s.buf);
        // Counted before a marker is signalled, so a flush that returned
        // sees its own marker consumed.
        consumed.fetch_add(1, std::memory_order_release);
        if (s.marker) {
          std::lock_guard g(mu);
          s.marker->done = true;
          s.marker.reset();
          cvRoom.notify_all();
        }
      }
      lk.lock();
      if (wrote) lastErr = err;
    }
    writerDone = true;
    cvRoom.notify_all();
  }

  // Waits on cvRoom until pred() holds. With a stall bound, gives up (false)
  // after `limit` in which the writer task consumed nothing.
  template <class Pred>
  bool WaitProgress(std::unique_lock<std::mutex>& lk, Duration limit, Pred pred) {
    if (limit <= Duration::zero()) {
      ++roomWaiters;
      cvRoom.wait(lk, pred);
      --roomWaiters;
      return true;
    }
    uint64_t last = consumed.load(std::memory_order_acquire);
    auto deadline = Clock::now() + limit;
    ++roomWaiters;
    while (!pred()) {
      if (cvRoom.wait_until(lk, deadline) == std::cv_status::timeout && !pred()) {
        uint64_t now = consumed.load(std::memory_order_acquire);
        if (now == last) {
          --roomWaiters;
          return false;
        }
        last = now;
        deadline = Clock::now() + limit;
      }
    }
    --roomWaiters;
    return true;
  }

  void PushLocked(Severity level, std::string_view rec, std::shared_ptr<Marker> marker) {
    Slot& s = ring[(head + count) % ring.size()];
    s.level = level;
    if (marker) {
      s.buf.clear();
      s.marker = std::move(marker);
    } else {
      s.buf.assign(rec.data(), rec.size());
    }
    ++count;
    ++pushed;
    countHint.store(count, std::memory_order_release);
  }

  // Removes the newest queued item if it is the one pushed as `seq` and not
  // yet taken.
  bool UnpushLocked(uint64_t seq) {
    if (taken >= seq || pushed != seq || count == 0) return false;
    --count;
    countHint.store(count, std::memory_order_release);
    --pushed;
    return true;
  }

  void LeaveLocked() {
    if (--active == 0 && closing) cvRoom.notify_all();
  }

  platform::Result<size_t> Enqueue(Severity level, std::string_view rec) {
    std::unique_lock lk(mu);
    StartLocked();
    if (closing) return platform::Fail(ErrAsyncWriterClosed);
    if (Room() == 0) {
      if (discardOnFull) return platform::Fail(ErrAsyncWriterFull);
      if (stallLimit > Duration::zero() && stallMark == consumed.load(std::memory_order_acquire)) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return platform::Fail(ErrAsyncWriterFull);
      }
      ++active;
      bool ok = WaitProgress(lk, stallLimit, [&] { return Room() > 0; });
      if (!ok) {
        stallMark = consumed.load(std::memory_order_acquire);
        dropped.fetch_add(1, std::memory_order_relaxed);
        LeaveLocked();
        return platform::Fail(ErrAsyncWriterFull);
      }
      LeaveLocked();
    }
    PushLocked(level, rec, nullptr);
    uint64_t seq = pushed;
    bool wake = writerWaiting;
    if (cap == 0) {
      // Hand-over: return only once the writer task took the record.
      if (wake) cvItems.notify_one();
      ++active;
      bool ok = WaitProgress(lk, stallLimit, [&] { return taken >= seq; });
      if (!ok && UnpushLocked(seq)) {
        stallMark = consumed.load(std::memory_order_acquire);
        dropped.fetch_add(1, std::memory_order_relaxed);
        LeaveLocked();
        return platform::Fail(ErrAsyncWriterFull);
      }
      LeaveLocked();
      return rec.size();
    }
    lk.unlock();
    if (wake) cvItems.notify_one();
    return rec.size();
  }

  // Queues a marker and waits for it; with an allowance, gives up when the
  // writer task makes no progress for that long.
  bool FlushImpl(Duration allowance) {
    std::unique_lock lk(mu);
    StartLocked();
    if (closing) return true;
    ++active;
    auto marker = std::make_shared<Marker>();
    if (!WaitProgress(lk, allowance, [&] { return Room() > 0; })) {
      LeaveLocked();
      return false;
    }
    PushLocked(SeverityInfo, {}, marker);
    if (writerWaiting) cvItems.notify_one();
    bool ok = WaitProgress(lk, allowance, [&] { return marker->done; });
    LeaveLocked();
    return ok;
  }

  platform::Status CloseImpl() {
    std::call_once(closeOnce, [this] {
      std::unique_lock lk(mu);
      closing = true;
      cvRoom.wait(lk, [&] { return active == 0; });
      queueClosed = true;
      if (!started) {
        writerDone = true;
      } else if (writerWaiting) {
        cvItems.notify_one();
      }
      cvRoom.wait(lk, [&] { return writerDone; });
      platform::Error err = lastErr;
      lk.unlock();
      if (auto* c = dynamic_cast<Closer*>(dest.get())) {
        try {
          auto st = c->Close();
          if (!st) err = st.error();
        } catch (...) {
          platform::ReportCurrentException("logweave: log destination close");
          err = platform::errors::New("the log destination failed with an exception");
        }
      }
      lk.lock();
      closeErr = err;
      closeFinished = true;
      cvRoom.notify_all();
    });
    if (closeErr) return platform::Fail(closeErr);
    return platform::Ok();
  }

  void AbandonImpl() {
    discard.store(true, std::memory_order_release);
    if (auto* i = dynamic_cast<Interrupter*>(dest.get())) i->Interrupt();
  }
};

AsyncWriter::AsyncWriter(Options opts) : core_(std::make_unique<Core>()) {
  core_->dest = opts.Writer ? std::move(opts.Writer) : std::make_shared<DiscardWriter>();
  core_->cap = opts.ChannelSize;
  core_->discardOnFull = opts.DiscardOnFull;
  core_->stallLimit = opts.StallLimit;
  core_->ring.resize(opts.ChannelSize == 0 ? 1 : opts.ChannelSize);
}

AsyncWriter::~AsyncWriter() {
  Core& c = *core_;
  std::jthread writer, closer;
  {
    std::unique_lock lk(c.mu);
    c.closing = true;
    c.queueClosed = true;
    c.cvItems.notify_all();
    c.cvRoom.notify_all();
    if (c.started && c.stallLimit > Duration::zero() &&
        !c.WaitProgress(lk, c.stallLimit, [&] { return c.writerDone; })) {
      lk.unlock();
      c.AbandonImpl();
      lk.lock();
    }
    writer = std::move(c.writer);
    closer = std::move(c.closer);
  }
  // Joined here, outside the lock, by the jthread destructors.
}

platform::Result<size_t> AsyncWriter::WriteRecord(Severity level, std::string_view rec) {
  return core_->Enqueue(level, rec);
}

platform::Result<size_t> AsyncWriter::Write(std::string_view p) {
  return core_->Enqueue(SeverityInfo, p);
}

platform::Status AsyncWriter::Flush() {
  core_->FlushImpl(Duration::zero());
  return platform::Ok();
}

platform::Status AsyncWriter::Close() { return core_->CloseImpl(); }

bool AsyncWriter::FlushUnlessStalled(Duration allowance) { return core_->FlushImpl(allowance); }

void AsyncWriter::Abandon() { core_->AbandonImpl(); }

uint64_t AsyncWriter::CloseWatched(Duration allowance, bool flushed) {
  Core& c = *core_;
  {
    std::lock_guard g(c.mu);
    c.StartLocked();
    if (!c.closer.joinable()) {
      c.closer = std::jthread([&c] {
        // The result stays in the writer: Close returns it.
        platform::RunGuarded("logweave: closing a log destination", [&c] { (void)c.CloseImpl(); });
      });
    }
  }
  if (!flushed) Abandon();

  std::unique_lock lk(c.mu);
  uint64_t last = c.consumed.load(std::memory_order_acquire);
  auto deadline = Clock::now() + allowance;
  while (!c.closeFinished) {
    if (c.cvRoom.wait_until(lk, deadline) != std::cv_status::timeout) continue;
    if (c.closeFinished) break;
    uint64_t now = c.consumed.load(std::memory_order_acquire);
    if (now == last) {
      if (c.discard.load(std::memory_order_acquire)) break;  // give up waiting
      lk.unlock();
      Abandon();
      lk.lock();
    }
    last = now;
    deadline = Clock::now() + allowance;
  }
  return c.dropped.load(std::memory_order_acquire);
}

uint64_t AsyncWriter::Retire(Duration allowance) {
  bool flushed = FlushUnlessStalled(allowance);
  return CloseWatched(allowance, flushed);
}

bool AsyncWriter::Closed() const {
  std::lock_guard g(core_->mu);
  return core_->closeFinished;
}

uint64_t AsyncWriter::Consumed() const { return core_->consumed.load(); }
uint64_t AsyncWriter::Dropped() const { return core_->dropped.load(); }

}  // namespace logweave
