// The client core against the in-process fake server: start-up and sign-in,
// token refresh, the retry rules, cluster routing, TLS and Close.
#include "quillasrv/client/client.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"
#include "platform/testing/test_cert.h"
#include "quillasrv/client/client_core.h"
#include "quillasrv/client/testing/relay.h"
#include "quillasrv/client/testing/test_support.h"

namespace quillasrv::client {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::CaptureWriter;
using testing::FakeServer;
using testing::Relay;
using testing::StartFake;
using testing::URIFor;
using testing::WaitFor;

std::shared_ptr<ClientCore> MustCore(const std::string& uri, std::vector<Option> opts = {},
                                     std::shared_ptr<logweave::Logger> log = nullptr) {
  auto c = ClientCore::Create(uri, std::move(opts), std::move(log));
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

TEST(ClientStart, SignsInAgainstStandaloneServer) {
  auto srv = StartFake();
  auto core = MustCore(URIFor(*srv));
  ASSERT_TRUE(core);
  EXPECT_FALSE(core->SessionToken().empty());
  EXPECT_EQ(core->ServerMode(), "standalone");
  EXPECT_EQ(core->ServerVersion(), "6.14.0");
  EXPECT_TRUE(core->IsLeader());
  EXPECT_EQ(core->GetLeaderAddress(), "");
  EXPECT_FALSE(core->HealthTasksRunning());
  auto dbs = core->ListDatabases();
  ASSERT_TRUE(dbs);
  EXPECT_EQ(srv->LastAuthorization(), "Bearer " + core->SessionToken());
  EXPECT_TRUE(core->PoolAddresses().empty());
}

TEST(ClientStart, WaitsThroughUnavailable) {
  auto srv = StartFake();
  srv->FailNext("Authenticate", 2, grpc::StatusCode::UNAVAILABLE, "server starting");
  auto cap = std::make_shared<CaptureWriter>();
  auto core = MustCore(URIFor(*srv), {}, CaptureLogger(cap));
  ASSERT_TRUE(core);
  EXPECT_EQ(srv->Calls("Authenticate"), 3);
  EXPECT_TRUE(WaitFor([&] {
    return cap->Count("Server not yet available, retrying in 20ms...") == 2;
  })) << cap->Text();
}

TEST(ClientStart, CredentialsNeverReachTheLog) {
  auto srv = StartFake();
  srv->AddUser("admin", "Sup3rSecretPw");
  srv->FailNext("Authenticate", 1, grpc::StatusCode::UNAVAILABLE, "server starting");
  auto cap = std::make_shared<CaptureWriter>();
  auto core = MustCore("quilladb://admin:Sup3rSecretPw@" + srv->Address() + "?retryBackoff=20ms",
                       {}, CaptureLogger(cap));
  ASSERT_TRUE(core);
  ASSERT_TRUE(WaitFor([&] { return cap->Count("Connected to standalone QuillaDB server") == 1; }));
  EXPECT_EQ(cap->Count("Sup3rSecretPw"), 0);
}

TEST(ClientStart, ServerThatComesUpLate) {
  auto relay = Relay::Start();
  ASSERT_TRUE(relay);
  // The server comes up once the client has been turned away twice.
  std::unique_ptr<FakeServer> srv;
  std::thread starter([&] {
    if (!WaitFor([&] { return relay->Refused() >= 2; }, 15s)) return;
    srv = StartFake();
    if (srv) relay->RelayTo(srv->Address());
  });
  auto c = ClientCore::Create(
      "quilladb://admin:pw@" + relay->Address() + "?retryBackoff=50ms&timeout=20s", {}, nullptr);
  starter.join();
  ASSERT_TRUE(srv) << "the client never reached the address before the server came up";
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(srv->Calls("Authenticate"), 1);
}

TEST(ClientStart, ServerThatNeverStartsTimesOut) {
  auto relay = Relay::Start();  // refuses every connection
  ASSERT_TRUE(relay);
  auto c = ClientCore::Create(
      "quilladb://admin:pw@" + relay->Address() + "?retryBackoff=50ms&timeout=1s", {}, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(
      c.error().Message().rfind("timed out after 1s waiting for server to become available: ", 0),
      0u)
      << c.error().Message();
  auto code = StatusCodeOf(c.error());
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, grpc::StatusCode::UNAVAILABLE);
}

TEST(ClientStart, WrongCredentialsFailAtOnce) {
  auto srv = StartFake();
  auto c = ClientCore::Create("quilladb://admin:wrong@" + srv->Address() + "?retryBackoff=20ms", {},
                              nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "authentication failed: rpc error: code = Unauthenticated desc = invalid credentials");
  EXPECT_TRUE(platform::errors::Is(c.error(), quilla::ErrInvalidCredentials));
  EXPECT_EQ(srv->Calls("Authenticate"), 1);
}

TEST(ClientStart, ExpiredConnectionTimeoutIsAnAuthenticationFailure) {
  auto srv = StartFake();
  auto c =
      ClientCore::Create("quilladb://admin:pw@" + srv->Address() + "?timeout=-1s", {}, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(
      c.error().Message().rfind("authentication failed: rpc error: code = DeadlineExceeded", 0), 0u)
      << c.error().Message();
}

TEST(ClientStart, URIAndTLSFailuresNameTheirStep) {
  auto c = ClientCore::Create("ftp://h:1", {}, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(
      c.error().Message(),
      "failed to parse address: invalid address scheme: ftp (supported: quilladb, quilladbs)");
  c = ClientCore::Create("quilladbs://h:1?tlsCA=/no/such.pem", {}, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(
      c.error().Message().rfind(
          "failed to create TLS configuration: failed to read CA certificate file /no/such.pem: ",
          0),
      0u);
}

TEST(ClientStart, StatusFailureLeavesStandaloneWithoutVersion) {
  auto srv = StartFake();
  srv->FailNext("GetServerStatus", 1, grpc::StatusCode::INTERNAL, "boom");
  auto core = MustCore(URIFor(*srv));
  ASSERT_TRUE(core);
  EXPECT_EQ(core->ServerMode(), "standalone");
  EXPECT_EQ(core->ServerVersion(), "");
}

TEST(TokenRefresh, PeriodIsNineTenthsOfTheTokenLife) {
  auto srv = StartFake();
  srv->SetTokenLife(100s);
  auto core = MustCore(URIFor(*srv));
  ASSERT_TRUE(core);
  EXPECT_GE(core->RefreshInterval(), 88s);
  EXPECT_LE(core->RefreshInterval(), 90s);
}

TEST(TokenRefresh, RefreshesInTheBackground) {
  auto srv = StartFake();
  srv->SetTokenLife(2s);
  auto core = MustCore(URIFor(*srv), {WithAutoRefresh(true)});
  ASSERT_TRUE(core);
  std::string first = core->SessionToken();
  ASSERT_TRUE(WaitFor([&] { return srv->Calls("RefreshToken") >= 1; }, 15s));
  ASSERT_TRUE(WaitFor([&] { return core->SessionToken() != first; }));
  // The refreshed token is the one later calls carry.
  ASSERT_TRUE(core->ListDatabases());
  EXPECT_EQ(srv->LastAuthorization(), "Bearer " + core->SessionToken());
}

TEST(TokenRefresh, EmptyRefreshedTokenIsAFailureFollowedBySignIn) {
  auto srv = StartFake();
  srv->SetTokenLife(1s);
  srv->SetRefreshAnswersEmptyToken(true);
  auto cap = std::make_shared<CaptureWriter>();
  auto core = MustCore(URIFor(*srv), {WithAutoRefresh(true)}, CaptureLogger(cap));
  ASSERT_TRUE(core);
  ASSERT_TRUE(WaitFor([&] { return srv->Calls("Authenticate") >= 2; }, 15s));
  EXPECT_FALSE(core->SessionToken().empty());
  EXPECT_TRUE(WaitFor([&] {
    return cap->Count("Token refresh failed, attempting re-authentication: empty session token") >=
           1;
  }));
  // The client stays usable: no lock is held twice.
  EXPECT_TRUE(core->ListDatabases());
}

TEST(Retry, SignsInAgainOnUnauthenticated) {
  auto srv = StartFake();
  auto core = MustCore(URIFor(*srv));
  ASSERT_TRUE(core);
  auto db = core->DB("d");
  ASSERT_TRUE(db);
  auto coll = (*db)->Collection("c");
  ASSERT_TRUE(coll);
  std::string before = core->SessionToken();
  srv->RevokeAllSessions();
  auto id = (*coll)->InsertJSON(nullptr, R"({"_id":"a","v":1})");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(srv->Calls("Authenticate"), 2);
  EXPECT_NE(core->SessionToken(), before);
  EXPECT_EQ(srv->Documents("d", "c").size(), 1u);
}

TEST(Retry, ReadsAreRepeatedAfterConnectivityFailures) {
  auto srv = StartFake();
  auto core = MustCore(URIFor(*srv));
  ASSERT_TRUE(core);
  auto coll = *(*core->DB("d"))->Collection("c");
  ASSERT_TRUE(coll->UpsertJSON(nullptr, R"({"_id":"a"})"));
  srv->FailNext("Get", 2, grpc::StatusCode::UNAVAILABLE, "node restarting");
  auto doc = coll->Get(nullptr, "a", nullptr);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(srv->Calls("Get"), 3);
}

TEST(Retry, AllAttemptsFailingNamesTheCount) {
  auto srv = StartFake();
  auto core = MustCore(URIFor(*srv, "&maxRetries=2"));
  ASSERT_TRUE(core);
  auto coll = *(*core->DB("d"))->Collection("c");
  srv->FailNext("Count", 5, grpc::StatusCode::DEADLINE_EXCEEDED, "slow");
  auto n = coll->Count(nullptr, quilla::CountMode::Exact);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(),
            "failed to count documents: operation failed after 3 attempts: rpc error: code = "
            "DeadlineExceeded desc = slow");
  EXPECT_EQ(srv->Calls("Count"), 3);
}

TEST(Retry, NegativeMaxRetriesStillTriesOnce) {
  auto srv = StartFake();
  auto core = MustCore(URIFor(*srv, "&maxRetries=-1"));
  ASSERT_TRUE(core);
  auto coll = *(*core->DB("d"))->Collection("c");
  srv->FailNext("Count", 1, grpc::StatusCode::UNAVAILABLE, "down");
  auto n = coll->Count(nullptr, quilla::CountMode::Exact);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Message().find("operation failed after 1 attempts"), std::string::npos);
  EXPECT_EQ(srv->Calls("Count"), 1);
}

TEST(Retry, WritesThatMayHaveArrivedAreNotRepeated) {
  struct Case {
    grpc::StatusCode code;
    int calls;
  } cases[] = {{grpc::StatusCode::UNAVAILABLE, 1},
               {grpc::StatusCode::DEADLINE_EXCEEDED, 1},
               {grpc::StatusCode::ABORTED, 1},
               {grpc::StatusCode::NOT_FOUND, 1},
               {grpc::StatusCode::INVALID_ARGUMENT, 1}};
  auto srv = StartFake();
  auto core = MustCore(URIFor(*srv));
  ASSERT_TRUE(core);
  auto coll = *(*core->DB("d"))->Collection("c");
  ASSERT_TRUE(coll->Exists(nullptr, "warm-up"));  // the connection is established
  for (const auto& c : cases) {
    SCOPED_TRACE(StatusCodeName(c.code));
    int before = srv->Calls("Delete");
    srv->FailNext("Delete", 1, c.code, "x");
    auto st = coll->Delete(nullptr, "a");
    ASSERT_FALSE(st);
    EXPECT_EQ(srv->Calls("Delete") - before, c.calls);
  }
}

TEST(Retry, WritesAreRepeatedWhenNothingWasSent) {
  auto srv = StartFake();
  auto relay = Relay::Start();
  ASSERT_TRUE(relay);
  relay->RelayTo(srv->Address());
  auto core =
      MustCore("quilladb://admin:pw@" + relay->Address() + "?maxRetries=40&retryBackoff=100ms");
  ASSERT_TRUE(core);
  auto coll = *(*core->DB("d"))->Collection("c");
  ASSERT_TRUE(coll->UpsertJSON(nullptr, R"({"_id":"a"})"));
  // The server goes away; a new one (same users and data are not needed)
  // comes up at the same address once the client has been turned away.
  relay->Refuse();
  srv.reset();
  std::unique_ptr<FakeServer> again;
  std::thread starter([&] {
    if (!WaitFor([&] { return relay->Refused() >= 1; }, 15s)) return;
    again = StartFake();
    if (again) relay->RelayTo(again->Address());
  });
  auto id = coll->UpsertJSON(nullptr, R"({"_id":"b"})");
  starter.join();
  ASSERT_TRUE(again) << "the write never reached the address while the server was away";
  ASSERT_TRUE(id) << id.error().Message();
  // Stored exactly once (the first call to arrive may be refused for its
  // session, which the server answers before running anything).
  EXPECT_EQ(again->Documents("d", "c").size(), 1u);
}

TEST(Retry, CancelledCallerContextEndsTheCall) {
  auto srv = StartFake();
  auto core = MustCore(URIFor(*srv));
  ASSERT_TRUE(core);
  auto coll = *(*core->DB("d"))->Collection("c");
  srv->SetDelay("Count", 2000ms);
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  // Cancelled while the server holds the call.
  std::thread t([&, c = cancel] {
    EXPECT_TRUE(WaitFor([&] { return srv->Calls("Count") == 1; }));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto n = coll->Count(ctx, quilla::CountMode::Exact);
  t.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(*StatusCodeOf(n.error()), grpc::StatusCode::CANCELLED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
}

// ---------------------------------------------------------------------------
// Cluster routing with three fake nodes sharing one state.

// Each node is known by the address of a relay in front of it, so that a
// node can go away and come back at the same address.
struct ThreeNodes {
  std::shared_ptr<testing::FakeCluster> cluster = std::make_shared<testing::FakeCluster>();
  std::unique_ptr<Relay> relay[3];
  std::unique_ptr<FakeServer> n[3];
  std::vector<std::pair<std::string, std::string>> members;

  ThreeNodes() {
    for (int i = 0; i < 3; ++i) {
      relay[i] = Relay::Start();
      StartNode(i);
      members.emplace_back(NodeID(i), Addr(i));
    }
    n[0]->AddUser("admin", "pw");
    Lead(0);
  }
  static std::string NodeID(int i) { return "node" + std::to_string(i + 1); }
  // The address the cluster knows node i by.
  std::string Addr(int i) const { return relay[i]->Address(); }
  void StartNode(int i) {
    FakeServer::Options o;
    o.cluster = cluster;
    o.nodeID = NodeID(i);
    n[i] = FakeServer::Start(o);
    relay[i]->RelayTo(n[i]->Address());
  }
  void StopNode(int i) {
    relay[i]->Refuse();
    n[i].reset();
  }
  void Lead(int i) { n[0]->SetClusterView(NodeID(i), members); }
};

TEST(Cluster, FirstNodeFollowerMovesToLeader) {
  ThreeNodes c;
  c.Lead(1);
  auto core = MustCore(URIFor(c.Addr(0)));
  ASSERT_TRUE(core);
  EXPECT_EQ(core->ServerMode(), "raft");
  EXPECT_EQ(core->MainTarget(), c.Addr(1));
  EXPECT_TRUE(core->IsLeader());
  EXPECT_EQ(core->GetLeaderAddress(), c.Addr(1));
  EXPECT_TRUE(core->HealthTasksRunning());
  // Level 1 fills the pool with the leader only.
  EXPECT_EQ(core->PoolAddresses(), std::vector<std::string>{c.Addr(1)});
  // Writes and reads go to the leader's pool connection with its own session.
  auto coll = *(*core->DB("d"))->Collection("c");
  ASSERT_TRUE(coll->InsertJSON(nullptr, R"({"_id":"x"})"));
  ASSERT_TRUE(coll->Get(nullptr, "x", nullptr));
  EXPECT_EQ(c.n[1]->Calls("Set"), 1);
  EXPECT_EQ(c.n[1]->Calls("Get"), 1);
  EXPECT_EQ(c.n[0]->Calls("Set"), 0);
}

TEST(Cluster, FailedSignInWithTheLeaderFailsNew) {
  ThreeNodes c;
  c.Lead(1);
  c.n[1]->FailNext("Authenticate", 1, grpc::StatusCode::UNAUTHENTICATED, "invalid credentials");
  auto r = ClientCore::Create(URIFor(c.Addr(0)), {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "authentication with leader failed: rpc error: code = Unauthenticated desc = invalid "
            "credentials");
}

TEST(Cluster, LeaderMoveIsFollowedAtTheNextHealthTick) {
  ThreeNodes c;
  auto cap = std::make_shared<CaptureWriter>();
  // The leader's address is the first candidate and is met again among the
  // nodes, so four candidates give three connections.
  auto core = MustCore(URIFor(c.Addr(0), "&maxConn=4&readConsistency=0"), {}, CaptureLogger(cap));
  ASSERT_TRUE(core);
  EXPECT_EQ(core->PoolAddresses().size(), 3u);
  c.Lead(2);
  core->RunClusterHealthTick();
  EXPECT_EQ(core->GetLeaderAddress(), c.Addr(2));
  EXPECT_TRUE(WaitFor(
      [&] { return cap->Count("Leader changed: " + c.Addr(0) + " -> " + c.Addr(2)) == 1; }));
  // Level 0 does not move the main connection; pool entries keep their old
  // leader flags until they are made again, so writes still go to node1,
  // which now refuses them as a follower.
  EXPECT_EQ(core->MainTarget(), c.Addr(0));
  auto coll = *(*core->DB("d"))->Collection("c");
  auto w = coll->InsertJSON(nullptr, R"({"_id":"y"})");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("not the leader"), std::string::npos);
  // Reads at level 0 take turns over the three nodes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(coll->Exists(nullptr, "y"));
  EXPECT_EQ(c.n[0]->Calls("Exists") + c.n[1]->Calls("Exists") + c.n[2]->Calls("Exists"), 3);
  EXPECT_EQ(c.n[0]->Calls("Exists"), 1);
  EXPECT_EQ(c.n[1]->Calls("Exists"), 1);
}

TEST(Cluster, LeaderLevelMovesMainConnectionOnLeaderChange) {
  ThreeNodes c;
  auto core = MustCore(URIFor(c.Addr(0)));
  ASSERT_TRUE(core);
  EXPECT_EQ(core->MainTarget(), c.Addr(0));
  c.Lead(1);
  core->RunClusterHealthTick();
  EXPECT_EQ(core->MainTarget(), c.Addr(1));
  EXPECT_TRUE(core->IsLeader());
}

TEST(Cluster, DeadFollowerLeavesThePoolAndComesBack) {
  ThreeNodes c;
  auto core = MustCore(URIFor(c.Addr(0), "&readConsistency=2"));
  ASSERT_TRUE(core);
  ASSERT_EQ(core->PoolAddresses().size(), 3u);
  std::string gone = c.Addr(2);
  c.StopNode(2);
  core->RunConnectionHealthTick();
  auto pool = core->PoolAddresses();
  EXPECT_EQ(std::count(pool.begin(), pool.end(), gone), 0);
  c.StartNode(2);
  ASSERT_TRUE(c.n[2]);
  ASSERT_TRUE(core->RefreshClusterTopology());
  pool = core->PoolAddresses();
  EXPECT_EQ(std::count(pool.begin(), pool.end(), gone), 1);
}

TEST(Cluster, FollowerPreferredReadsAvoidTheLeader) {
  ThreeNodes c;
  auto core = MustCore(URIFor(c.Addr(0), "&readConsistency=2"));
  ASSERT_TRUE(core);
  auto coll = *(*core->DB("d"))->Collection("c");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(coll->Exists(nullptr, "z"));
  EXPECT_EQ(c.n[0]->Calls("Exists"), 0);
  EXPECT_EQ(c.n[1]->Calls("Exists"), 2);
  EXPECT_EQ(c.n[2]->Calls("Exists"), 2);
}

TEST(Cluster, UnknownConsistencyLevelRefusesReads) {
  ThreeNodes c;
  auto core = MustCore(URIFor(c.Addr(0), "&readConsistency=7"));
  ASSERT_TRUE(core);
  auto coll = *(*core->DB("d"))->Collection("c");
  auto r = coll->Exists(nullptr, "z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no suitable connection found for consistency level 7");
  EXPECT_TRUE(coll->UpsertJSON(nullptr, R"({"_id":"z"})"));
}

// ---------------------------------------------------------------------------

TEST(ClientTLS, VerifiesAgainstTheGivenCA) {
  auto ca = platform::testing::MakeTestCert("test ca", {}, true);
  auto leaf =
      platform::testing::MakeTestCert("db.test", {"DNS:db.test", "IP:127.0.0.1"}, false, &ca);
  FakeServer::Options o;
  o.tls = true;
  o.certPEM = leaf.certPEM;
  o.keyPEM = leaf.keyPEM;
  auto srv = StartFake(o);
  ASSERT_TRUE(srv);
  platform::testing::TempDir dir("ca");
  std::string path = dir.Write("ca.pem", ca.certPEM);
  std::string base = "quilladbs://admin:pw@" + srv->Address() + "?retryBackoff=100ms";
  auto ok = ClientCore::Create(base + "&timeout=5s&tlsCA=" + path, {}, nullptr);
  EXPECT_TRUE(ok) << ok.error().Message();
  auto named = ClientCore::Create(base + "&timeout=5s&tlsCA=" + path + "&tlsServerName=db.test", {},
                                  nullptr);
  EXPECT_TRUE(named) << named.error().Message();
  // Without the CA the system roots do not know the server.
  auto refused = ClientCore::Create(base + "&timeout=1s", {}, nullptr);
  EXPECT_FALSE(refused);
  auto skipped =
      ClientCore::Create(base + "&timeout=5s", {WithTLSInsecureSkipVerify(true)}, nullptr);
  EXPECT_TRUE(skipped) << skipped.error().Message();
}

// ---------------------------------------------------------------------------

class RecordingTx final : public OpenTransaction {
 public:
  explicit RecordingTx(std::string id) : id_(std::move(id)) {}
  std::string TransactionID() const override { return id_; }
  Status Rollback() override {
    ++rollbacks;
    return platform::Ok();
  }
  int rollbacks = 0;

 private:
  std::string id_;
};

TEST(ClientClose, IsIdempotentAndRollsBackOpenTransactions) {
  auto srv = StartFake();
  auto core = MustCore(URIFor(*srv));
  ASSERT_TRUE(core);
  auto tx = std::make_shared<RecordingTx>("t1");
  core->RegisterTransaction(tx);
  core->RegisterTransaction(std::make_shared<RecordingTx>(""));  // ignored
  auto coll = *(*core->DB("d"))->Collection("c");
  EXPECT_TRUE(core->Close());
  EXPECT_TRUE(core->Close());
  EXPECT_EQ(tx->rollbacks, 1);
  auto r = coll->Get(nullptr, "a", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(*StatusCodeOf(r.error()), grpc::StatusCode::CANCELLED);
}

TEST(ClientUsers, UpdatePasswordKeepsTheRole) {
  auto srv = StartFake();
  srv->AddUser("svc1", "old", 3);
  auto core = MustCore(URIFor(*srv));
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->UpdateUserPassword("svc1", "new"));
  EXPECT_TRUE(ClientCore::Create("quilladb://svc1:new@" + srv->Address(), {}, nullptr));
  auto st = core->UpdateUserPassword("ghost", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no such user: ghost: document not found");
  EXPECT_TRUE(platform::errors::Is(st.error(), quilla::ErrDocumentNotFound));
  EXPECT_EQ(srv->Calls("UpdateUser"), 1);
  EXPECT_EQ(core->UpdateUserPassword("", "x").error().Message(), "username cannot be empty");
  EXPECT_EQ(core->UpdateUserPassword("a", "").error().Message(), "new password cannot be empty");
}

TEST(ClientDB, NamesAreCheckedLocally) {
  auto srv = StartFake();
  auto core = MustCore(URIFor(*srv));
  ASSERT_TRUE(core);
  EXPECT_EQ(core->DB("").error().Message(), "database name cannot be empty");
  auto db = core->DB("not-yet");
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->Name(), "not-yet");
}

}  // namespace
}  // namespace quillasrv::client
