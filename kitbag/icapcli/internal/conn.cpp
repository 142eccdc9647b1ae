#include "kitbag/icapcli/internal/conn.h"

#include <algorithm>
#include <condition_variable>

namespace kitbag::icapcli::internal {

using platform::Fail;
using platform::Result;
using platform::Status;
using platform::errors::Errorf;

// --- buffers ---

namespace {

// Idle buffers beyond this many are freed instead of kept.
constexpr size_t kMaxIdleBuffers = 64;

struct BufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<std::byte[]>> free;
};

BufferPool& Buffers() {
  static BufferPool* pool = new BufferPool();  // lives for the process; threads may outlive statics
  return *pool;
}

}  // namespace

ScanBuffer::ScanBuffer() {
  auto& p = Buffers();
  {
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      buf_ = std::move(p.free.back());
      p.free.pop_back();
    }
  }
  if (!buf_) buf_ = std::make_unique_for_overwrite<std::byte[]>(kScanBufferSize);
}

ScanBuffer::~ScanBuffer() {
  auto& p = Buffers();
  std::lock_guard lock(p.mu);
  if (p.free.size() < kMaxIdleBuffers) p.free.push_back(std::move(buf_));
}

// --- connection ---

Result<size_t> ConnIO::Read(std::span<std::byte> buf) {
  if (c_.rolling.load()) (void)c_.nc_->SetReadDeadline(platform::Clock::now() + c_.stall_);
  // A failed deadline setting means the connection is closed: the read
  // below reports that.
  auto n = c_.nc_->Read(buf);
  if (n) c_.received.fetch_add(static_cast<int64_t>(*n));
  return n;
}

Status ConnIO::Write(std::span<const std::byte> data) {
  {
    std::lock_guard lock(c_.wmu_);
    if (c_.stopped_) return Fail(ErrSendingStopped);
    (void)c_.nc_->SetWriteDeadline(platform::Clock::now() + c_.stall_);  // closed: the write fails
  }
  auto n = c_.nc_->Write(data);
  if (!n) return Fail(n.error());
  return platform::Ok();
}

Conn::Conn(std::unique_ptr<platform::Conn> nc, std::chrono::nanoseconds stall)
    : nc_(std::move(nc)), stall_(stall) {}

void Conn::Begin() {
  {
    std::lock_guard lock(wmu_);
    stopped_ = false;
  }
  received.store(0);
  rolling.store(true);
  (void)nc_->SetReadDeadline({});  // closed: the exchange's first write fails
  (void)nc_->SetWriteDeadline({});
}

void Conn::StopSending() {
  std::lock_guard lock(wmu_);
  stopped_ = true;
  // A moment in the past: a write in progress fails at once.
  (void)nc_->SetWriteDeadline(platform::Clock::now() - std::chrono::seconds(1));
}

void Conn::Close() { (void)nc_->Close(); }  // best effort: the connection is being dropped

// --- pool ---

struct Pool::Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool given = false;
  bool ended = false;  // the waiting caller's context ended
};

Pool::Pool(std::function<int64_t()> limit, int64_t maxIdle, std::chrono::nanoseconds idleTimeout,
           DialFn dial, NowFn now)
    : limit_(std::move(limit)),
      maxIdle_(maxIdle),
      idleTimeout_(idleTimeout),
      dial_(std::move(dial)),
      now_(std::move(now)) {}

Pool::~Pool() { Close(); }

void Pool::Signal(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(w->m);
  w->given = true;
  w->cv.notify_all();
}

Result<Pool::Got> Pool::Get(const platform::Ctx& ctx, bool fresh) {
  for (;;) {
    std::unique_lock lock(mu_);
    if (closed_) return Fail(ErrClosed);
    if (inUse_ < limit_()) {
      ++inUse_;
      platform::TimePoint now = now_();
      std::vector<std::unique_ptr<Conn>> stale;
      std::unique_ptr<Conn> reused;
      while (!fresh && !idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        if (now - c->idleSince < idleTimeout_) {
          reused = std::move(c);
          break;
        }
        stale.push_back(std::move(c));
      }
      lock.unlock();
      for (auto& c : stale) c->Close();
      if (reused) return Got{std::move(reused), true};
      auto c = dial_(ctx);
      if (!c) {
        Release();
        return Fail(c.error());
      }
      return Got{std::move(*c), false};
    }
    auto w = std::make_shared<Waiter>();
    waiters_.push_back(w);
    lock.unlock();

    uint64_t reg = ctx->Done().Register([w] {
      std::lock_guard l(w->m);
      w->ended = true;
      w->cv.notify_all();
    });
    bool ended;
    {
      std::unique_lock wl(w->m);
      w->cv.wait(wl, [&] { return w->given || w->ended; });
      ended = w->ended;
    }
    if (reg != 0) ctx->Done().Unregister(reg);
    if (ended) {
      Forget(w);
      return Fail(Errorf("%w: %w", ErrBusy, ctx->Err()));
    }
  }
}

void Pool::Release() {
  std::lock_guard lock(mu_);
  --inUse_;
  if (!waiters_.empty()) {
    Signal(waiters_.front());
    waiters_.pop_front();
  }
}

void Pool::Forget(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) {
    waiters_.erase(it);
    return;
  }
  // Already signalled: pass the wake-up on so that it is not lost.
  if (!waiters_.empty()) {
    Signal(waiters_.front());
    waiters_.pop_front();
  }
}

void Pool::Put(std::unique_ptr<Conn> c, bool reusable) {
  if (c) {
    std::unique_lock lock(mu_);
    if (reusable && !closed_ && static_cast<int64_t>(idle_.size()) < maxIdle_) {
      c->idleSince = now_();
      idle_.push_back(std::move(c));
    }
    lock.unlock();
    if (c) c->Close();
  }
  Release();
}

void Pool::Wake() {
  std::lock_guard lock(mu_);
  for (auto& w : waiters_) Signal(w);
  waiters_.clear();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    for (auto& w : waiters_) Signal(w);
    waiters_.clear();
  }
  for (auto& c : idle) c->Close();
}

PoolStats Pool::Stats() {
  std::lock_guard lock(mu_);
  return PoolStats{inUse_, static_cast<int64_t>(idle_.size()),
                   static_cast<int64_t>(waiters_.size()), limit_()};
}

}  // namespace kitbag::icapcli::internal
