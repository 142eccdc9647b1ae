// The chain every call of the server's gRPC listener passes before its
// handler runs, in this order (the first is the outermost):
//   1. logging of the finished call (trace level);
//   2. recovery: an exception escaping anything further down becomes
//      status Unknown "recovered from panic: <what>";
//   3. rate limit per client address (only with rateLimit above 0):
//      ResourceExhausted "<method> is rejected by grpc_ratelimit middleware,
//      please retry later.";
//   4. allow lists (node-to-node service: its own list; all others the
//      main list; an empty list admits everyone): PermissionDenied
//      "IP <address> is not allowed to access <method>";
//   5. call metrics (only when enabled);
//   6. gzip answers for clients that accept gzip (only when enabled);
//   7. the connection tag of the call (the client's address and port);
//   8. authentication: public methods pass; node-to-node unary calls need
//      the cluster key in "x-raft-psk"; every other call needs
//      "authorization: Bearer <token>" naming a live session.
// The handler then gets a context carrying the call's deadline and
// cancellation and the values "session", "user_id", "is_admin", "token"
// (SessionFromContext, TokenFromContext).
//
// Thread-safety: the chain and the limiter are safe for concurrent use.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kitbag/ipnetlist.h"
#include "logweave/logger.h"
#include "platform/context.h"
#include "quillasrv/server/sessions.h"

namespace quillasrv::server {

// Context keys of an authenticated call.
extern const char kCtxSession[];  // Session
extern const char kCtxUserID[];   // std::string
extern const char kCtxIsAdmin[];  // bool
extern const char kCtxToken[];    // std::string
extern const char kCtxConnTag[];  // std::string: the client connection of the call

// The caller's session, when the call was authenticated.
const Session* SessionFromContext(const platform::Ctx& ctx);
// The caller's bearer token, when it is a non-empty text.
std::optional<std::string> TokenFromContext(const platform::Ctx& ctx);
// The context with the four session values added.
platform::Ctx WithSessionValues(platform::Ctx ctx, const Session& s);

class SessionValidator {
 public:
  virtual ~SessionValidator() = default;
  // The live session a token names (bearer use: web-only sessions are not
  // accepted).
  virtual std::optional<Session> ValidateToken(std::string_view token) = 0;
};

// Token buckets in memory, one per key: `rate` tokens per interval, the
// bucket refilled at each interval boundary; buckets idle for 5 minutes are
// swept (checked at most every 60 s).
class GrpcLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  GrpcLimiter(uint64_t rate, Clock::duration interval, std::function<Clock::time_point()> now = {});
  // True when the call must be refused (no token left).
  bool Limit(std::string_view key);
  size_t Buckets() const;

 private:
  struct Bucket {
    Clock::time_point start, last;
    uint64_t tick = 0;
    uint64_t left = 0;
  };
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  const uint64_t rate_;
  const Clock::duration interval_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point lastSweep_{};
};

// A limiter of tokensPerSecond calls per second and key.
platform::Result<std::shared_ptr<GrpcLimiter>> NewRateLimiter(uint64_t tokensPerSecond);

// The host part of a gRPC peer text ("ipv4:127.0.0.1:5000",
// "ipv6:[::1]:5000", with or without percent-escaped brackets): the IP
// address without port or brackets; "-" when there is none.
std::string PeerIP(std::string_view peer);

// Incoming metadata as the chain reads it.
using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;

// The bearer token of the call's metadata, or the Unauthenticated refusal.
// Metadata counts as absent when the client sent nothing beyond the
// transport's own headers.
grpc::Status ExtractToken(const Metadata& md, std::string* token);

enum class CallKind { kUnary, kClientStream, kServerStream, kBidiStream };

// Per-method call counts (started, and finished by status code).
class CallMetrics {
 public:
  void Started(std::string_view method);
  void Handled(std::string_view method, grpc::StatusCode code);
  nlohmann::json Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<uint64_t, std::map<int, uint64_t>>, std::less<>> calls_;
};

struct ChainOptions {
  std::shared_ptr<logweave::Logger> logger;
  std::shared_ptr<GrpcLimiter> limiter;  // null: no rate limit
  std::shared_ptr<kitbag::IPNetList> mainAllowList;
  std::shared_ptr<kitbag::IPNetList> raftAllowList;
  std::shared_ptr<CallMetrics> metrics;  // null: no call metrics
  bool gzip = false;
  SessionValidator* validator = nullptr;
  // The cluster key; empty refuses every node-to-node call.
  std::function<std::string()> raftPSK;
};

// Whether a call was cancelled, asked of the transport sparingly. The
// synchronous server answers IsCancelled by taking a turn at its completion
// queue's poller, which can wait for another thread, so a handler that
// checks its context before every read would pay that wait each time. The
// probe asks at most once per interval and not before the call has run one
// interval (a call that short ends by itself; its deadline is watched
// elsewhere); a cancellation once seen stays.
class CancelProbe {
 public:
  static constexpr std::chrono::milliseconds kInterval{10};
  CancelProbe(std::function<bool()> ask, std::chrono::steady_clock::duration interval = kInterval);
  bool Cancelled() const;

 private:
  std::function<bool()> ask_;
  const int64_t step_;                 // the interval in nanoseconds
  mutable std::atomic<int64_t> next_;  // steady-clock nanoseconds
  mutable std::atomic<bool> cancelled_{false};
};

// What a handler gets from the chain.
struct CallContext {
  grpc::ServerContext* server = nullptr;
  platform::Ctx ctx;
  std::string_view method;  // full method name
};

class InterceptorChain {
 public:
  explicit InterceptorChain(ChainOptions opts);

  // Runs the chain for one call and then handler.
  grpc::Status Run(grpc::ServerContext* sctx, std::string_view fullMethod, CallKind kind,
                   const std::function<grpc::Status(const CallContext&)>& handler) const;

  static bool IsPublicMethod(std::string_view method);

 private:
  grpc::Status Guarded(grpc::ServerContext* sctx, std::string_view method, CallKind kind,
                       const std::function<grpc::Status(const CallContext&)>& handler) const;
  grpc::Status Authenticate(grpc::ServerContext* sctx, std::string_view method, CallKind kind,
                            platform::Ctx& ctx) const;

  ChainOptions opts_;
};

}  // namespace quillasrv::server
