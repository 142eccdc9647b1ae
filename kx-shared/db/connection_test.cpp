#include "kx-shared/db/connection.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "kx-shared/util/db_credential.h"
#include "platform/fileio.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_cert.h"
#include "quillasrv/client/call_errors.h"
#include "quillasrv/proto/quilladb_core.grpc.pb.h"

namespace kxshared::db {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

// A database server that only signs in: it answers each password with the
// status the test gives it (unknown passwords: unauthenticated) and records
// the passwords it was offered, in order. TLS on 127.0.0.1, port chosen by
// the system.
class AuthServer final : public quilla::v6::QuillaDBService::Service {
 public:
  explicit AuthServer(const std::string& dir) {
    auto cert = platform::testing::MakeTestCert("localhost", {"IP:127.0.0.1"});
    caFile_ = dir + "/auth-ca.pem";
    EXPECT_TRUE(platform::WriteFileAtomic(caFile_, cert.certPEM, 0600));
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({cert.keyPEM, cert.certPEM});
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~AuthServer() override { server_->Shutdown(std::chrono::system_clock::now()); }

  void Answer(const std::string& password, grpc::StatusCode code) {
    std::lock_guard lk(mu_);
    answers_[password] = code;
  }
  std::vector<std::string> Attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  ConnectionSettings Settings() const {
    ConnectionSettings s;
    s.uri = "quilladbs://127.0.0.1:" + std::to_string(port_);
    s.tlsCAFile = caFile_;
    s.fallbackPassword = "shared";
    s.connectionTimeout = std::chrono::milliseconds(300);
    return s;
  }

  grpc::Status Authenticate(grpc::ServerContext*, const quilla::v6::AuthRequest* req,
                            quilla::v6::AuthResponse* resp) override {
    std::lock_guard lk(mu_);
    attempts_.push_back(req->password());
    auto it = answers_.find(req->password());
    auto code = it == answers_.end() ? grpc::StatusCode::UNAUTHENTICATED : it->second;
    if (code != grpc::StatusCode::OK) return grpc::Status(code, "refused by the test");
    resp->set_session_token("token-" + req->password());
    resp->set_success(true);
    resp->set_expires_at(std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         3600);
    return grpc::Status::OK;
  }

 private:
  std::mutex mu_;
  std::map<std::string, grpc::StatusCode> answers_;
  std::vector<std::string> attempts_;
  std::string caFile_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

class OpenTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    credPath_ = dir_.Path("data/.kxrv-database.cred");
    oldPath_ = util::SetDBCredentialPathFunc([p = credPath_] { return p; });
    SetDefaultClient(nullptr);
  }
  void TearDown() override {
    if (auto c = DefaultClient()) (void)c->Close();  // best effort: the test is over
    SetDefaultClient(nullptr);
    util::SetDBCredentialPathFunc(oldPath_);
  }
  std::string credPath_;
  std::function<std::string()> oldPath_;
};

TEST_F(OpenTest, TriesTheCandidatesInOrderAndMovesOnOnlyWhenRefused) {
  using Code = grpc::StatusCode;
  struct Case {
    const char* name;
    const char* password;  // confirmed password in the file (nullptr: no file)
    const char* pending;   // pending password in the file (nullptr: none)
    std::map<std::string, Code> answers;
    std::vector<std::string> attempts;
    bool opened;
    bool own, fellBack, confirmed;
  } cases[] = {
      {"no file: the shared credential",
       nullptr,
       nullptr,
       {{"shared", Code::OK}},
       {"shared"},
       true,
       false,
       false,
       false},
      {"own refused, shared accepted",
       "own",
       nullptr,
       {{"shared", Code::OK}},
       {"own", "shared"},
       true,
       false,
       true,
       false},
      {"own denied, shared accepted",
       "own",
       nullptr,
       {{"own", Code::PERMISSION_DENIED}, {"shared", Code::OK}},
       {"own", "shared"},
       true,
       false,
       true,
       false},
      {"pending accepted", "own", "next", {{"next", Code::OK}}, {"next"}, true, true, false, true},
      {"pending refused, own accepted",
       "own",
       "next",
       {{"own", Code::OK}},
       {"next", "own"},
       true,
       true,
       false,
       false},
      {"pending denied, own accepted",
       "own",
       "next",
       {{"next", Code::PERMISSION_DENIED}, {"own", Code::OK}},
       {"next", "own"},
       true,
       true,
       false,
       false},
      {"every candidate refused",
       "own",
       "next",
       {},
       {"next", "own", "shared"},
       false,
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthServer server(dir_.path());
    for (const auto& [pw, code] : c.answers) server.Answer(pw, code);
    std::filesystem::remove(credPath_);
    if (c.password) {
      ASSERT_TRUE(util::ProvisionDBCredential("kxserver", c.password));
    }
    if (c.pending) {
      ASSERT_TRUE(util::RecordPendingDBPassword("kxserver", c.pending));
    }
    SetDefaultClient(nullptr);

    auto st = Open(server.Settings());
    EXPECT_EQ(server.Attempts(), c.attempts);
    CredentialOutcome o = OpenOutcome();
    EXPECT_EQ(o.OwnCredential, c.own);
    EXPECT_EQ(o.FellBack, c.fellBack);
    EXPECT_EQ(o.Confirmed, c.confirmed);
    if (!c.opened) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message().rfind("DB client create/open failed: ", 0), 0u)
          << st.error().Message();
      EXPECT_TRUE(isCredentialRejected(st.error()));
      EXPECT_EQ(DefaultClient(), nullptr);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_NE(DefaultClient(), nullptr);
    ASSERT_NE(SyncDB(), nullptr);
    EXPECT_EQ(SyncDB()->Name(), "KXSync");
    auto creds = util::DBCredentials("shared");
    if (c.confirmed) {
      // The pending password is now the confirmed one.
      EXPECT_THAT(creds, ElementsAre(util::DBCredential{"kxserver", c.pending, true, false},
                                     util::DBCredential{"kxserver", "shared", false, false}));
    } else if (c.pending) {
      EXPECT_TRUE(creds[0].Pending);  // a refused pending password stays recorded
    }
    (void)DefaultClient()->Close();  // best effort: the next case makes its own
  }
}

TEST_F(OpenTest, AnUnreachableServerEndsOpenAtTheFirstCandidate) {
  for (auto code : {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::DEADLINE_EXCEEDED}) {
    AuthServer server(dir_.path());
    server.Answer("next", code);
    std::filesystem::remove(credPath_);
    ASSERT_TRUE(util::RecordPendingDBPassword("kxserver", "next"));
    auto st = Open(server.Settings());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind("DB client create/open failed: ", 0), 0u);
    EXPECT_FALSE(isCredentialRejected(st.error()));
    auto attempts = server.Attempts();
    EXPECT_FALSE(attempts.empty());
    EXPECT_THAT(attempts, Each(std::string("next")));  // the client's own retries only
    EXPECT_FALSE(OpenOutcome().OwnCredential);
    EXPECT_EQ(DefaultClient(), nullptr);
  }
}

TEST(CredentialOutcome, MessagesInTheirOrder) {
  CredentialOutcome all{true, true, true, platform::errors::New("disk full")};
  auto m = all.Messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_TRUE(m[0].Warning && m[0].FellBack);
  EXPECT_EQ(m[0].Text.rfind("the database refused this node's own credential", 0), 0u);
  EXPECT_TRUE(m[1].Warning && !m[1].FellBack);
  EXPECT_EQ(m[1].Err.Message(), "disk full");
  EXPECT_FALSE(m[2].Warning || m[2].FellBack);
  EXPECT_EQ(m[2].Text, "confirmed this node's new database password");
  EXPECT_TRUE(CredentialOutcome{}.Messages().empty());
  CredentialOutcome own{true, false, false, {}};
  EXPECT_TRUE(own.Messages().empty());
}

TEST(IsCredentialRejected, TheFirstDecidingStatusOfTheChainCounts) {
  using quillasrv::client::StatusError;
  using Code = grpc::StatusCode;
  auto status = [](Code c) { return platform::Error(std::make_shared<StatusError>(c, "x")); };
  auto wrap = [](platform::Error e) { return platform::errors::Wrap(e, "authentication failed"); };
  struct Case {
    const char* name;
    platform::Error err;
    bool want;
  } cases[] = {
      {"unauthenticated", wrap(status(Code::UNAUTHENTICATED)), true},
      {"permission denied", wrap(status(Code::PERMISSION_DENIED)), true},
      {"unavailable", wrap(status(Code::UNAVAILABLE)), false},
      {"deadline exceeded", status(Code::DEADLINE_EXCEEDED), false},
      {"other code passed over",
       platform::errors::Join(status(Code::INTERNAL), status(Code::UNAUTHENTICATED)), true},
      {"unavailable first",
       platform::errors::Join(status(Code::UNAVAILABLE), status(Code::UNAUTHENTICATED)), false},
      {"no status", platform::errors::New("invalid credentials"), false},
      {"no error", platform::Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCredentialRejected(c.err), c.want) << c.name;
}

TEST(HighestDataLayoutStamp, ComparesVersionsByNumber) {
  using internal::Stats;
  std::map<std::string, Stats> dbs{
      {"a", Stats{{"metadata", {{"dataLayoutVersion", " 6.2.0 "}}}}},
      {"b", Stats{{"dataLayoutVersion", "6.14.0"}}},
      {"c", Stats{{"metadata", {{"dataLayoutVersion", ""}}}, {"dataLayoutVersion", "6.14.0"}}},
      {"none", Stats{{"collections", 3}}},
      {"bad", Stats{{"dataLayoutVersion", "six"}}},
  };
  auto statsOf = [&](const std::string& n) -> platform::Result<Stats> {
    if (n == "broken")
      return platform::Fail(platform::errors::New("statistics of database broken: x"));
    return dbs.at(n);
  };
  struct Case {
    std::vector<std::string> names;
    const char* want;  // nullptr: fails
    const char* error;
  } cases[] = {
      {{"a", "b"}, "6.14.0", nullptr},
      {{"b", "a"}, "6.14.0", nullptr},
      {{"a", "c"}, "6.14.0", nullptr},
      {{"a"}, "6.2.0", nullptr},
      {{}, "", nullptr},
      {{"a", "none"}, nullptr, "database none reports no data layout stamp"},
      {{"a", "bad"}, nullptr, "database bad reports data layout \"six\": parse version \"six\": "},
      {{"broken"}, nullptr, "statistics of database broken: x"},
  };
  for (const auto& c : cases) {
    auto got = internal::highestDataLayoutStamp(c.names, statsOf);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
    }
  }
  EXPECT_TRUE(HighestDataLayoutStamp(nullptr).error().Is(ErrNoDatabaseConnection));
}

}  // namespace
}  // namespace kxshared::db
