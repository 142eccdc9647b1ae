// Default implementations of the three QuillaDB services. Every method
// answers status code 12 (Unimplemented) with the text
// "method <Name> not implemented"; a unary default returns no response and a
// streaming default ends the call without sending anything.
//
// A server implementation derives from the matching default and overrides
// the methods it provides, so that any method it leaves out still answers
// with the agreed text (the generated bases answer with an empty message).
//
// Thread-safety: the defaults hold no state and are safe for concurrent use.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>
#include <string_view>

#include "quillasrv/proto/quilladb_admin.grpc.pb.h"
#include "quillasrv/proto/quilladb_core.grpc.pb.h"
#include "quillasrv/proto/quilladb_raft.grpc.pb.h"

namespace quillasrv::proto {

// "method <method> not implemented".
std::string UnimplementedText(std::string_view method);

// Status code 12 with UnimplementedText(method).
grpc::Status UnimplementedStatus(std::string_view method);

class UnimplementedQuillaDBServiceServer : public quilla::v6::QuillaDBService::Service {
 public:
#define KX_UNARY(M, Req, Resp) \
  grpc::Status M(grpc::ServerContext*, const quilla::v6::Req*, quilla::v6::Resp*) override;
#define KX_CLIENT_STREAM(M, Req, Resp)                                                          \
  grpc::Status M(grpc::ServerContext*, grpc::ServerReader<quilla::v6::Req>*, quilla::v6::Resp*) \
      override;
#define KX_SERVER_STREAM(M, Req, Resp)                         \
  grpc::Status M(grpc::ServerContext*, const quilla::v6::Req*, \
                 grpc::ServerWriter<quilla::v6::Resp>*) override;
#define KX_BIDI_STREAM(M, Req, Resp)   \
  grpc::Status M(grpc::ServerContext*, \
                 grpc::ServerReaderWriter<quilla::v6::Resp, quilla::v6::Req>*) override;
#include "quillasrv/proto/core_methods.inc"
};

class UnimplementedQuillaDBAdminServiceServer : public quilla::v6::QuillaDBAdminService::Service {
 public:
#include "quillasrv/proto/admin_methods.inc"
};

class UnimplementedQuillaDBRaftServiceServer : public quilla::v6::QuillaDBRaftService::Service {
 public:
#include "quillasrv/proto/raft_methods.inc"
#undef KX_UNARY
#undef KX_CLIENT_STREAM
#undef KX_SERVER_STREAM
#undef KX_BIDI_STREAM
};

}  // namespace quillasrv::proto
