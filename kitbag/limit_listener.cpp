#include "kitbag/limit_listener.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kitbag/accept_handoff.h"
#include "kitbag/worker_pool.h"

namespace kitbag {

using platform::Conn;
using platform::Error;
using platform::Listener;
using platform::Result;
using platform::Status;

namespace {

constexpr int64_t kDefaultMaxPendingSource = 256;

// The source key: the remote address without its port (IPv6 without
// brackets, a zone kept); the whole text when it does not split; empty
// when there is no remote address.
std::string HostOf(const platform::Addr& remote) {
  if (remote.Empty()) return {};
  auto hp = platform::SplitHostPort(remote.String());
  if (!hp) return remote.String();
  return hp->first;
}

// What the listener and its connections share; connections keep it alive
// so that closing one after the listener is gone still releases cleanly.
struct LimitState {
  explicit LimitState(ListenerLimits l) : limits(std::move(l)) {}

  const ListenerLimits limits;
  mutable std::mutex mu;
  int64_t total = 0;
  std::unordered_map<std::string, int64_t> perIP;
  std::atomic<uint64_t> refused{0};
  std::atomic<int64_t> pending{0};
  detail::AcceptHandoff handoff;  // deferred mode only

  std::pair<std::string, bool> Admission(const std::string& key) {
    if (limits.Admit) {
      auto [reason, ok] = limits.Admit(key);
      if (!ok) return {std::move(reason), false};
    }
    int64_t maxTotal = limits.MaxTotal, maxPerIP = limits.MaxPerIP;
    if (limits.Live) std::tie(maxTotal, maxPerIP) = limits.Live();
    std::lock_guard lk(mu);
    if (maxTotal > 0 && total >= maxTotal) return {kReasonTotalLimit, false};
    if (maxPerIP > 0) {
      auto it = perIP.find(key);
      if (it != perIP.end() && it->second >= maxPerIP) return {kReasonPerIPLimit, false};
    }
    ++total;
    ++perIP[key];
    return {std::string(), true};
  }

  void Release(const std::string& key) {
    std::lock_guard lk(mu);
    if (total > 0) --total;
    auto it = perIP.find(key);
    if (it == perIP.end()) return;
    if (it->second > 1) {
      --it->second;
    } else {
      perIP.erase(it);
    }
  }

  // Closes c without writing to it, counts it and tells OnRefused.
  void Refuse(std::unique_ptr<Conn> c, const std::string& remote, const std::string& reason) {
    (void)c->Close();  // best effort: a refused connection is dropped
    c.reset();
    refused.fetch_add(1, std::memory_order_relaxed);
    if (limits.OnRefused) limits.OnRefused(remote, reason);
  }
};

class LimitedConn final : public platform::ConnWrapper, public ReadCounter {
 public:
  LimitedConn(std::unique_ptr<Conn> inner, std::shared_ptr<LimitState> st, std::string host)
      : ConnWrapper(std::move(inner)), st_(std::move(st)), host_(std::move(host)) {}
  ~LimitedConn() override { (void)Close(); }  // releases its place; nobody to tell

  Result<size_t> Read(std::span<std::byte> buf) override {
    auto r = inner_->Read(buf);
    if (r && *r > 0) read_.fetch_add(static_cast<int64_t>(*r), std::memory_order_relaxed);
    return r;
  }

  Status Close() override {
    Status s = inner_->Close();
    if (!released_.exchange(true)) st_->Release(host_);
    return s;
  }

  int64_t BytesRead() const override { return read_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<LimitState> st_;
  const std::string host_;
  std::atomic<bool> released_{false};
  std::atomic<int64_t> read_{0};
};

class LimitedListenerImpl final : public LimitedListener {
 public:
  LimitedListenerImpl(std::unique_ptr<Listener> inner, ListenerLimits limits)
      : inner_(std::move(inner)), st_(std::make_shared<LimitState>(std::move(limits))) {}

  ~LimitedListenerImpl() override {
    (void)Close();  // teardown: nobody is left to tell
    if (loop_.joinable()) loop_.join();
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    if (st_->limits.DeferSourceResolution) return AcceptDeferred();
    for (;;) {
      auto c = inner_->Accept();
      if (!c) return c;
      platform::Addr remote = (*c)->RemoteAddr();
      std::string key = HostOf(remote);
      auto [reason, ok] = st_->Admission(key);
      if (!ok) {
        st_->Refuse(std::move(*c), remote.String(), reason);
        continue;
      }
      return std::make_unique<LimitedConn>(std::move(*c), st_, std::move(key));
    }
  }

  Status Close() override {
    if (st_->limits.DeferSourceResolution) {
      st_->handoff.Raise();
      pool_.Close();
    }
    return inner_->Close();
  }

  platform::Addr Addr() override { return inner_->Addr(); }
  Listener* Unwrap() override { return inner_.get(); }

  std::pair<int64_t, int64_t> Counts() const override {
    std::lock_guard lk(st_->mu);
    return {st_->total, static_cast<int64_t>(st_->perIP.size())};
  }

  uint64_t Refused() const override { return st_->refused.load(); }

 private:
  Result<std::unique_ptr<Conn>> AcceptDeferred() {
    std::call_once(startOnce_, [this] { loop_ = std::thread([this] { AcceptLoop(); }); });
    return st_->handoff.Take(ClosedError());
  }

  // The error a closed plain listener returns from Accept.
  Error ClosedError() {
    platform::Addr a = inner_->Addr();
    return Error(std::make_shared<platform::OpError>("accept", a.Network(), "", a.String(),
                                                     platform::ErrClosed));
  }

  void AcceptLoop() {
    const int64_t maxPending =
        st_->limits.MaxPendingSource > 0 ? st_->limits.MaxPendingSource : kDefaultMaxPendingSource;
    Error final;
    for (;;) {
      auto c = inner_->Accept();
      if (!c) {
        if (c.error().Is(platform::ErrClosed)) {
          final = c.error();
          break;
        }
        if (!st_->handoff.OfferErr(c.error())) return;
        continue;
      }
      if (st_->pending.load() < maxPending) {
        st_->pending.fetch_add(1);
        pool_.Submit([st = st_, conn = std::move(*c)]() mutable {
          ResolveSource(std::move(st), std::move(conn));
        });
      } else {
        // The remote address is not asked for: below a PROXY reader that
        // would read from the client on the accept loop.
        st_->Refuse(std::move(*c), std::string(), kReasonPendingSource);
      }
    }
    st_->handoff.TryOfferErr(final);
    st_->handoff.Raise();
  }

  // One task per connection: learn its source, admit it, hand it over.
  static void ResolveSource(std::shared_ptr<LimitState> st, std::unique_ptr<Conn> c) {
    struct PendingGuard {
      LimitState& st;
      ~PendingGuard() { st.pending.fetch_sub(1); }
    } guard{*st};
    platform::Addr remote = c->RemoteAddr();
    std::string key = HostOf(remote);
    auto [reason, ok] = st->Admission(key);
    if (!ok) {
      st->Refuse(std::move(c), remote.String(), reason);
      return;
    }
    std::unique_ptr<Conn> lc = std::make_unique<LimitedConn>(std::move(c), st, std::move(key));
    // best effort: a connection nobody accepts any more is dropped
    if (auto back = st->handoff.Give(std::move(lc))) (void)back->Close();
  }

  std::unique_ptr<Listener> inner_;
  std::shared_ptr<LimitState> st_;
  detail::WorkerPool pool_;  // runs the source tasks (deferred mode)
  std::once_flag startOnce_;
  std::thread loop_;
};

}  // namespace

std::unique_ptr<LimitedListener> LimitListener(std::unique_ptr<Listener> inner,
                                               ListenerLimits limits) {
  return std::make_unique<LimitedListenerImpl>(std::move(inner), std::move(limits));
}

ListenerCountsResult ListenerCounts(Listener* ln) {
  auto* l = dynamic_cast<LimitedListener*>(ln);
  if (!l) return {};
  auto [total, sources] = l->Counts();
  return {total, sources, true};
}

std::pair<int64_t, bool> ConnBytesRead(Conn* c) {
  while (c) {
    if (auto* rc = dynamic_cast<ReadCounter*>(c)) return {rc->BytesRead(), true};
    c = c->NetConn();
  }
  return {0, false};
}

}  // namespace kitbag
