#include "quillasrv/server/gated_services.h"

namespace quillasrv::server {

#define KX_UNARY(M, Req, Resp)                                                              \
  grpc::Status KX_SERVICE::M(grpc::ServerContext* ctx, const quilla::v6::Req* req,          \
                             quilla::v6::Resp* resp) {                                      \
    return chain_->Run(ctx, KX_PREFIX #M, CallKind::kUnary,                                 \
                       [&](const CallContext& call) { return Serve##M(call, req, resp); }); \
  }
#define KX_CLIENT_STREAM(M, Req, Resp)                                                         \
  grpc::Status KX_SERVICE::M(grpc::ServerContext* ctx,                                         \
                             grpc::ServerReader<quilla::v6::Req>* reader,                      \
                             quilla::v6::Resp* resp) {                                         \
    return chain_->Run(ctx, KX_PREFIX #M, CallKind::kClientStream,                             \
                       [&](const CallContext& call) { return Serve##M(call, reader, resp); }); \
  }
#define KX_SERVER_STREAM(M, Req, Resp)                                                        \
  grpc::Status KX_SERVICE::M(grpc::ServerContext* ctx, const quilla::v6::Req* req,            \
                             grpc::ServerWriter<quilla::v6::Resp>* writer) {                  \
    return chain_->Run(ctx, KX_PREFIX #M, CallKind::kServerStream,                            \
                       [&](const CallContext& call) { return Serve##M(call, req, writer); }); \
  }
#define KX_BIDI_STREAM(M, Req, Resp)                                                     \
  grpc::Status KX_SERVICE::M(                                                            \
      grpc::ServerContext* ctx,                                                          \
      grpc::ServerReaderWriter<quilla::v6::Resp, quilla::v6::Req>* stream) {             \
    return chain_->Run(ctx, KX_PREFIX #M, CallKind::kBidiStream,                         \
                       [&](const CallContext& call) { return Serve##M(call, stream); }); \
  }

#define KX_SERVICE GatedCoreService
#define KX_PREFIX "/quilla.v6.QuillaDBService/"
#include "quillasrv/proto/core_methods.inc"
#undef KX_SERVICE
#undef KX_PREFIX

#define KX_SERVICE GatedAdminService
#define KX_PREFIX "/quilla.v6.QuillaDBAdminService/"
#include "quillasrv/proto/admin_methods.inc"
#undef KX_SERVICE
#undef KX_PREFIX

#define KX_SERVICE GatedRaftService
#define KX_PREFIX "/quilla.v6.QuillaDBRaftService/"
#include "quillasrv/proto/raft_methods.inc"
#undef KX_SERVICE
#undef KX_PREFIX

}  // namespace quillasrv::server
