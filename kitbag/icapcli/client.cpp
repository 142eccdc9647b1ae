#include <algorithm>

#include "kitbag/icapcli/icapcli.h"
#include "kitbag/icapcli/internal/answer.h"
#include "kitbag/icapcli/internal/conn.h"
#include "kitbag/icapcli/internal/service.h"

namespace kitbag::icapcli {

using platform::Ctx;
using platform::Error;
using platform::Fail;
using platform::errors::Errorf;

using internal::Transport;

namespace {

constexpr int64_t kDefaultMaxConns = 8;
constexpr std::chrono::nanoseconds kDefaultIdleTimeout = std::chrono::seconds(30);
constexpr std::chrono::nanoseconds kDefaultDialTimeout = std::chrono::seconds(5);
constexpr std::chrono::nanoseconds kDefaultStallTimeout = std::chrono::seconds(30);
constexpr std::chrono::nanoseconds kDefaultVerdictTimeout = std::chrono::seconds(120);
constexpr int64_t kDefaultMaxPreview = 65536;

}  // namespace

platform::Result<std::unique_ptr<Client>> Client::New(Config cfg) {
  auto u = internal::ParseServiceURL(cfg.URL);
  if (!u) return Fail(u.error());
  if (cfg.Method.empty()) cfg.Method = MethodRESPMOD;
  if (cfg.Method != MethodRESPMOD && cfg.Method != MethodREQMOD)
    return Fail(Errorf("icap: unknown method %q", cfg.Method));
  if (cfg.MaxConns <= 0) cfg.MaxConns = kDefaultMaxConns;
  if (cfg.IdleTimeout <= std::chrono::nanoseconds::zero()) cfg.IdleTimeout = kDefaultIdleTimeout;
  if (cfg.DialTimeout <= std::chrono::nanoseconds::zero()) cfg.DialTimeout = kDefaultDialTimeout;
  if (cfg.StallTimeout <= std::chrono::nanoseconds::zero()) cfg.StallTimeout = kDefaultStallTimeout;
  if (cfg.VerdictTimeout <= std::chrono::nanoseconds::zero())
    cfg.VerdictTimeout = kDefaultVerdictTimeout;
  if (cfg.MaxPreview <= 0) cfg.MaxPreview = kDefaultMaxPreview;
  if (cfg.UserAgent.empty()) cfg.UserAgent = "icapcli";
  cfg.UserAgent = internal::HeaderValue(cfg.UserAgent);
  if (!cfg.Dial) {
    cfg.Dial = [](const Ctx& ctx, const std::string& network, const std::string& address) {
      return platform::Dial(ctx, network, address);
    };
  }

  std::unique_ptr<Client> c(new Client());
  c->addr_ = u->addr;
  c->host_ = u->host;
  c->uri_ = u->uri;
  c->useTLS_ = u->useTLS;
  if (u->useTLS) {
    auto tls = cfg.TLSConfig ? std::make_shared<platform::TLSConfig>(*cfg.TLSConfig)
                             : std::make_shared<platform::TLSConfig>();
    if (!cfg.TLSConfig) tls->MinVersion = platform::VersionTLS12;
    if (tls->ServerName.empty()) tls->ServerName = u->hostname;
    c->tlsConf_ = std::move(tls);
  }
  c->cfg_ = std::move(cfg);
  Client* self = c.get();
  c->pool_ = std::make_unique<internal::Pool>([self] { return self->ConnLimit(); },
                                              c->cfg_.MaxConns, c->cfg_.IdleTimeout,
                                              [self](const Ctx& ctx) { return self->Dial(ctx); });
  return c;
}

Client::~Client() { Close(); }

void Client::Close() { pool_->Close(); }

PoolStats Client::Stats() const { return pool_->Stats(); }

void Client::InvalidateOptions() { opts_.store(nullptr); }

int64_t Client::ConnLimit() const {
  int64_t limit = cfg_.MaxConns;
  if (auto o = opts_.load(); o && o->MaxConnections > 0 && o->MaxConnections < limit)
    limit = o->MaxConnections;
  return limit;
}

platform::Result<std::unique_ptr<internal::Conn>> Client::Dial(const Ctx& ctx) {
  auto [dctx, cancel] = platform::WithTimeout(ctx, cfg_.DialTimeout);
  auto nc = cfg_.Dial(dctx, "tcp", addr_);
  if (!nc) {
    cancel();
    return Fail(Transport(PhaseConnecting, 0, false, nc.error()));
  }
  std::unique_ptr<platform::Conn> conn = std::move(*nc);
  if (useTLS_) {
    auto tls = platform::TLSClient(std::move(conn), tlsConf_);
    if (auto st = tls->Handshake(dctx); !st) {
      (void)tls->Close();  // best effort: the connection is being dropped
      cancel();
      return Fail(Transport(PhaseConnecting, 0, false, st.error()));
    }
    conn = std::move(tls);
  }
  cancel();
  return std::make_unique<internal::Conn>(std::move(conn), cfg_.StallTimeout);
}

platform::Result<std::shared_ptr<const icapcli::Options>> Client::Options(const Ctx& ctx) {
  auto cur = opts_.load();
  if (cur && cur->Fresh(now_())) return cur;

  // One refresh at a time; waiting for the turn ends with ctx.
  bool turn = false;
  {
    platform::detail::OnDone wake(ctx, [this] {
      std::lock_guard lock(optsMu_);
      optsCv_.notify_all();
    });
    std::unique_lock lock(optsMu_);
    optsCv_.wait(lock, [&] { return !optsBusy_ || ctx->Err(); });
    if (!optsBusy_) turn = optsBusy_ = true;
  }
  if (!turn) {
    if (auto old = opts_.load()) return old;
    return Fail(Errorf("icap: asking for options was interrupted: %w", platform::CauseOf(ctx)));
  }
  auto done = [this] {
    {
      std::lock_guard lock(optsMu_);
      optsBusy_ = false;
    }
    optsCv_.notify_all();
  };

  cur = opts_.load();
  if (cur && cur->Fresh(now_())) {
    done();
    return cur;
  }
  auto fetched = FetchOptions(ctx);
  if (fetched) {
    opts_.store(*fetched);
    pool_->Wake();  // the connection limit may have risen
    done();
    return fetched;
  }
  done();
  if (cur) return cur;
  return Fail(fetched.error());
}

platform::Result<std::shared_ptr<const icapcli::Options>> Client::FetchOptions(const Ctx& ctx) {
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = pool_->Get(ctx, attempt > 0);
    if (!got) return Fail(got.error());
    Exchanged ex = OptionsExchange(ctx, *got->conn);
    pool_->Put(std::move(got->conn), ex.reusable);
    if (ex.options) return ex.options;
    last = ex.err;
    const auto* te = last.As<TransportError>();
    if (!got->fromIdle || te == nullptr || te->ResponseStarted || ctx->Err()) break;
  }
  if (ctx->Err())
    return Fail(Errorf("icap: asking for options was interrupted: %w", platform::CauseOf(ctx)));
  return Fail(last);
}

Client::Exchanged Client::OptionsExchange(const Ctx& ctx, internal::Conn& c) {
  c.Begin();
  platform::detail::OnDone closer(ctx, [&c] { c.Close(); });
  Exchanged ex;
  auto& bw = c.Writer();
  std::string req = "OPTIONS " + uri_ + " ICAP/1.0\r\nHost: " + host_ +
                    "\r\nUser-Agent: " + cfg_.UserAgent + "\r\n\r\n";
  platform::Status st = bw.Write(req);
  if (st) st = bw.Flush();
  if (!st) {
    ex.err = Transport(PhaseOptions, 0, c.received.load() > 0, st.error());
    (void)closer.Stop();  // the connection is not reused either way
    return ex;
  }
  auto resp = internal::ReadResponse(c.Reader(), &c.rolling, cfg_.Method, {});
  if (!resp) {
    ex.err = Transport(PhaseOptions, 0, c.received.load() > 0, resp.error());
    (void)closer.Stop();  // the connection is not reused either way
    return ex;
  }
  ex.reusable = resp->reusable;
  if (resp->head.Status == 200) {
    ex.options =
        std::make_shared<icapcli::Options>(internal::ParseOptions(resp->head.Header, now_()));
  } else {
    auto se = std::make_shared<StatusError>();
    se->Status = resp->head.Status;
    se->Reason = resp->head.Reason;
    se->Header = resp->head.Header;
    ex.err = Error(std::move(se));
  }
  if (closer.Stop()) ex.reusable = false;  // the context ended and closed the connection
  return ex;
}

}  // namespace kitbag::icapcli
