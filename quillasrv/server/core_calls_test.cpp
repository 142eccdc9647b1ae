// The core service's document, stream, query, index, transaction and
// scroller calls over gRPC with TLS, as a client of the wire sees them.
#include <gtest/gtest.h>

#include <thread>

#include "quillasrv/proto/quilladb_core.grpc.pb.h"
#include "quillasrv/server/testing/live_server.h"

namespace quillasrv::server {
namespace {

namespace v6 = quilla::v6;
using namespace std::chrono_literals;

class CoreCalls : public ::testing::Test {
 protected:
  void Start(const std::function<void(ServerConfig&)>& tune = {}) {
    std::string why;
    live_ = testing::LiveServer::Start(&why, tune);
    ASSERT_TRUE(live_) << why;
    token_ = SignIn("admin");
  }

  std::shared_ptr<grpc::Channel> NewChannel() {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = live_->CAPEM();
    grpc::ChannelArguments args;
    // A channel of its own: never shared with another stub's connection.
    args.SetInt("kx.test.channel", ++channels_);
    return grpc::CreateCustomChannel(live_->Address(), grpc::SslCredentials(o), args);
  }

  std::unique_ptr<v6::QuillaDBService::Stub> Stub() {
    return v6::QuillaDBService::NewStub(NewChannel());
  }

  std::unique_ptr<grpc::ClientContext> Ctx(const std::string& token = "") {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 20s);
    c->AddMetadata("authorization", "Bearer " + (token.empty() ? token_ : token));
    return c;
  }

  std::string SignIn(const std::string& user) {
    v6::AuthRequest req;
    req.set_username(user);
    req.set_password("pw");
    v6::AuthResponse resp;
    grpc::ClientContext c;
    auto st = stub_()->Authenticate(&c, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.session_token();
  }

  v6::QuillaDBService::Stub* stub_() {
    if (!main_) main_ = Stub();
    return main_.get();
  }

  grpc::Status Set(const std::string& doc, const std::string& tx = "",
                   v6::QuillaDBService::Stub* stub = nullptr) {
    v6::SetRequest req;
    req.set_database("db");
    req.set_collection("c");
    req.set_document(doc);
    req.set_transaction_id(tx);
    v6::SetResponse resp;
    auto c = Ctx();
    return (stub ? stub : stub_())->Set(c.get(), req, &resp);
  }

  bool Exists(const std::string& id) {
    v6::ExistsRequest req;
    req.set_database("db");
    req.set_collection("c");
    req.set_document_id(id);
    v6::ExistsResponse resp;
    auto c = Ctx();
    EXPECT_TRUE(stub_()->Exists(c.get(), req, &resp).ok());
    return resp.exists();
  }

  grpc::Status SetMany(const std::vector<std::pair<std::string, std::string>>& collDocs,
                       v6::SetManyResponse* resp) {
    auto c = Ctx();
    auto w = stub_()->SetMany(c.get(), resp);
    for (const auto& [coll, doc] : collDocs) {
      v6::SetManyRequest m;
      m.set_database("db");
      m.set_collection(coll);
      m.set_document(doc);
      if (!w->Write(m)) break;
    }
    w->WritesDone();
    return w->Finish();
  }

  std::string BeginTx(v6::QuillaDBService::Stub* stub) {
    v6::TransactionBeginRequest req;
    req.set_database("db");
    v6::TransactionBeginResponse resp;
    auto c = Ctx();
    auto st = stub->TransactionBegin(c.get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.transaction_id();
  }

  grpc::Status Commit(const std::string& id) {
    v6::TransactionCommitRequest req;
    req.set_transaction_id(id);
    v6::TransactionCommitResponse resp;
    auto c = Ctx();
    return stub_()->TransactionCommit(c.get(), req, &resp);
  }

  std::unique_ptr<testing::LiveServer> live_;
  std::unique_ptr<v6::QuillaDBService::Stub> main_;
  std::string token_;
  int channels_ = 0;
};

TEST_F(CoreCalls, SetManyWithinTheLimitWritesAndAnswersTheIds) {
  Start([](ServerConfig& c) {
    c.databaseSettings.emplace();
    c.databaseSettings->writeOpHardLimit = 3;
  });
  v6::SetManyResponse resp;
  auto st =
      SetMany({{"c", R"({"_id":"a"})"}, {"c", R"({"_id":"b"})"}, {"c", R"({"_id":"c"})"}}, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(resp.success());
  EXPECT_EQ(resp.document_count(), 3);
  EXPECT_EQ(std::vector<std::string>(resp.document_ids().begin(), resp.document_ids().end()),
            (std::vector<std::string>{"a", "b", "c"}));

  v6::SetManyResponse none;
  ASSERT_TRUE(SetMany({}, &none).ok());
  EXPECT_TRUE(none.success());
  EXPECT_EQ(none.document_count(), 0);
}

TEST_F(CoreCalls, SetManyOverTheLimitIsRefusedAndWritesNothing) {
  Start([](ServerConfig& c) {
    c.databaseSettings.emplace();
    c.databaseSettings->writeOpHardLimit = 3;
  });
  v6::SetManyResponse resp;
  auto st = SetMany({{"c", R"({"_id":"a"})"},
                     {"c", R"({"_id":"b"})"},
                     {"c", R"({"_id":"c"})"},
                     {"c", R"({"_id":"d"})"}},
                    &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(st.error_message().find("limit of 3 documents"), std::string::npos)
      << st.error_message();
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_FALSE(Exists(id)) << id;
}

TEST_F(CoreCalls, SetManyNamingAnotherCollectionWritesNothing) {
  Start();
  v6::SetManyResponse resp;
  auto st = SetMany({{"c", R"({"_id":"a"})"}, {"other", R"({"_id":"b"})"}}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(),
            "database, collection, and transaction ID must be consistent across all documents in "
            "SetMany operation");
  EXPECT_FALSE(Exists("a"));
}

TEST_F(CoreCalls, DeleteManyStreamOverTheLimitDeletesNothing) {
  Start([](ServerConfig& c) {
    c.databaseSettings.emplace();
    c.databaseSettings->deleteOpHardLimit = 2;
  });
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(Set(std::string(R"({"_id":")") + id + "\"}").ok());
  }
  auto send = [&](std::vector<std::string> ids, v6::DeleteManyResponse* resp) {
    auto c = Ctx();
    auto w = stub_()->DeleteManyStream(c.get(), resp);
    for (const auto& id : ids) {
      v6::DeleteManyStreamRequest m;
      m.set_database("db");
      m.set_collection("c");
      m.set_document_id(id);
      if (!w->Write(m)) break;
    }
    w->WritesDone();
    return w->Finish();
  };
  v6::DeleteManyResponse resp;
  EXPECT_EQ(send({"a", "b", "c"}, &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(Exists(id)) << id;
  ASSERT_TRUE(send({"a", "b"}, &resp).ok());
  EXPECT_EQ(resp.deleted_count(), 2);
  EXPECT_FALSE(Exists("a"));
  EXPECT_TRUE(Exists("c"));
}

TEST_F(CoreCalls, GetManyStreamsOneMessagePerDocumentOrOneEmpty) {
  Start();
  auto read = [&](std::vector<std::string> values) {
    v6::GetManyRequest req;
    req.set_database("db");
    req.set_collection("c");
    req.set_condition(v6::GetManyRequest::GET_BY_ID);
    for (auto& v : values) req.add_values(v);
    auto c = Ctx();
    auto r = stub_()->GetMany(c.get(), req);
    std::vector<v6::GetManyResponse> out;
    v6::GetManyResponse m;
    while (r->Read(&m)) out.push_back(m);
    EXPECT_TRUE(r->Finish().ok());
    return out;
  };
  auto empty = read({"x"});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].success());
  EXPECT_EQ(empty[0].total_count(), 0);
  EXPECT_TRUE(empty[0].document().empty());
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(Set(std::string(R"({"_id":")") + id + "\"}").ok());
  }
  auto three = read({"a", "b", "c"});
  ASSERT_EQ(three.size(), 3u);
  std::vector<bool> more;
  for (const auto& m : three) {
    EXPECT_EQ(m.total_count(), 3);
    more.push_back(m.has_more());
  }
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
}

TEST_F(CoreCalls, FindSendsStatisticsWithEveryDocumentAndAloneWhenEmpty) {
  Start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        Set(R"({"_id":"d)" + std::to_string(i) + R"(","n":)" + std::to_string(i) + "}").ok());
  }
  auto find = [&](const std::string& query) {
    v6::FindRequest req;
    req.set_database("db");
    req.set_collection("c");
    req.set_query(query);
    auto c = Ctx();
    auto r = stub_()->Find(c.get(), req);
    std::vector<v6::FindResponse> out;
    v6::FindResponse m;
    while (r->Read(&m)) out.push_back(m);
    auto st = r->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out;
  };
  auto all = find("");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].has_more());
  EXPECT_TRUE(all[1].has_more());
  EXPECT_FALSE(all[2].has_more());
  for (const auto& m : all) {
    EXPECT_TRUE(m.query_stats().stats_extended());
    EXPECT_EQ(m.query_stats().documents_returned(), 3);
  }
  auto none = find(
      R"({"group":{"operator":"$and","conditions":[{"field":"n","operator":"$gt","value":9}]}})");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].success());
  EXPECT_FALSE(none[0].has_more());
  EXPECT_TRUE(none[0].has_query_stats());
  EXPECT_TRUE(none[0].document().empty());

  v6::FindRequest bad;
  bad.set_database("db");
  bad.set_collection("c");
  bad.set_query("{broken");
  auto c = Ctx();
  auto r = stub_()->Find(c.get(), bad);
  v6::FindResponse m;
  EXPECT_FALSE(r->Read(&m));
  EXPECT_FALSE(r->Finish().ok());
}

TEST_F(CoreCalls, EnsureIndicesRefusalsAndFieldOrders) {
  Start();
  auto ensure = [&](const v6::EnsureIndicesRequest& req, v6::EnsureIndicesResponse* resp) {
    auto c = Ctx();
    return stub_()->EnsureIndices(c.get(), req, resp);
  };
  v6::EnsureIndicesRequest req;
  req.set_database("db");
  req.set_collection("c");
  auto* ok = req.add_indices();
  ok->set_name("by_n");
  ok->set_field("n");
  auto* compound = req.add_indices();
  compound->set_name("by_ab");
  auto* fa = compound->add_fields();
  fa->set_field("a");
  auto* fb = compound->add_fields();
  fb->set_field("b");
  fb->set_order(v6::IndexField::DESC);

  v6::EnsureIndicesRequest typed = req;
  typed.mutable_indices(0)->set_type(static_cast<v6::IndexDescription::IndexType>(7));
  v6::EnsureIndicesResponse resp;
  auto st = ensure(typed, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(st.error_message().ends_with("unknown index type 7")) << st.error_message();

  v6::EnsureIndicesRequest fulltext = req;
  fulltext.mutable_indices(1)->set_type(v6::IndexDescription::FULLTEXT);
  st = ensure(fulltext, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(st.error_message().find("full text index by_ab covers exactly one field"),
            std::string::npos);

  v6::ListIndicesRequest lreq;
  lreq.set_database("db");
  lreq.set_collection("c");
  v6::ListIndicesResponse list;
  auto lc = Ctx();
  ASSERT_TRUE(stub_()->ListIndices(lc.get(), lreq, &list).ok());
  EXPECT_EQ(list.indices_size(), 0);  // the refusals created nothing

  st = ensure(req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(resp.outcomes_reported());
  EXPECT_TRUE(resp.created().at("by_n"));
  EXPECT_TRUE(resp.created().at("by_ab"));

  auto lc2 = Ctx();
  ASSERT_TRUE(stub_()->ListIndices(lc2.get(), lreq, &list).ok());
  bool seen = false;
  for (const auto& d : list.indices()) {
    if (d.name() != "by_ab") continue;
    seen = true;
    ASSERT_EQ(d.fields_size(), 2);
    EXPECT_EQ(d.fields(0).order(), v6::IndexField::ASC);
    EXPECT_EQ(d.fields(1).order(), v6::IndexField::DESC);
  }
  EXPECT_TRUE(seen);

  v6::IndexBuildStatusRequest sreq;
  sreq.set_database("db");
  sreq.set_collection("c");
  v6::IndexBuildStatusResponse sresp;
  auto sc = Ctx();
  ASSERT_TRUE(stub_()->IndexBuildStatus(sc.get(), sreq, &sresp).ok());
  EXPECT_EQ(sresp.node_id(), "local");
}

TEST_F(CoreCalls, ClosingTheConnectionRollsBackItsTransactionsOnly) {
  Start();
  auto doomed = Stub();
  std::string lost = BeginTx(doomed.get());
  ASSERT_FALSE(lost.empty());
  ASSERT_TRUE(Set(R"({"_id":"lost"})", lost, doomed.get()).ok());
  std::string kept = BeginTx(stub_());
  ASSERT_TRUE(Set(R"({"_id":"kept"})", kept).ok());
  EXPECT_EQ(live_->server().Transactions()->Size(), 2u);

  doomed.reset();  // the only user of that connection: it closes
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::this_thread::sleep_for(50ms);
    gone = live_->server().Transactions()->Size() == 1;
  }
  ASSERT_TRUE(gone) << "the transaction of the closed connection is still open";
  auto st = Commit(lost);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "transaction already closed");
  EXPECT_FALSE(Exists("lost"));
  ASSERT_TRUE(Commit(kept).ok());
  EXPECT_TRUE(Exists("kept"));
}

TEST_F(CoreCalls, IdleTransactionIsRolledBackByTheCleanUp) {
  Start([](ServerConfig& c) {
    c.transactionIdleTimeout = 1;
    c.transactionCleanupInterval = 1;
  });
  std::string id = BeginTx(stub_());
  ASSERT_TRUE(Set(R"({"_id":"idle"})", id).ok());
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::this_thread::sleep_for(50ms);
    gone = live_->server().Transactions()->Size() == 0;
  }
  ASSERT_TRUE(gone);
  EXPECT_EQ(Commit(id).error_message(), "transaction already closed");
  EXPECT_FALSE(Exists("idle"));
}

TEST_F(CoreCalls, ScrollerCallsAndTheirNotFoundAnswers) {
  Start();
  ASSERT_TRUE(Set(R"({"_id":"a"})").ok());
  v6::CreateScrollerRequest mk;
  mk.set_database("db");
  mk.set_collection("c");
  v6::CreateScrollerResponse made;
  auto c1 = Ctx();
  ASSERT_TRUE(stub_()->CreateScroller(c1.get(), mk, &made).ok());
  ASSERT_FALSE(made.scroller_id().empty());
  v6::ScrollerNextRequest next;
  next.set_scroller_id(made.scroller_id());
  v6::ScrollerNextResponse doc;
  auto c2 = Ctx();
  ASSERT_TRUE(stub_()->ScrollerNext(c2.get(), next, &doc).ok());
  EXPECT_EQ(nlohmann::json::parse(doc.document())["_id"], "a");
  auto c3 = Ctx();
  auto st = stub_()->ScrollerNext(c3.get(), next, &doc);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "document not found");
  v6::ScrollerNextNRequest nn;
  nn.set_scroller_id(made.scroller_id());
  nn.set_n(5);
  v6::ScrollerNextNResponse page;
  auto c4 = Ctx();
  ASSERT_TRUE(stub_()->ScrollerNextN(c4.get(), nn, &page).ok());
  EXPECT_TRUE(page.success());
  EXPECT_EQ(page.documents_size(), 0);

  v6::CloseScrollerRequest close;
  close.set_scroller_id("no-such-scroller");
  v6::CloseScrollerResponse closed;
  auto c5 = Ctx();
  ASSERT_TRUE(stub_()->CloseScroller(c5.get(), close, &closed).ok());
  EXPECT_TRUE(closed.success());
  next.set_scroller_id("no-such-scroller");
  auto c6 = Ctx();
  st = stub_()->ScrollerNext(c6.get(), next, &doc);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "scroller not found; it may have been evicted due to inactivity");
}

TEST_F(CoreCalls, ReadOnlyUsersReadButCannotWrite) {
  Start();
  ASSERT_TRUE(Set(R"({"_id":"a"})").ok());
  std::string ro = SignIn("reader");
  v6::SetRequest req;
  req.set_database("db");
  req.set_collection("c");
  req.set_document(R"({"_id":"b"})");
  v6::SetResponse resp;
  auto c = Ctx(ro);
  auto st = stub_()->Set(c.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  v6::GetRequest get;
  get.set_database("db");
  get.set_collection("c");
  get.set_document_id("a");
  v6::GetResponse got;
  auto c2 = Ctx(ro);
  ASSERT_TRUE(stub_()->Get(c2.get(), get, &got).ok());
  EXPECT_EQ(nlohmann::json::parse(got.document())["_id"], "a");
  get.set_document_id("b");
  auto c3 = Ctx(ro);
  EXPECT_EQ(stub_()->Get(c3.get(), get, &got).error_code(), grpc::StatusCode::NOT_FOUND);
}

}  // namespace
}  // namespace quillasrv::server
