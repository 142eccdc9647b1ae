// The client core's connections: the main connection, the cluster's pool
// and the choice of a connection for each call (client_core.h).
#include "quillasrv/client/client_core.h"

namespace quillasrv::client {

using platform::Error;
using platform::Fail;
using platform::Ok;

// ---------------------------------------------------------------------------
// Connections.

Connection::Connection(std::string target, std::shared_ptr<grpc::Channel> channel)
    : target_(std::move(target)), channel_(std::move(channel)) {
  core_ = std::shared_ptr<v6::QuillaDBService::Stub>(v6::QuillaDBService::NewStub(channel_));
  admin_ =
      std::shared_ptr<v6::QuillaDBAdminService::Stub>(v6::QuillaDBAdminService::NewStub(channel_));
}

std::shared_ptr<grpc::Channel> Connection::Channel() const {
  std::lock_guard lk(mu_);
  return channel_;
}
std::shared_ptr<v6::QuillaDBService::Stub> Connection::Core() const {
  std::lock_guard lk(mu_);
  return core_;
}
std::shared_ptr<v6::QuillaDBAdminService::Stub> Connection::Admin() const {
  std::lock_guard lk(mu_);
  return admin_;
}
bool Connection::Closed() const {
  std::lock_guard lk(mu_);
  return channel_ == nullptr;
}
void Connection::Close() {
  std::lock_guard lk(mu_);
  core_.reset();
  admin_.reset();
  channel_.reset();
}

Result<ConnPtr> MakeConnection(const std::string& target, DialSettings& ds) {
  std::shared_ptr<grpc::Channel> ch;
  try {
    ch = grpc::CreateCustomChannel(target, ds.credentials, ds.arguments);
  } catch (const std::exception& e) {
    return Fail(platform::errors::New(e.what()));
  }
  if (!ch) return Fail(platform::errors::New("the transport refused the target"));
  return std::make_shared<Connection>(target, std::move(ch));
}
// ---------------------------------------------------------------------------
// The main connection.

ConnPtr ClientCore::MainConn() const {
  std::lock_guard lk(mainMu_);
  return main_;
}

void ClientCore::SetMainConn(ConnPtr c) {
  std::lock_guard lk(mainMu_);
  main_ = std::move(c);
}

std::string ClientCore::MainTarget() const {
  ConnPtr c = MainConn();
  return c ? c->Target() : std::string();
}

// ---------------------------------------------------------------------------
// Choice of a connection: writes go to the leader, reads follow the read
// consistency level; without a pool (standalone, or before the topology is
// known) every call uses the main connection.

NodeConnPtr ClientCore::MainAsNodeConnection() const {
  auto nc = std::make_shared<NodeConnection>();
  nc->conn = MainConn();
  nc->address = nc->conn ? nc->conn->Target() : std::string();
  nc->lastUsed = platform::Clock::now();
  nc->isLeader = true;
  return nc;
}

Result<NodeConnPtr> ClientCore::GetConnectionForRead() {
  if (!StandaloneMode()) {
    std::unique_lock lk(poolMu_);
    if (havePool_) {
      if (pool_.empty()) return Fail(quilla::NewError("no connections available in the pool"));
      NodeConnPtr pick;
      ConsistencyLevel level = opts_.readConsistency_;
      if (level == ConsistencyAnyNode) {
        for (auto& [a, nc] : pool_) {
          if (!pick || nc->lastUsed < pick->lastUsed) pick = nc;
        }
      } else if (level == ConsistencyLeader) {
        for (auto& [a, nc] : pool_) {
          if (nc->isLeader) {
            pick = nc;
            break;
          }
        }
        if (!pick) return Fail(quilla::NewError("no leader connection available"));
      } else if (level == ConsistencyFollowerPreferred) {
        for (auto& [a, nc] : pool_) {
          if (!nc->isLeader && (!pick || nc->lastUsed < pick->lastUsed)) pick = nc;
        }
        if (!pick) {
          for (auto& [a, nc] : pool_) {
            if (nc->isLeader) {
              pick = nc;
              break;
            }
          }
        }
      }
      if (!pick) {
        return Fail(quilla::NewError(
            platform::Sprintf("no suitable connection found for consistency level %v", level)));
      }
      pick->lastUsed = platform::Clock::now();
      return pick;
    }
  }
  return MainAsNodeConnection();
}

Result<NodeConnPtr> ClientCore::GetConnectionForWrite() {
  if (!StandaloneMode()) {
    std::unique_lock lk(poolMu_);
    if (havePool_) {
      for (auto& [a, nc] : pool_) {
        if (nc->isLeader) {
          nc->lastUsed = platform::Clock::now();
          return nc;
        }
      }
      return Fail(
          quilla::NewError("no leader connection available, cluster topology may be outdated"));
    }
  }
  return MainAsNodeConnection();
}

std::vector<std::string> ClientCore::PoolAddresses() const {
  std::shared_lock lk(poolMu_);
  std::vector<std::string> out;
  for (auto& [a, nc] : pool_) out.push_back(a);
  return out;
}

// ---------------------------------------------------------------------------
// Filling the pool from the topology.

void ClientCore::EnsureConnectionsLocked() {
  std::vector<std::string> cand;
  if (!leader_.empty()) cand.push_back(leader_);
  const auto max = opts_.maxConnections_;
  auto room = [&] { return static_cast<int64_t>(cand.size()) < max; };
  if (opts_.readConsistency_ == ConsistencyAnyNode) {
    for (const auto& [id, n] : nodes_) {
      if (!room()) break;
      cand.push_back(n.address);
    }
  } else if (opts_.readConsistency_ == ConsistencyFollowerPreferred) {
    for (const auto& [id, n] : nodes_) {
      if (!room()) break;
      if (n.isVoter && !n.isLeader) cand.push_back(n.address);
    }
    for (const auto& [id, n] : nodes_) {
      if (!room()) break;
      if (!n.isVoter && !n.isLeader) cand.push_back(n.address);
    }
  }
  for (const auto& addr : cand) {
    {
      std::shared_lock plk(poolMu_);
      if (pool_.count(addr)) continue;
    }
    if (auto st = CreateConnectionLocked(addr, leader_); !st) {
      log_->Wrn()
          .Svc("client")
          .Fn("ensureConnections")
          .Comment("Failed to create connection to %s: %v", addr, st.error())
          .Write();
    }
  }
}

Status ClientCore::CreateConnectionLocked(const std::string& address, const std::string& leader) {
  {
    std::shared_lock plk(poolMu_);
    if (pool_.count(address)) return Ok();
  }
  auto ds = opts_.CreateTLSDialOptions();
  if (!ds)
    return Fail(WrapF(ds.error(), "failed to create TLS configuration for node %s", address));
  auto conn = MakeConnection(address, *ds);
  if (!conn) return Fail(WrapF(conn.error(), "failed to connect to node %s", address));
  auto nc = std::make_shared<NodeConnection>();
  nc->address = address;
  nc->conn = *conn;
  nc->lastUsed = platform::Clock::now();
  nc->isLeader = address == leader;
  std::unique_lock plk(poolMu_);
  pool_[address] = std::move(nc);
  return Ok();
}

}  // namespace quillasrv::client
