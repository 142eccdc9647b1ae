// The client core's periodic checks in a cluster: leader changes and
// unresponsive connections (client_core.h).
#include "quillasrv/client/client_core.h"

namespace quillasrv::client {

using platform::Error;
using platform::Fail;
using platform::Ok;

void ClientCore::StartHealthTasks() {
  clusterHealth_.Start(std::chrono::seconds(30));
  connectionHealth_.Start(std::chrono::seconds(60));
}

void ClientCore::RunClusterHealthTick() {
  if (serverMode_.Load() != quilla::ServerModeRaft) return;
  std::string noted = GetLeaderAddress();
  bool wasLeader = IsLeader();
  auto s = GetServerStatus();
  if (!s) {
    log_->Wrn()
        .Svc("client")
        .Fn("healthCheck")
        .Comment("Health check failed: %v", s.error())
        .Write();
    return;
  }
  if (s->LeaderAddress != noted) {
    log_->Inf()
        .Svc("client")
        .Fn("healthCheck")
        .Comment("Leader changed: %s -> %s", noted, s->LeaderAddress)
        .Write();
    if (opts_.readConsistency_ == ConsistencyLeader) {
      if (auto st = ReconnectToLeader(); !st) {
        log_->Wrn()
            .Svc("client")
            .Fn("healthCheck")
            .Comment("Failed to reconnect to leader: %v", st.error())
            .Write();
      }
    }
  }
  if (wasLeader != s->IsLeader) {
    log_->Inf()
        .Svc("client")
        .Fn("healthCheck")
        .Comment("Our leader status changed: %v -> %v", wasLeader, s->IsLeader)
        .Write();
  }
}

namespace {
Status Ping(const ConnPtr& conn) {
  auto stub = conn ? conn->Core() : nullptr;
  if (!stub) return Fail(ClientClosingError());
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(5));
  RpcCall call(ctx, "");
  v6::PingRequest req;
  v6::PingResponse resp;
  auto st = FromGrpc(stub->Ping(&call.Context(), req, &resp));
  cancel();
  return st;
}
}  // namespace

void ClientCore::RunConnectionHealthTick() {
  if (serverMode_.Load() != quilla::ServerModeRaft) return;
  std::vector<NodeConnPtr> conns;
  {
    std::shared_lock lk(poolMu_);
    if (!havePool_) return;
    for (auto& [a, nc] : pool_) conns.push_back(nc);
  }
  std::string mainTarget = MainTarget();
  for (const auto& nc : conns) {
    if (nc->address == mainTarget || !nc->conn) continue;
    if (auto st = Ping(nc->conn); !st) {
      log_->Wrn()
          .Svc("client")
          .Fn("connectionHealthCheck")
          .Comment("Connection to %s is not responding: %v", nc->address, st.error())
          .Write();
      std::unique_lock lk(poolMu_);
      auto it = pool_.find(nc->address);
      if (it != pool_.end() && it->second->conn == nc->conn) {
        pool_.erase(it);
        if (nc->conn != MainConn()) nc->conn->Close();
      }
    }
  }
  if (auto st = Ping(MainConn()); !st) {
    log_->Wrn()
        .Svc("client")
        .Fn("connectionHealthCheck")
        .Comment("Main connection to %s is not responding: %v", mainTarget, st.error())
        .Write();
    if (auto s = GetServerStatus(); !s) {
      log_->Wrn()
          .Svc("client")
          .Fn("connectionHealthCheck")
          .Comment("Failed to refresh topology: %v", s.error())
          .Write();
    }
    if (!IsLeader() && opts_.readConsistency_ == ConsistencyLeader) {
      if (auto st2 = ReconnectToLeader(); !st2) {
        log_->Wrn()
            .Svc("client")
            .Fn("connectionHealthCheck")
            .Comment("Failed to reconnect to leader: %v", st2.error())
            .Write();
      }
    }
  }
}

bool ClientCore::HealthTasksRunning() const {
  return clusterHealth_.Running() && connectionHealth_.Running();
}

}  // namespace quillasrv::client
