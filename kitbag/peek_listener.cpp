#include "kitbag/peek_listener.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "kitbag/accept_handoff.h"
#include "kitbag/worker_pool.h"

namespace kitbag {

using platform::Conn;
using platform::Error;
using platform::Listener;
using platform::Result;
using platform::Status;

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(10);
constexpr int64_t kDefaultMaxPending = 256;

class PrefixConn final : public platform::ConnWrapper {
 public:
  PrefixConn(std::unique_ptr<Conn> c, std::vector<std::byte> buf)
      : ConnWrapper(std::move(c)), buf_(std::move(buf)) {}

  // Replayed bytes are returned alone, without reading the connection in
  // the same call.
  Result<size_t> Read(std::span<std::byte> b) override {
    if (off_ < buf_.size()) {
      size_t n = std::min(b.size(), buf_.size() - off_);
      std::memcpy(b.data(), buf_.data() + off_, n);
      off_ += n;
      if (off_ == buf_.size()) {
        buf_ = {};
        off_ = 0;
      }
      return n;
    }
    return inner_->Read(b);
  }

 private:
  std::vector<std::byte> buf_;
  size_t off_ = 0;
};

bool IsTimeout(const Error& err) {
  if (!err) return false;
  return err.Is(platform::ErrDeadlineExceeded) || err.Timeout();
}

struct PeekState {
  explicit PeekState(PeekOptions o) : opts(std::move(o)) {}
  const PeekOptions opts;
  std::atomic<int64_t> pending{0};
  detail::AcceptHandoff handoff;
};

class PeekListenerImpl final : public platform::ListenerWrapper {
 public:
  PeekListenerImpl(std::unique_ptr<Listener> inner, PeekOptions opts)
      : ListenerWrapper(std::move(inner)), st_(std::make_shared<PeekState>(std::move(opts))) {}

  ~PeekListenerImpl() override {
    (void)Close();  // teardown: nobody is left to tell
    std::unique_lock lk(loopMu_);
    loopCv_.wait(lk, [&] { return !loopRunning_; });
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    std::call_once(startOnce_, [this] {
      {
        std::lock_guard lk(loopMu_);
        loopRunning_ = true;
      }
      pool_.Submit([this] { AcceptLoop(); });
    });
    platform::Addr a = inner_->Addr();
    return st_->handoff.Take(Error(std::make_shared<platform::OpError>(
        "accept", a.Network(), "", a.String(), platform::ErrClosed)));
  }

  Status Close() override {
    st_->handoff.Raise();
    pool_.Close();
    return inner_->Close();
  }

 private:
  // The accept loop. It never reads from a client: once it has a
  // connection to peek, it first hands the loop to another worker, then
  // runs that connection's peek task on its own thread. (The connection's
  // first bytes are then read without waiting for a second thread to wake,
  // while accepting goes on elsewhere.)
  void AcceptLoop() {
    const PeekOptions& o = st_->opts;
    const int64_t maxPending = o.MaxPending > 0 ? o.MaxPending : kDefaultMaxPending;
    Error final;
    for (;;) {
      auto c = inner_->Accept();
      if (!c) {
        if (c.error().Is(platform::ErrClosed)) {
          final = c.error();
          break;
        }
        if (!st_->handoff.OfferErr(c.error())) return LoopEnded();
        continue;
      }
      if (o.Active && !o.Active()) {
        // best effort: a connection nobody accepts any more is dropped
        if (auto back = st_->handoff.Give(std::move(*c))) (void)back->Close();
        continue;
      }
      if (st_->pending.load() < maxPending) {
        st_->pending.fetch_add(1);
        std::shared_ptr<PeekState> st = st_;
        pool_.Submit([this] { AcceptLoop(); });
        // From here on this thread is a peek task: `this` may be gone.
        Peek(std::move(st), std::move(*c));
        return;
      }
      std::string remote = (*c)->RemoteAddr().String();
      (void)(*c)->Close();  // best effort: a refused connection is dropped
      if (o.OnRefused) o.OnRefused(remote, kReasonPendingPeek);
    }
    st_->handoff.TryOfferErr(final);
    st_->handoff.Raise();
    LoopEnded();
  }

  // The last touch of `this` by the loop: the destructor waits for it.
  void LoopEnded() {
    std::lock_guard lk(loopMu_);
    loopRunning_ = false;
    loopCv_.notify_all();
  }

  static void Peek(std::shared_ptr<PeekState> st, std::unique_ptr<Conn> c) {
    struct PendingGuard {
      PeekState& st;
      ~PendingGuard() { st.pending.fetch_sub(1); }
    } guard{*st};
    const PeekOptions& o = st->opts;
    auto timeout = o.Timeout > platform::Clock::duration::zero()
                       ? o.Timeout
                       : platform::Clock::duration(kDefaultTimeout);
    (void)c->SetReadDeadline(platform::Clock::now() + timeout);
    ParsedClientHello p = ParseClientHello(*c);
    (void)c->SetReadDeadline({});
    std::optional<PeekedHello> hello = std::move(p.hello);
    if (!hello && !(p.consumed.empty() && IsTimeout(p.err))) hello = PeekedHello{.Err = p.err};
    std::unique_ptr<Conn> pc = std::make_unique<PrefixConn>(std::move(c), std::move(p.consumed));
    if (o.Decide && o.Decide(hello, pc)) return;  // what Decide left in pc is closed here
    if (!pc) return;
    // best effort: a connection nobody accepts any more is dropped
    if (auto back = st->handoff.Give(std::move(pc))) (void)back->Close();
  }

  std::shared_ptr<PeekState> st_;
  detail::WorkerPool pool_;  // runs the peek tasks
  std::once_flag startOnce_;
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool loopRunning_ = false;
};

}  // namespace

std::unique_ptr<platform::ListenerWrapper> PeekListener(std::unique_ptr<Listener> inner,
                                                        PeekOptions opts) {
  return std::make_unique<PeekListenerImpl>(std::move(inner), std::move(opts));
}

std::unique_ptr<Conn> NewPrefixConn(std::unique_ptr<Conn> c, std::vector<std::byte> replay) {
  return std::make_unique<PrefixConn>(std::move(c), std::move(replay));
}

}  // namespace kitbag
