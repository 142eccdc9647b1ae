#include "quillasrv/server/interceptors.h"

#include <openssl/crypto.h>

#include <exception>

#include "platform/format.h"
#include "platform/hex.h"

namespace quillasrv::server {

const char kCtxSession[] = "session";
const char kCtxUserID[] = "user_id";
const char kCtxIsAdmin[] = "is_admin";
const char kCtxToken[] = "token";
const char kCtxConnTag[] = "conn_tag";

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CancelProbe::CancelProbe(std::function<bool()> ask, std::chrono::steady_clock::duration interval)
    : ask_(std::move(ask)),
      step_(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count()),
      next_(SteadyNanos() + step_) {}

bool CancelProbe::Cancelled() const {
  if (cancelled_.load(std::memory_order_acquire)) return true;
  const int64_t now = SteadyNanos();
  int64_t next = next_.load(std::memory_order_relaxed);
  if (now < next) return false;
  // One caller per interval asks; the others go on with the last answer.
  if (!next_.compare_exchange_strong(next, now + step_, std::memory_order_relaxed)) return false;
  if (ask_()) cancelled_.store(true, std::memory_order_release);
  return cancelled_.load(std::memory_order_acquire);
}

namespace {

constexpr std::string_view kRaftServicePrefix = "/quilla.v6.QuillaDBRaftService/";

// The call's context: the call's deadline, and cancellation when the client
// cancels or goes away.
class CallCtx final : public platform::ContextWrapper {
 public:
  CallCtx(platform::Ctx inner, grpc::ServerContext* sctx)
      : ContextWrapper(std::move(inner)), probe_([sctx] { return sctx->IsCancelled(); }) {}
  platform::Error Err() const override {
    if (auto e = inner_->Err()) return e;
    return probe_.Cancelled() ? platform::ErrCanceled : platform::Error();
  }
  platform::Error Cause() const override {
    if (auto e = inner_->Cause()) return e;
    return Err();
  }

 private:
  CancelProbe probe_;
};

std::string_view Ref(const grpc::string_ref& r) { return std::string_view(r.data(), r.size()); }

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = platform::HexDigitValue(s[i + 1]), lo = platform::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool TransportHeader(std::string_view key) {
  return key.starts_with(":") || key.starts_with("grpc-") || key == "user-agent" ||
         key == "content-type" || key == "te" || key == "host" || key == "accept-encoding";
}

std::string_view KindName(CallKind k) {
  switch (k) {
    case CallKind::kUnary:
      return "unary";
    case CallKind::kClientStream:
      return "client_stream";
    case CallKind::kServerStream:
      return "server_stream";
    case CallKind::kBidiStream:
      return "bidi_stream";
  }
  return "unary";
}

}  // namespace

const Session* SessionFromContext(const platform::Ctx& ctx) {
  return platform::ValueAs<Session>(ctx, kCtxSession);
}

std::optional<std::string> TokenFromContext(const platform::Ctx& ctx) {
  const std::string* t = platform::ValueAs<std::string>(ctx, kCtxToken);
  if (!t || t->empty()) return std::nullopt;
  return *t;
}

platform::Ctx WithSessionValues(platform::Ctx ctx, const Session& s) {
  ctx = platform::WithValue(std::move(ctx), kCtxSession, s);
  ctx = platform::WithValue(std::move(ctx), kCtxUserID, s.UserID);
  ctx = platform::WithValue(std::move(ctx), kCtxIsAdmin, s.IsAdmin());
  return platform::WithValue(std::move(ctx), kCtxToken, s.Token);
}

GrpcLimiter::GrpcLimiter(uint64_t rate, Clock::duration interval,
                         std::function<Clock::time_point()> now)
    : rate_(rate), interval_(interval), now_(std::move(now)) {}

bool GrpcLimiter::Limit(std::string_view key) {
  Clock::time_point now = Now();
  std::lock_guard l(mu_);
  if (lastSweep_ == Clock::time_point{}) lastSweep_ = now;
  if (now - lastSweep_ >= std::chrono::seconds(60)) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      it = (now - it->second.last >= std::chrono::minutes(5)) ? buckets_.erase(it) : std::next(it);
    }
    lastSweep_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(std::string(key));
  Bucket& b = it->second;
  if (fresh) {
    b.start = now;
    b.left = rate_;
  }
  b.last = now;
  auto tick = static_cast<uint64_t>((now - b.start) / interval_);
  if (tick > b.tick) {
    b.tick = tick;
    b.left = rate_;
  }
  if (b.left == 0) return true;
  --b.left;
  return false;
}

size_t GrpcLimiter::Buckets() const {
  std::lock_guard l(mu_);
  return buckets_.size();
}

platform::Result<std::shared_ptr<GrpcLimiter>> NewRateLimiter(uint64_t tokensPerSecond) {
  if (tokensPerSecond == 0) return platform::Fail(platform::errors::New("rate must be above 0"));
  return std::make_shared<GrpcLimiter>(tokensPerSecond, std::chrono::seconds(1));
}

std::string PeerIP(std::string_view peer) {
  std::string p = PercentDecode(peer);
  std::string_view v = p;
  if (v.starts_with("ipv4:") || v.starts_with("ipv6:")) v.remove_prefix(5);
  if (v.starts_with("[")) {
    size_t close = v.find(']');
    if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') return "-";
    std::string host(v.substr(1, close - 1));
    std::string bare = host.substr(0, host.find('%'));
    return kitbag::CanonicalIP(bare).empty() ? "-" : host;
  }
  size_t colon = v.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return "-";
  std::string host(v.substr(0, colon));
  return kitbag::CanonicalIP(host).empty() ? "-" : host;
}

grpc::Status ExtractToken(const Metadata& md, std::string* token) {
  bool any = false;
  for (const auto& [k, v] : md) {
    if (!TransportHeader(Ref(k))) {
      any = true;
      break;
    }
  }
  if (!any) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "metadata not found in request");
  auto it = md.lower_bound("authorization");
  if (it == md.end() || Ref(it->first) != "authorization") {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "authorization token not found");
  }
  // The first value only (entries with one key keep their arrival order).
  std::string_view value = Ref(it->second);
  if (!value.starts_with("Bearer ")) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid authorization format");
  }
  value.remove_prefix(7);
  if (value.empty())
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "empty authorization token");
  *token = std::string(value);
  return grpc::Status::OK;
}

void CallMetrics::Started(std::string_view method) {
  std::lock_guard l(mu_);
  auto it = calls_.find(method);
  if (it == calls_.end())
    it = calls_.emplace(std::string(method), std::make_pair(0, std::map<int, uint64_t>{})).first;
  ++it->second.first;
}

void CallMetrics::Handled(std::string_view method, grpc::StatusCode code) {
  std::lock_guard l(mu_);
  auto it = calls_.find(method);
  if (it == calls_.end())
    it = calls_.emplace(std::string(method), std::make_pair(0, std::map<int, uint64_t>{})).first;
  ++it->second.second[static_cast<int>(code)];
}

nlohmann::json CallMetrics::Snapshot() const {
  std::lock_guard l(mu_);
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [m, c] : calls_) {
    nlohmann::json codes = nlohmann::json::object();
    for (const auto& [code, n] : c.second) codes[std::to_string(code)] = n;
    j[m] = {{"started", c.first}, {"handled", codes}};
  }
  return j;
}

InterceptorChain::InterceptorChain(ChainOptions opts) : opts_(std::move(opts)) {
  if (!opts_.logger) opts_.logger = logweave::NewDiscard();
}

bool InterceptorChain::IsPublicMethod(std::string_view method) {
  return method == "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo" ||
         method == "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo" ||
         method == "/quilla.v6.QuillaDBService/Authenticate" ||
         method == "/quilla.v6.QuillaDBService/Ping";
}

grpc::Status InterceptorChain::Run(
    grpc::ServerContext* sctx, std::string_view method, CallKind kind,
    const std::function<grpc::Status(const CallContext&)>& handler) const {
  auto start = std::chrono::system_clock::now();
  auto t0 = std::chrono::steady_clock::now();
  grpc::Status st;
  // Recovery: nothing further down may end the process.
  try {
    st = Guarded(sctx, method, kind, handler);
  } catch (const std::exception& e) {
    opts_.logger->Err()
        .Svc("quilla-srv")
        .Fn("main_recovery")
        .Tag("grpc_recovery")
        .Str("panic", e.what())
        .Write();
    st = grpc::Status(grpc::StatusCode::UNKNOWN, std::string("recovered from panic: ") + e.what());
  } catch (...) {
    opts_.logger->Err()
        .Svc("quilla-srv")
        .Fn("main_recovery")
        .Tag("grpc_recovery")
        .Str("panic", "unknown exception")
        .Write();
    st = grpc::Status(grpc::StatusCode::UNKNOWN, "recovered from panic: unknown exception");
  }
  // Logging of the finished call.
  std::string_view service =
      method.substr(1, method.rfind('/') == std::string_view::npos ? 0 : method.rfind('/') - 1);
  auto entry = opts_.logger->Trc();
  entry.Svc("quilla-srv")
      .Tag("db")
      .Str("grpc.service", service)
      .Str("grpc.method", method.substr(method.rfind('/') + 1))
      .Str("grpc.method_type", KindName(kind))
      .Str("peer.address", sctx->peer())
      .Time("grpc.start_time", start)
      .Str("grpc.code", std::to_string(static_cast<int>(st.error_code())))
      .Dur("grpc.time_ms", std::chrono::steady_clock::now() - t0);
  if (!st.ok()) entry.Str("grpc.error", st.error_message());
  entry.Comment("finished call").Write();
  return st;
}

grpc::Status InterceptorChain::Guarded(
    grpc::ServerContext* sctx, std::string_view method, CallKind kind,
    const std::function<grpc::Status(const CallContext&)>& handler) const {
  std::string ip = PeerIP(sctx->peer());
  if (opts_.limiter && opts_.limiter->Limit(ip)) {
    return grpc::Status(
        grpc::StatusCode::RESOURCE_EXHAUSTED,
        platform::Sprintf("%s is rejected by grpc_ratelimit middleware, please retry later.",
                          method));
  }
  const auto& list =
      method.starts_with(kRaftServicePrefix) ? opts_.raftAllowList : opts_.mainAllowList;
  if (list && !list->IsEmpty() && !list->Contains(ip)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        platform::Sprintf("IP %s is not allowed to access %s", ip, method));
  }
  if (opts_.metrics) opts_.metrics->Started(method);
  if (opts_.gzip) {
    // The transport picks gzip for the answer when the client announced it
    // (the listener offers no other algorithm), and sends it uncompressed
    // otherwise.
    sctx->set_compression_level(GRPC_COMPRESS_LEVEL_LOW);
  }
  platform::Ctx ctx = platform::Background();
  auto deadline = sctx->deadline();
  std::function<void()> cancel;
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto remaining = deadline - std::chrono::system_clock::now();
    auto [dctx, c] = platform::WithTimeout(
        ctx, std::chrono::duration_cast<platform::Clock::duration>(remaining));
    ctx = dctx;
    cancel = c;
  }
  ctx = std::make_shared<CallCtx>(ctx, sctx);
  ctx = platform::WithValue(ctx, kCtxConnTag, sctx->peer());

  grpc::Status st = Authenticate(sctx, method, kind, ctx);
  if (st.ok()) st = handler(CallContext{sctx, ctx, method});
  if (cancel) cancel();
  if (opts_.metrics) opts_.metrics->Handled(method, st.error_code());
  return st;
}

grpc::Status InterceptorChain::Authenticate(grpc::ServerContext* sctx, std::string_view method,
                                            CallKind kind, platform::Ctx& ctx) const {
  if (IsPublicMethod(method)) return grpc::Status::OK;
  const Metadata& md = sctx->client_metadata();
  if (kind == CallKind::kUnary && method.starts_with(kRaftServicePrefix)) {
    // Node-to-node calls carry the cluster key instead of a session. With
    // no key configured nothing is accepted: an open node-to-node service
    // would hand out sessions and run commands for anyone.
    std::string want = opts_.raftPSK ? opts_.raftPSK() : std::string();
    auto it = md.lower_bound("x-raft-psk");
    std::string_view got =
        (it == md.end() || Ref(it->first) != "x-raft-psk") ? std::string_view() : Ref(it->second);
    bool ok = !want.empty() && got.size() == want.size() &&
              CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
    if (!ok) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid cluster PSK");
    return grpc::Status::OK;
  }
  std::string token;
  if (grpc::Status st = ExtractToken(md, &token); !st.ok()) return st;
  std::optional<Session> s = opts_.validator ? opts_.validator->ValidateToken(token) : std::nullopt;
  if (!s)
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or expired session token");
  ctx = WithSessionValues(std::move(ctx), *s);
  return grpc::Status::OK;
}

}  // namespace quillasrv::server
