// An in-process QuillaDB server for the client's tests: the core and admin
// services over an in-memory store, listening on 127.0.0.1 with a port the
// OS picks, plaintext or TLS. It checks sessions like the real server
// (bearer tokens with an expiry), answers with the real server's status
// codes and texts, and can be scripted to fail the next calls of a method
// with a chosen status. Several servers can form a fake cluster that shares
// users, sessions and data and reports one of them as the leader.
//
// Queries take the JSON form the query builder exports; their conditions
// are read by the query builder and evaluated by the database's own
// condition evaluator, so they match exactly what the real server matches.
// Sorting, skip and limit apply; a hard result limit truncates.
//
// Thread-safety: all methods are safe for concurrent use.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillasrv::client::testing {

struct FakeState;

// Users, sessions and data shared by the nodes of a fake cluster.
class FakeCluster {
 public:
  FakeCluster();
  ~FakeCluster();
  std::shared_ptr<FakeState> state;
};

class FakeServer {
 public:
  struct Options {
    bool tls = false;
    std::string certPEM;
    std::string keyPEM;
    std::string version = "6.14.0";
    // Shared state of a cluster; null: a standalone server with its own.
    std::shared_ptr<FakeCluster> cluster;
    std::string nodeID = "node1";
  };

  // Starts listening on 127.0.0.1 with an OS-chosen port; null on failure.
  // (A server that comes up late or comes back: put a Relay, relay.h, in
  // front of it.)
  static std::unique_ptr<FakeServer> Start(const Options& opts);
  ~FakeServer();

  std::string Address() const;
  int Port() const { return port_; }
  void Stop();

  void AddUser(const std::string& name, const std::string& password, int role = 0);
  // Life of new session tokens (default one hour).
  void SetTokenLife(std::chrono::seconds life);
  // Forgets every session, so that the next call is Unauthenticated.
  void RevokeAllSessions();
  // The next `times` calls of `method` end with the given status.
  void FailNext(const std::string& method, int times, grpc::StatusCode code,
                const std::string& message);
  // RefreshToken answers an empty token from now on.
  void SetRefreshAnswersEmptyToken(bool on);
  // The scroller calls answer Unimplemented.
  void SetScrollersUnimplemented(bool on);
  // EnsureIndices reports per-index outcomes (default on).
  void SetReportIndexOutcomes(bool on);
  // Queries without a limit stop at this many documents (0: no limit).
  void SetHardLimit(int n);
  // Every call of `method` answers only after this pause.
  void SetDelay(const std::string& method, std::chrono::milliseconds d);
  // The version reported by GetServerStatus and Ping.
  void SetVersion(const std::string& v);
  // Cluster mode: which node leads and the members (id -> address).
  void SetClusterView(const std::string& leaderID,
                      const std::vector<std::pair<std::string, std::string>>& members);

  // How many calls of the method reached the server (before any check).
  int Calls(const std::string& method) const;
  // The last value of the "authorization" header seen by any call.
  std::string LastAuthorization() const;
  // Documents stored in a collection (id -> JSON body).
  std::map<std::string, std::string> Documents(const std::string& db, const std::string& coll);
  // The sizes of the SetMany streams received, in order.
  std::vector<int> SetManySizes() const;

  struct Impl;

 private:
  FakeServer() = default;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace quillasrv::client::testing
