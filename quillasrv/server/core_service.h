// The core service QuillaDBService as the server answers it. Each handler
// turns its request into one Command, runs it through the server's command
// processor and turns the result into the reply, or the error into a
// status (ToGrpcError). Handlers check no rights themselves: the
// interceptors authenticate the caller, the processor checks writes.
//
// This file holds the sessions, status and listing calls; methods not
// provided here answer Unimplemented (after the interceptor chain).
//
// Thread-safety: the service holds no mutable state.
#pragma once

#include "quillasrv/server/gated_services.h"
#include "quillasrv/server/processor.h"

namespace quillasrv::server {

inline constexpr std::string_view kServerVersion = "6.14.0";
inline constexpr std::string_view kMinClientVersion = "6.0.0";

class CoreService : public GatedCoreService {
 public:
  CoreService(const InterceptorChain* chain, ServerEnv* server);

 protected:
  using CallContext = ::quillasrv::server::CallContext;

  // A command of the call: type, request time, context and node id set.
  Command NewCommand(const CallContext& call, CommandType t) const;

  grpc::Status ServeAuthenticate(const CallContext&, const quilla::v6::AuthRequest*,
                                 quilla::v6::AuthResponse*) override;
  grpc::Status ServeValidateSession(const CallContext&, const quilla::v6::ValidateSessionRequest*,
                                    quilla::v6::ValidateSessionResponse*) override;
  grpc::Status ServeLogout(const CallContext&, const quilla::v6::LogoutRequest*,
                           quilla::v6::LogoutResponse*) override;
  grpc::Status ServeRefreshToken(const CallContext&, const quilla::v6::RefreshTokenRequest*,
                                 quilla::v6::RefreshTokenResponse*) override;
  grpc::Status ServePing(const CallContext&, const quilla::v6::PingRequest*,
                         quilla::v6::PingResponse*) override;
  grpc::Status ServeGetServerStatus(const CallContext&, const quilla::v6::ServerStatusRequest*,
                                    quilla::v6::ServerStatusResponse*) override;
  grpc::Status ServeListDatabases(const CallContext&, const quilla::v6::ListDatabasesRequest*,
                                  quilla::v6::ListDatabasesResponse*) override;
  grpc::Status ServeListCollections(const CallContext&, const quilla::v6::ListCollectionsRequest*,
                                    quilla::v6::ListCollectionsResponse*) override;
  grpc::Status ServeListCollectionsEx(const CallContext&, const quilla::v6::ListCollectionsRequest*,
                                      quilla::v6::ListCollectionsResponseEx*) override;
  grpc::Status ServeDropCollection(const CallContext&, const quilla::v6::DropCollectionRequest*,
                                   quilla::v6::DropCollectionResponse*) override;

  ServerEnv* server_;
};

// The GetServerStatus reply for a status command's result meta (exposed for
// tests): server fields, nodes with their statistics, overall statistics.
void FillServerStatus(const MetaMap& meta, const nlohmann::json& localStats,
                      logweave::Logger& logger, quilla::v6::ServerStatusResponse* resp);

}  // namespace quillasrv::server
