#include "quillasrv/proto/unimplemented.h"

namespace quillasrv::proto {

std::string UnimplementedText(std::string_view method) {
  std::string text = "method ";
  text.append(method);
  text.append(" not implemented");
  return text;
}

grpc::Status UnimplementedStatus(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, UnimplementedText(method));
}

#define KX_UNARY(M, Req, Resp)                                                                  \
  grpc::Status KX_SERVICE::M(grpc::ServerContext*, const quilla::v6::Req*, quilla::v6::Resp*) { \
    return UnimplementedStatus(#M);                                                             \
  }
#define KX_CLIENT_STREAM(M, Req, Resp)                                                   \
  grpc::Status KX_SERVICE::M(grpc::ServerContext*, grpc::ServerReader<quilla::v6::Req>*, \
                             quilla::v6::Resp*) {                                        \
    return UnimplementedStatus(#M);                                                      \
  }
#define KX_SERVER_STREAM(M, Req, Resp)                                     \
  grpc::Status KX_SERVICE::M(grpc::ServerContext*, const quilla::v6::Req*, \
                             grpc::ServerWriter<quilla::v6::Resp>*) {      \
    return UnimplementedStatus(#M);                                        \
  }
#define KX_BIDI_STREAM(M, Req, Resp)                                                         \
  grpc::Status KX_SERVICE::M(grpc::ServerContext*,                                           \
                             grpc::ServerReaderWriter<quilla::v6::Resp, quilla::v6::Req>*) { \
    return UnimplementedStatus(#M);                                                          \
  }

#define KX_SERVICE UnimplementedQuillaDBServiceServer
#include "quillasrv/proto/core_methods.inc"
#undef KX_SERVICE

#define KX_SERVICE UnimplementedQuillaDBAdminServiceServer
#include "quillasrv/proto/admin_methods.inc"
#undef KX_SERVICE

#define KX_SERVICE UnimplementedQuillaDBRaftServiceServer
#include "quillasrv/proto/raft_methods.inc"
#undef KX_SERVICE

}  // namespace quillasrv::proto
