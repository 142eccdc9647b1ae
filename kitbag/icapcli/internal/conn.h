// The client's building blocks: reusable 64 KiB buffers, one connection to
// a scanner with per-operation deadlines and byte counters, and the pool of
// connections with a limit that can change at run time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kitbag/icapcli/icapcli.h"
#include "kitbag/icapcli/internal/icapcodec/bufio.h"
#include "platform/context.h"
#include "platform/net.h"

namespace kitbag::icapcli::internal {

inline constexpr size_t kScanBufferSize = 65536;

// A 65536-byte buffer taken from the process-wide pool, given back when the
// holder goes. At most a few idle buffers are kept. Safe for concurrent use.
class ScanBuffer {
 public:
  ScanBuffer();
  ~ScanBuffer();
  ScanBuffer(const ScanBuffer&) = delete;
  ScanBuffer& operator=(const ScanBuffer&) = delete;
  std::span<std::byte> Span() { return {buf_.get(), kScanBufferSize}; }

 private:
  std::unique_ptr<std::byte[]> buf_;
};

class Conn;

// The byte stream under a connection's buffered reader and writer: reads
// carry the stall deadline while the answer is streaming ("rolling") and
// count the bytes received; every write carries its own stall deadline and
// is refused once sending was stopped.
class ConnIO final : public icapcodec::ByteReader, public icapcodec::ByteWriter {
 public:
  explicit ConnIO(Conn& c) : c_(c) {}
  platform::Result<size_t> Read(std::span<std::byte> buf) override;
  platform::Status Write(std::span<const std::byte> data) override;

 private:
  Conn& c_;
};

// One connection to a scanner. Owned by one caller between the pool's Get
// and Put; during an exchange the sending thread and the answer thread use
// it at once (rolling, received and the stop flag are safe for that).
class Conn {
 public:
  Conn(std::unique_ptr<platform::Conn> nc, std::chrono::nanoseconds stall);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  platform::Conn& Net() { return *nc_; }
  icapcodec::BufReader& Reader() { return br_; }
  icapcodec::BufWriter& Writer() { return bw_; }

  // Prepares a new exchange: writes allowed again, the received count at
  // 0, reads with the stall deadline, no deadline set.
  void Begin();
  // Refuses further writes (ErrSendingStopped) and cuts a write in progress
  // (its deadline moves into the past).
  void StopSending();
  // Closes the network connection; failures are of no interest.
  void Close();

  std::atomic<bool> rolling{false};
  std::atomic<int64_t> received{0};
  platform::TimePoint idleSince{};

 private:
  friend class ConnIO;
  std::unique_ptr<platform::Conn> nc_;
  std::chrono::nanoseconds stall_;
  std::mutex wmu_;
  bool stopped_ = false;
  ConnIO io_{*this};
  icapcodec::BufReader br_{io_, 4096};
  icapcodec::BufWriter bw_{io_, 32768};
};

// Connections handed out up to a limit that is asked for at every Get, the
// most recently returned idle one first, callers beyond the limit queued
// first come first served.
//
// Thread-safety: safe for concurrent use. No network operation runs under
// the pool's lock.
class Pool {
 public:
  using DialFn = std::function<platform::Result<std::unique_ptr<Conn>>(const platform::Ctx&)>;
  using NowFn = std::function<platform::TimePoint()>;

  Pool(std::function<int64_t()> limit, int64_t maxIdle, std::chrono::nanoseconds idleTimeout,
       DialFn dial, NowFn now = platform::Clock::now);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  struct Got {
    std::unique_ptr<Conn> conn;
    bool fromIdle = false;
  };
  // A connection: an idle one younger than the idle time-out unless fresh
  // is set, else a new one. Waits while the limit is reached. Errors:
  // ErrClosed; the dial's error; ErrBusy joined with the context's error
  // when ctx ends while waiting.
  platform::Result<Got> Get(const platform::Ctx& ctx, bool fresh);
  // Gives a connection back: kept idle when reusable, the pool open and
  // fewer than maxIdle idle; closed otherwise.
  void Put(std::unique_ptr<Conn> c, bool reusable);
  // Wakes every waiting caller (the limit may have risen).
  void Wake();
  // No connection is handed out afterwards; idle ones are closed now, ones
  // in use when they come back; waiters wake and fail with ErrClosed.
  void Close();
  PoolStats Stats();

 private:
  struct Waiter;
  void Release();
  void Forget(const std::shared_ptr<Waiter>& w);
  static void Signal(const std::shared_ptr<Waiter>& w);

  std::mutex mu_;
  int64_t inUse_ = 0;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  bool closed_ = false;
  std::function<int64_t()> limit_;
  int64_t maxIdle_;
  std::chrono::nanoseconds idleTimeout_;
  DialFn dial_;
  NowFn now_;
};

}  // namespace kitbag::icapcli::internal
