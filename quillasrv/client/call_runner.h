// The call runner: how one remote operation becomes one or more attempts of
// a gRPC call. Each attempt gets a fresh call context (the caller's deadline
// and cancellation, the session token) and the connection's stubs; the
// runner (ClientCore::ExecuteWithRetryForConn, client_core.h) decides after
// a failure whether to sign in again and whether to repeat the attempt.
//
// Retry rules (stricter than repeating every connectivity failure): a call
// is repeated after a failure only when repeating cannot apply a change
// twice. Reads are repeated after DeadlineExceeded, Aborted, Unavailable and
// failures without a status; writes only when the failure happened before
// the request was sent (building the request context, or Unavailable while
// the connection was never established during the attempt) or when the
// server refused the session (Unauthenticated, which it answers before
// running anything). A failure the attempt marks as final (local encoding,
// an in-band server failure) is never repeated.
//
// Thread-safety: an RpcCall and an Attempt belong to one attempt of one
// call.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/context.h"
#include "platform/errors.h"
#include "quillasrv/proto/quilladb_admin.grpc.pb.h"
#include "quillasrv/proto/quilladb_core.grpc.pb.h"

namespace quillasrv::client {

// The grpc call context of one attempt: the caller's deadline, cancellation
// tied to the caller's context, and the bearer token when one is given.
class RpcCall {
 public:
  RpcCall(const platform::Ctx& ctx, std::string_view token);
  ~RpcCall();
  RpcCall(const RpcCall&) = delete;
  RpcCall& operator=(const RpcCall&) = delete;
  grpc::ClientContext& Context() { return *rpc_; }

 private:
  platform::Ctx ctx_;
  std::shared_ptr<grpc::ClientContext> rpc_;
  uint64_t reg_ = 0;
};

// What one attempt of a call works with.
struct Attempt {
  grpc::ClientContext& rpc;
  ::quilla::v6::QuillaDBService::Stub& core;
  ::quilla::v6::QuillaDBAdminService::Stub& admin;
  // Set by the body: the failure is deterministic and must not be repeated.
  bool final = false;
};
using CallBody = std::function<platform::Status(Attempt&)>;

enum class CallKind { kRead, kWrite };

}  // namespace quillasrv::client
