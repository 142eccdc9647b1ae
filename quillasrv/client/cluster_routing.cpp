// The client core's view of the server: status, cluster topology and the
// move to the leader (client_core.h).
#include <nlohmann/json.hpp>

#include "quillasrv/client/client_core.h"

namespace quillasrv::client {

using platform::Error;
using platform::Fail;
using platform::Ok;

Result<quilla::ServerStatus> ClientCore::GetServerStatus() {
  auto token = GetRequestToken(platform::Background());
  if (!token) return Fail(WrapF(token.error(), "failed to get request context"));
  ConnPtr conn = MainConn();
  auto stub = conn ? conn->Core() : nullptr;
  if (!stub) return Fail(WrapF(ClientClosingError(), "failed to get server status"));
  RpcCall call(platform::Background(), *token);
  v6::ServerStatusRequest req;
  v6::ServerStatusResponse resp;
  if (auto st = FromGrpc(stub->GetServerStatus(&call.Context(), req, &resp)); !st) {
    return Fail(WrapF(st.error(), "failed to get server status"));
  }
  if (!resp.success()) {
    return Fail(
        quilla::NewError(platform::Sprintf("server returned error: %s", resp.error_message())));
  }
  quilla::ServerStatus s;
  s.ServerID = resp.server_id();
  s.Version = resp.version();
  s.IsLeader = resp.is_leader();
  s.LeaderID = resp.leader_id();
  s.LeaderAddress = resp.leader_address();
  s.ServerTime = resp.server_time();
  s.Success = resp.success();
  s.ErrorMessage = resp.error_message();
  auto parseStats = [](const std::string& text, std::map<std::string, quilla::Any>& out,
                       Error& err) {
    try {
      auto j = quilla::Any::parse(text);
      if (!j.is_object()) throw std::runtime_error("statistics are not a JSON object");
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value();
    } catch (const std::exception& e) {
      out.clear();
      err = platform::errors::New(e.what());
    }
  };
  if (!resp.stats_json().empty()) {
    Error err;
    parseStats(resp.stats_json(), s.Stats, err);
    if (err) {
      log_->Wrn()
          .Svc("client")
          .Fn("GetServerStatus")
          .Comment("Failed to parse server stats JSON: %v", err)
          .Write();
    }
  }
  s.Mode = resp.status() == "raft" ? std::string(quilla::ServerModeRaft)
                                   : std::string(quilla::ServerModeStandalone);
  serverMode_.Store(s.Mode);
  for (const auto& n : resp.nodes()) {
    quilla::ClusterNode cn;
    cn.ID = n.node_id();
    cn.Address = n.address();
    cn.IsLeader = n.is_leader();
    cn.IsVoter = n.is_voter();
    cn.LastContact = n.last_contact();
    if (!n.stats_json().empty()) {
      Error err;
      parseStats(n.stats_json(), cn.Stats, err);
      if (err) {
        log_->Wrn()
            .Svc("client")
            .Fn("GetServerStatus")
            .Comment("Failed to parse node stats JSON for node %s: %v", cn.ID, err)
            .Write();
      }
    }
    s.Nodes.push_back(std::move(cn));
  }
  if (auto st = UpdateClusterTopology(&s); !st) {
    log_->Wrn()
        .Svc("client")
        .Fn("GetServerStatus")
        .Comment("Failed to update cluster topology: %v", st.error())
        .Write();
  }
  return s;
}

Status ClientCore::RefreshClusterTopology() {
  auto s = GetServerStatus();
  if (!s) return Fail(s.error());
  return Ok();
}

Status ClientCore::UpdateClusterTopology(const quilla::ServerStatus* status) {
  if (!status) return Fail(quilla::NewError("status is nil"));
  if (status->Mode != quilla::ServerModeRaft) return Ok();
  std::unique_lock lk(clusterMu_);
  haveTopology_ = true;
  leader_ = status->LeaderAddress;
  updatedAt_ = platform::Clock::now();
  for (const auto& n : status->Nodes) nodes_[n.ID] = NodeInfo{n.Address, n.IsLeader, n.IsVoter};
  {
    std::unique_lock plk(poolMu_);
    havePool_ = true;
  }
  EnsureConnectionsLocked();
  return Ok();
}

bool ClientCore::IsLeader() {
  if (StandaloneMode()) return true;
  std::shared_lock lk(clusterMu_);
  if (!haveTopology_) return false;
  return MainTarget() == leader_;
}

std::string ClientCore::GetLeaderAddress() {
  if (StandaloneMode()) return {};
  std::shared_lock lk(clusterMu_);
  return leader_;
}

Status ClientCore::ReconnectToLeader() {
  if (auto s = GetServerStatus(); !s) {
    return Fail(WrapF(s.error(), "failed to refresh cluster topology"));
  }
  std::string leader;
  {
    std::shared_lock lk(clusterMu_);
    leader = leader_;
  }
  if (leader.empty()) return Fail(quilla::NewError("no leader found in cluster topology"));
  ConnPtr old = MainConn();
  if (old && leader == old->Target()) return Ok();
  // The old main connection is closed unless a pool entry still uses it.
  auto closeOld = [&] {
    if (!old) return;
    std::shared_lock plk(poolMu_);
    for (const auto& [a, nc] : pool_) {
      if (nc->conn == old) return;
    }
    old->Close();
  };
  {
    std::unique_lock plk(poolMu_);
    auto it = pool_.find(leader);
    if (it != pool_.end()) {
      SetMainConn(it->second->conn);
      plk.unlock();
      closeOld();
      return Ok();
    }
  }
  auto ds = opts_.CreateTLSDialOptions();
  if (!ds) return Fail(WrapF(ds.error(), "failed to create TLS configuration for leader"));
  auto conn = MakeConnection(leader, *ds);
  if (!conn) return Fail(WrapF(conn.error(), "failed to connect to leader at %s", leader));
  SetMainConn(*conn);
  closeOld();
  std::lock_guard lk(refreshMu_);
  if (auto st = Authenticate(platform::Background()); !st) {
    return Fail(WrapF(st.error(), "authentication with leader failed"));
  }
  return Ok();
}

}  // namespace quillasrv::client
