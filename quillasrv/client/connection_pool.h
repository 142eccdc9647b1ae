// The client's connections: one transport connection with its two service
// stubs, and the entries of the cluster's connection pool (one per node
// address, each with its own session in cluster mode). The pool itself and
// the main connection are members of the client core (client_core.h), which
// chooses a connection for each call.
//
// Thread-safety: Connection and NodeConnection are safe for concurrent use
// (NodeConnection::lastUsed is guarded by the pool's lock).
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/context.h"
#include "platform/errors.h"
#include "quillasrv/client/options.h"
#include "quillasrv/proto/quilladb_admin.grpc.pb.h"
#include "quillasrv/proto/quilladb_core.grpc.pb.h"

namespace quillasrv::client {

namespace v6 = ::quilla::v6;

// A text replaced and read atomically.
class AtomicText {
 public:
  std::string Load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void Store(std::string v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// One transport connection with its two service stubs. Close drops the
// connection's own references; calls already running finish on it, later
// calls fail with Canceled "grpc: the client connection is closing".
class Connection {
 public:
  Connection(std::string target, std::shared_ptr<grpc::Channel> channel);
  const std::string& Target() const { return target_; }
  std::shared_ptr<grpc::Channel> Channel() const;
  std::shared_ptr<v6::QuillaDBService::Stub> Core() const;
  std::shared_ptr<v6::QuillaDBAdminService::Stub> Admin() const;
  bool Closed() const;
  void Close();

 private:
  std::string target_;
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<v6::QuillaDBService::Stub> core_;
  std::shared_ptr<v6::QuillaDBAdminService::Stub> admin_;
};
using ConnPtr = std::shared_ptr<Connection>;

// A lazily connecting connection to target with the given dial settings;
// fails only when the transport refuses the target outright.
platform::Result<ConnPtr> MakeConnection(const std::string& target, DialSettings& ds);

// A connection of the pool (or a throw-away wrapper of the main connection).
struct NodeConnection {
  std::string address;
  ConnPtr conn;
  AtomicText session;                    // this connection's token in cluster mode
  platform::Clock::time_point lastUsed;  // guarded by the pool's lock
  bool isLeader = false;                 // the address was the leader's when made
};
using NodeConnPtr = std::shared_ptr<NodeConnection>;

}  // namespace quillasrv::client
