#include "quillasrv/server/core_service.h"

#include "quilla/errors.h"
#include "quillasrv/server/core_support.h"
#include "quillasrv/server/errmap.h"
#include "quillasrv/server/text_tree.h"

namespace quillasrv::server {
namespace {

using Json = nlohmann::json;

std::string JsonString(const Json& j, std::string_view key) {
  auto it = j.find(key);
  return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A listing's JSON array; empty data or null give an empty list.
platform::Result<Json> ListData(const std::string& data) {
  if (data.empty()) return Json::array();
  auto tree = DecodeTree(data, "json");
  if (!tree) return platform::Fail(tree.error());
  if (tree->is_null()) return Json::array();
  if (!tree->is_array()) {
    return platform::Fail(platform::errors::New("json: cannot unmarshal non-array into a list"));
  }
  return *tree;
}

grpc::Status LogAndMap(logweave::Logger& logger, std::string_view fn, const platform::Error& err) {
  logger.Err().Svc("quilla-srv").Fn(fn).Error(err).Write();
  return ToGrpcError(err);
}

}  // namespace

CoreService::CoreService(const InterceptorChain* chain, ServerEnv* server)
    : GatedCoreService(chain), server_(server) {}

Command CoreService::NewCommand(const CallContext& call, CommandType t) const {
  Command c;
  c.Type = t;
  c.RequestTime = std::chrono::system_clock::now();
  c.Context = call.ctx;
  c.NodeID = server_->NodeID();
  return c;
}

grpc::Status CoreService::ServeAuthenticate(const CallContext& call,
                                            const quilla::v6::AuthRequest* req,
                                            quilla::v6::AuthResponse* resp) {
  Command c = NewCommand(call, CommandType::Authenticate);
  c.Options = OptionMap{{"username", req->username()}, {"password", req->password()}};
  auto r = server_->Processor()->Process(c);
  if (!r) return LogAndMap(*server_->Logger(), "Authenticate", r.error());
  if (!r->Success) return ToGrpcError(quilla::ErrInvalidCredentials);
  resp->set_success(true);
  resp->set_session_token(MetaString(r->Meta, "sessionToken"));
  resp->set_is_admin(MetaBool(r->Meta, "isAdmin"));
  resp->set_expires_at(std::max<int64_t>(0, MetaInt(r->Meta, "expiresAt").value_or(0)));
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeValidateSession(const CallContext& call,
                                               const quilla::v6::ValidateSessionRequest*,
                                               quilla::v6::ValidateSessionResponse* resp) {
  auto token = TokenFromContext(call.ctx);
  if (!token) return ToGrpcError(quilla::ErrInvalidSessionToken);
  Command c = NewCommand(call, CommandType::ValidateSession);
  c.Options = OptionMap{{"token", *token}};
  auto r = server_->Processor()->Process(c);
  if (!r) return LogAndMap(*server_->Logger(), "ValidateSession", r.error());
  if (!r->Success) return ToGrpcError(quilla::ErrInvalidSessionToken);
  resp->set_valid(true);
  resp->set_is_admin(MetaBool(r->Meta, "isAdmin"));
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeLogout(const CallContext& call, const quilla::v6::LogoutRequest*,
                                      quilla::v6::LogoutResponse* resp) {
  auto token = TokenFromContext(call.ctx);
  if (!token) return ToGrpcError(quilla::ErrInvalidSessionToken);
  Command c = NewCommand(call, CommandType::Logout);
  c.Options = OptionMap{{"token", *token}};
  auto r = server_->Processor()->Process(c);
  if (!r) return LogAndMap(*server_->Logger(), "Logout", r.error());
  resp->set_success(r->Success);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeRefreshToken(const CallContext& call,
                                            const quilla::v6::RefreshTokenRequest*,
                                            quilla::v6::RefreshTokenResponse* resp) {
  auto token = TokenFromContext(call.ctx);
  if (!token) return ToGrpcError(quilla::ErrInvalidSessionToken);
  Command c = NewCommand(call, CommandType::RefreshToken);
  c.Options = OptionMap{{"token", *token}};
  auto r = server_->Processor()->Process(c);
  if (!r) return LogAndMap(*server_->Logger(), "RefreshToken", r.error());
  if (!r->Success) return ToGrpcError(quilla::ErrInvalidSessionToken);
  resp->set_success(true);
  resp->set_new_session_token(MetaString(r->Meta, "newSessionToken"));
  resp->set_expires_at(MetaInt(r->Meta, "expiresAt").value_or(0));
  return grpc::Status::OK;
}

grpc::Status CoreService::ServePing(const CallContext&, const quilla::v6::PingRequest*,
                                    quilla::v6::PingResponse* resp) {
  resp->set_server_version(std::string(kServerVersion));
  resp->set_min_client_version(std::string(kMinClientVersion));
  resp->set_status(server_->Started() ? 0 : 1);
  resp->set_message("Server is operational");
  return grpc::Status::OK;
}

void FillServerStatus(const MetaMap& meta, const Json& localStats, logweave::Logger& logger,
                      quilla::v6::ServerStatusResponse* resp) {
  auto log = [&](logweave::LogEntry e) -> logweave::LogEntry {
    e.Svc("quilla-srv").Fn("GetServerStatus");
    return e;
  };
  std::string status = meta.count("status") && meta.at("status").is_string()
                           ? meta.at("status").get<std::string>()
                           : std::string("standalone");
  std::string serverID = MetaString(meta, "server_id");
  std::string leaderID = MetaString(meta, "leader_id");
  resp->set_status(status);
  resp->set_server_id(serverID);
  resp->set_is_leader(MetaBool(meta, "is_leader", true));
  resp->set_leader_id(leaderID);
  resp->set_leader_address(MetaString(meta, "leader_address"));
  resp->set_server_time(MetaInt(meta, "server_time")
                            .value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()));
  resp->set_version(std::string(kServerVersion));
  resp->set_success(true);

  const Json* stats = nullptr;
  if (auto it = meta.find("stats"); it != meta.end() && it->second.is_object()) stats = &it->second;

  if (auto it = meta.find("nodes"); it != meta.end() && it->second.is_array()) {
    bool allMaps = std::all_of(it->second.begin(), it->second.end(),
                               [](const Json& n) { return n.is_object(); });
    for (const Json& n : allMaps ? it->second : Json::array()) {
      quilla::v6::ClusterNode* node = resp->add_nodes();
      std::string id = JsonString(n, "node_id");
      node->set_node_id(id);
      node->set_address(JsonString(n, "address"));
      node->set_is_leader(n.contains("is_leader") && n["is_leader"].is_boolean()
                              ? n["is_leader"].get<bool>()
                              : false);
      node->set_is_voter(
          n.contains("is_voter") && n["is_voter"].is_boolean() ? n["is_voter"].get<bool>() : true);
      node->set_last_contact(n.contains("last_contact") && n["last_contact"].is_number_integer()
                                 ? n["last_contact"].get<int64_t>()
                                 : 0);
      if (!stats) continue;
      std::optional<Json> chosen;
      if (id == serverID) {
        auto ls = stats->find("leader_stats");
        if (ls != stats->end() && ls->is_object() && serverID == leaderID) {
          chosen = *ls;
        } else {
          Json copy = *stats;
          for (const char* k : {"follower_stats", "leader_stats"}) {
            if (copy.contains(k) && copy[k].is_object()) copy.erase(k);
          }
          chosen = copy;
        }
      } else if (auto fs = stats->find("follower_stats"); fs != stats->end() && fs->is_object()) {
        auto e = fs->find(id);
        if (e == fs->end()) {
          log(logger.Wrn())
              .Comment("No stats found for follower node %s in follower_stats", id)
              .Write();
        } else if (!e->is_object()) {
          log(logger.Wrn())
              .Comment("Stats for node %s is not a map: %T", id, e->type_name())
              .Write();
        } else {
          log(logger.Dbg())
              .Comment("Found stats for follower node %s with %d fields", id, e->size())
              .Write();
          chosen = *e;
        }
      } else if (auto ls = stats->find("leader_stats");
                 id == leaderID && ls != stats->end() && ls->is_object()) {
        chosen = *ls;
      }
      if (chosen) {
        std::string text = chosen->dump();
        node->set_stats_json(text);
        log(logger.Dbg())
            .Comment("Node %s: Found and encoded stats with %d bytes", id, text.size())
            .Write();
      } else {
        log(logger.Wrn()).Comment("No stats found for node %s", id).Write();
      }
    }
  }

  auto total = stats ? stats->find("total_operations") : Json::const_iterator();
  if (stats && total != stats->end() && total->is_object() && status == "raft") {
    log(logger.Dbg()).Comment("Using aggregated cluster-wide statistics from all nodes").Write();
    resp->set_stats_json(total->dump());
  } else {
    if (status == "raft") {
      log(logger.Wrn())
          .Comment("RAFT mode but no aggregated stats available, using local stats only")
          .Write();
    }
    resp->set_stats_json(localStats.dump());
  }
}

grpc::Status CoreService::ServeGetServerStatus(const CallContext& call,
                                               const quilla::v6::ServerStatusRequest*,
                                               quilla::v6::ServerStatusResponse* resp) {
  Command c = NewCommand(call, CommandType::GetServerStatus);
  auto r = server_->Processor()->Process(c);
  if (!r) return LogAndMap(*server_->Logger(), "GetServerStatus", r.error());
  if (!r->Success || r->Meta.empty()) return ToGrpcError(quilla::ErrUnexpected);
  FillServerStatus(r->Meta, server_->GetServerStats(), *server_->Logger(), resp);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeListDatabases(const CallContext& call,
                                             const quilla::v6::ListDatabasesRequest*,
                                             quilla::v6::ListDatabasesResponse* resp) {
  Command c = NewCommand(call, CommandType::ListDatabases);
  auto r = server_->Processor()->Process(c);
  if (!r) return ToGrpcError(r.error());
  auto list = ListData(r->Data);
  if (!list) return ToGrpcError(list.error());
  for (const Json& e : *list) {
    if (!e.is_object())
      return ToGrpcError(platform::errors::New("json: cannot unmarshal database entry"));
    auto* info = resp->add_databases();
    info->set_name(JsonString(e, "_id"));
    auto at = e.find("createdAt");
    info->set_created_timestamp(at != e.end() && at->is_number_integer() ? at->get<int64_t>() : 0);
  }
  resp->set_success(true);
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeListCollections(const CallContext& call,
                                               const quilla::v6::ListCollectionsRequest* req,
                                               quilla::v6::ListCollectionsResponse* resp) {
  Command c = TargetedCommand(call, CommandType::ListCollections, *req);
  auto r = server_->Processor()->Process(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  if (!r->Success) return grpc::Status::OK;
  auto list = ListData(r->Data);
  if (!list) return ToGrpcError(list.error());
  for (const Json& e : *list) {
    if (!e.is_string())
      return ToGrpcError(platform::errors::New("json: cannot unmarshal collection name"));
    resp->add_collections(e.get<std::string>());
  }
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeListCollectionsEx(const CallContext& call,
                                                 const quilla::v6::ListCollectionsRequest* req,
                                                 quilla::v6::ListCollectionsResponseEx* resp) {
  Command c = TargetedCommand(call, CommandType::ListCollectionsEx, *req);
  auto r = server_->Processor()->Process(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  if (!r->Success) return grpc::Status::OK;
  auto list = ListData(r->Data);
  if (!list) return ToGrpcError(list.error());
  for (const Json& e : *list) {
    if (!e.is_object())
      return ToGrpcError(platform::errors::New("json: cannot unmarshal collection info"));
    auto* info = resp->add_collections();
    info->set_name(JsonString(e, "name"));
    auto n = e.find("document_count");
    info->set_document_count(n != e.end() && n->is_number_integer() ? n->get<int64_t>() : 0);
  }
  return grpc::Status::OK;
}

grpc::Status CoreService::ServeDropCollection(const CallContext& call,
                                              const quilla::v6::DropCollectionRequest* req,
                                              quilla::v6::DropCollectionResponse* resp) {
  Command c = TargetedCommand(call, CommandType::CollectionDrop, *req);
  auto r = server_->Processor()->Process(c);
  if (!r) return ToGrpcError(r.error());
  resp->set_success(r->Success);
  return grpc::Status::OK;
}

}  // namespace quillasrv::server
