// The core service QuillaDBService as the server answers it. Each handler
// turns its request into one Command, runs it through the server's command
// processor and turns the result into the reply, or the error into a
// status (ToGrpcError). Handlers check no rights themselves: the
// interceptors authenticate the caller, the processor checks writes.
//
// The sessions, status and listing calls are in core_service.cpp; the
// document, transaction and multi-document calls in core_documents.cpp;
// the index, query and count calls in core_queries.cpp; the scroller calls
// in core_scrollers.cpp. Methods not provided answer Unimplemented (after
// the interceptor chain).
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
  // A command of the call aimed at what req names: its database and, where
  // the request has them, its collection, document id and transaction.
  template <class Req>
  Command TargetedCommand(const CallContext& call, CommandType t, const Req& req) const {
    Command c = NewCommand(call, t);
    c.Database = req.database();
    if constexpr (requires { req.collection(); }) c.Collection = req.collection();
    if constexpr (requires { req.document_id(); }) c.DocumentID = req.document_id();
    if constexpr (requires { req.transaction_id(); }) c.TransactionID = req.transaction_id();
    return c;
  }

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

  // Documents and transactions.
  grpc::Status ServeSet(const CallContext&, const quilla::v6::SetRequest*,
                        quilla::v6::SetResponse*) override;
  grpc::Status ServeSetMany(const CallContext&, grpc::ServerReader<quilla::v6::SetManyRequest>*,
                            quilla::v6::SetManyResponse*) override;
  grpc::Status ServeExists(const CallContext&, const quilla::v6::ExistsRequest*,
                           quilla::v6::ExistsResponse*) override;
  grpc::Status ServeGet(const CallContext&, const quilla::v6::GetRequest*,
                        quilla::v6::GetResponse*) override;
  grpc::Status ServeGetMany(const CallContext&, const quilla::v6::GetManyRequest*,
                            grpc::ServerWriter<quilla::v6::GetManyResponse>*) override;
  grpc::Status ServeDelete(const CallContext&, const quilla::v6::DeleteRequest*,
                           quilla::v6::DeleteResponse*) override;
  grpc::Status ServeDeleteMany(const CallContext&, const quilla::v6::DeleteManyRequest*,
                               quilla::v6::DeleteManyResponse*) override;
  grpc::Status ServeDeleteManyStream(const CallContext&,
                                     grpc::ServerReader<quilla::v6::DeleteManyStreamRequest>*,
                                     quilla::v6::DeleteManyResponse*) override;
  grpc::Status ServeTransactionBegin(const CallContext&, const quilla::v6::TransactionBeginRequest*,
                                     quilla::v6::TransactionBeginResponse*) override;
  grpc::Status ServeTransactionCommit(const CallContext&,
                                      const quilla::v6::TransactionCommitRequest*,
                                      quilla::v6::TransactionCommitResponse*) override;
  grpc::Status ServeTransactionRollback(const CallContext&,
                                        const quilla::v6::TransactionRollbackRequest*,
                                        quilla::v6::TransactionRollbackResponse*) override;

  // Indices, queries and counts.
  grpc::Status ServeFind(const CallContext&, const quilla::v6::FindRequest*,
                         grpc::ServerWriter<quilla::v6::FindResponse>*) override;
  grpc::Status ServeCount(const CallContext&, const quilla::v6::CountRequest*,
                          quilla::v6::CountResponse*) override;
  grpc::Status ServeCountBounded(const CallContext&, const quilla::v6::CountBoundedRequest*,
                                 quilla::v6::CountBoundedResponse*) override;
  grpc::Status ServeHasIndex(const CallContext&, const quilla::v6::HasIndexRequest*,
                             quilla::v6::HasIndexResponse*) override;
  grpc::Status ServeEnsureIndices(const CallContext&, const quilla::v6::EnsureIndicesRequest*,
                                  quilla::v6::EnsureIndicesResponse*) override;
  grpc::Status ServeDropIndex(const CallContext&, const quilla::v6::DropIndexRequest*,
                              quilla::v6::DropIndexResponse*) override;
  grpc::Status ServeListIndices(const CallContext&, const quilla::v6::ListIndicesRequest*,
                                quilla::v6::ListIndicesResponse*) override;
  grpc::Status ServeIndexBuildStatus(const CallContext&, const quilla::v6::IndexBuildStatusRequest*,
                                     quilla::v6::IndexBuildStatusResponse*) override;

  // Scrollers.
  grpc::Status ServeCreateScroller(const CallContext&, const quilla::v6::CreateScrollerRequest*,
                                   quilla::v6::CreateScrollerResponse*) override;
  grpc::Status ServeCloseScroller(const CallContext&, const quilla::v6::CloseScrollerRequest*,
                                  quilla::v6::CloseScrollerResponse*) override;
  grpc::Status ServeScrollerFirst(const CallContext&, const quilla::v6::ScrollerFirstRequest*,
                                  quilla::v6::ScrollerFirstResponse*) override;
  grpc::Status ServeScrollerLast(const CallContext&, const quilla::v6::ScrollerLastRequest*,
                                 quilla::v6::ScrollerLastResponse*) override;
  grpc::Status ServeScrollerGoto(const CallContext&, const quilla::v6::ScrollerGotoRequest*,
                                 quilla::v6::ScrollerGotoResponse*) override;
  grpc::Status ServeScrollerHasNext(const CallContext&, const quilla::v6::ScrollerHasNextRequest*,
                                    quilla::v6::ScrollerHasNextResponse*) override;
  grpc::Status ServeScrollerHasPrev(const CallContext&, const quilla::v6::ScrollerHasPrevRequest*,
                                    quilla::v6::ScrollerHasPrevResponse*) override;
  grpc::Status ServeScrollerNext(const CallContext&, const quilla::v6::ScrollerNextRequest*,
                                 quilla::v6::ScrollerNextResponse*) override;
  grpc::Status ServeScrollerPrev(const CallContext&, const quilla::v6::ScrollerPrevRequest*,
                                 quilla::v6::ScrollerPrevResponse*) override;
  grpc::Status ServeScrollerNextN(const CallContext&, const quilla::v6::ScrollerNextNRequest*,
                                  quilla::v6::ScrollerNextNResponse*) override;
  grpc::Status ServeScrollerPrevN(const CallContext&, const quilla::v6::ScrollerPrevNRequest*,
                                  quilla::v6::ScrollerPrevNResponse*) override;

  // Runs a command of the call; the scroller calls share this frame.
  platform::Result<CommandResult> Run(Command& c) const { return server_->Processor()->Process(c); }

  ServerEnv* server_;
};

// Wire and engine forms of index types: "unknown index type %d" for any
// number outside 0..3.
platform::Result<quilla::IndexType> ProtoIndexTypeToQuilla(int t);
platform::Result<int> QuillaIndexTypeToProto(quilla::IndexType t);

// The GetServerStatus reply for a status command's result meta (exposed for
// tests): server fields, nodes with their statistics, overall statistics.
void FillServerStatus(const MetaMap& meta, const nlohmann::json& localStats,
                      logweave::Logger& logger, quilla::v6::ServerStatusResponse* resp);

}  // namespace quillasrv::server
