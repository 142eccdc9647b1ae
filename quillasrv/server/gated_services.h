// The three services of the protocol with the interceptor chain in front of
// every method. Each generated method runs the chain and then the matching
// Serve<Method> operation, which answers status 12 (Unimplemented) "method
// <Name> not implemented" until a derived service provides it; so a call to
// a method not provided is still logged, rate-limited, checked against the
// allow lists and authenticated first.
//
// Thread-safety: the services hold only the (thread-safe) chain.
#pragma once

#include <grpcpp/grpcpp.h>

#include "quillasrv/proto/unimplemented.h"
#include "quillasrv/server/interceptors.h"

namespace quillasrv::server {

#define KX_UNARY(M, Req, Resp)                                                                   \
  grpc::Status M(grpc::ServerContext* ctx, const quilla::v6::Req* req, quilla::v6::Resp* resp)   \
      final;                                                                                     \
  virtual grpc::Status Serve##M(const CallContext&, const quilla::v6::Req*, quilla::v6::Resp*) { \
    return proto::UnimplementedStatus(#M);                                                       \
  }
#define KX_CLIENT_STREAM(M, Req, Resp)                                                    \
  grpc::Status M(grpc::ServerContext* ctx, grpc::ServerReader<quilla::v6::Req>* reader,   \
                 quilla::v6::Resp* resp) final;                                           \
  virtual grpc::Status Serve##M(const CallContext&, grpc::ServerReader<quilla::v6::Req>*, \
                                quilla::v6::Resp*) {                                      \
    return proto::UnimplementedStatus(#M);                                                \
  }
#define KX_SERVER_STREAM(M, Req, Resp)                                      \
  grpc::Status M(grpc::ServerContext* ctx, const quilla::v6::Req* req,      \
                 grpc::ServerWriter<quilla::v6::Resp>* writer) final;       \
  virtual grpc::Status Serve##M(const CallContext&, const quilla::v6::Req*, \
                                grpc::ServerWriter<quilla::v6::Resp>*) {    \
    return proto::UnimplementedStatus(#M);                                  \
  }
#define KX_BIDI_STREAM(M, Req, Resp)                                                            \
  grpc::Status M(grpc::ServerContext* ctx,                                                      \
                 grpc::ServerReaderWriter<quilla::v6::Resp, quilla::v6::Req>* stream) final;    \
  virtual grpc::Status Serve##M(const CallContext&,                                             \
                                grpc::ServerReaderWriter<quilla::v6::Resp, quilla::v6::Req>*) { \
    return proto::UnimplementedStatus(#M);                                                      \
  }

class GatedCoreService : public proto::UnimplementedQuillaDBServiceServer {
 public:
  explicit GatedCoreService(const InterceptorChain* chain) : chain_(chain) {}
#include "quillasrv/proto/core_methods.inc"
 protected:
  const InterceptorChain* chain_;
};

class GatedAdminService : public proto::UnimplementedQuillaDBAdminServiceServer {
 public:
  explicit GatedAdminService(const InterceptorChain* chain) : chain_(chain) {}
#include "quillasrv/proto/admin_methods.inc"
 protected:
  const InterceptorChain* chain_;
};

class GatedRaftService : public proto::UnimplementedQuillaDBRaftServiceServer {
 public:
  explicit GatedRaftService(const InterceptorChain* chain) : chain_(chain) {}
#include "quillasrv/proto/raft_methods.inc"
 protected:
  const InterceptorChain* chain_;
};

#undef KX_UNARY
#undef KX_CLIENT_STREAM
#undef KX_SERVER_STREAM
#undef KX_BIDI_STREAM

}  // namespace quillasrv::server
