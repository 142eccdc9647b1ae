#include "quillasrv/server/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "quillasrv/proto/quilladb_admin.grpc.pb.h"
#include "quillasrv/proto/quilladb_core.grpc.pb.h"
#include "quillasrv/server/bcrypt.h"
#include "quillasrv/server/errmap.h"
#include "quillasrv/server/users.h"

namespace quillasrv::server {
namespace {

namespace fs = std::filesystem;
namespace v6 = quilla::v6;
using namespace std::chrono_literals;

class ServerTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    cfg_.metadataPath = dir_.Path("meta");
    cfg_.databasePath = dir_.Path("dbs");
    cfg_.listenAddress = "127.0.0.1:0";
  }
  void TearDown() override {
    if (srv_) {
      auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5s);
      EXPECT_TRUE(srv_->Stop(ctx));
      cancel();
      srv_.reset();
    }
  }

  void InitUsersWith(std::vector<ServerUser> users) {
    for (auto& u : users) u.Password = *BcryptHash(u.Password, 4);
    InitUsersObject o{cfg_.metadataPath, users};
    ASSERT_TRUE(o.SanitizeAndValidate());
    auto st = InitUsers(o, false);
    ASSERT_TRUE(st) << st.error().Message();
  }

  void StartServer() {
    auto s = Server::New(cfg_);
    ASSERT_TRUE(s) << s.error().Message();
    srv_ = std::move(*s);
    auto st = srv_->Start();
    ASSERT_TRUE(st) << st.error().Message();
    channel_ = grpc::CreateChannel(srv_->ListenAddress(), grpc::InsecureChannelCredentials());
    core_ = v6::QuillaDBService::NewStub(channel_);
  }

  std::unique_ptr<grpc::ClientContext> Ctx(const std::string& token = {}) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 20s);
    if (!token.empty()) c->AddMetadata("authorization", "Bearer " + token);
    return c;
  }

  std::string SignIn(const std::string& user, const std::string& pw) {
    v6::AuthRequest req;
    req.set_username(user);
    req.set_password(pw);
    v6::AuthResponse resp;
    auto c = Ctx();
    grpc::Status st = core_->Authenticate(c.get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.session_token();
  }

  ServerConfig cfg_;
  std::unique_ptr<Server> srv_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v6::QuillaDBService::Stub> core_;
};

TEST_F(ServerTest, StartOnFreshFolderFailsAndCreatesNothing) {
  auto s = Server::New(cfg_);
  ASSERT_TRUE(s);
  auto st = (*s)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "metadata database does not exist");
  EXPECT_FALSE(fs::exists(cfg_.metadataPath));
  EXPECT_FALSE(fs::exists(cfg_.databasePath));
  EXPECT_FALSE((*s)->Status());
  EXPECT_TRUE((*s)->Stop(platform::Background()));  // not started: nothing to do
}

TEST_F(ServerTest, SessionsOverTheWire) {
  InitUsersWith({{"root", "root-pw", "admin"}, {"reader", "r-pw", "ro"}});
  StartServer();
  EXPECT_TRUE(srv_->Status());
  EXPECT_TRUE(srv_->Start());  // second start: nothing happens

  // Wrong password and unknown user: the same status and text.
  for (auto [user, pw] : {std::pair{"root", "nope"}, std::pair{"ghost", "root-pw"}}) {
    v6::AuthRequest req;
    req.set_username(user);
    req.set_password(pw);
    v6::AuthResponse resp;
    auto c = Ctx();
    grpc::Status st = core_->Authenticate(c.get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), "invalid credentials: invalid username or password");
  }

  std::string token = SignIn("root", "root-pw");
  ASSERT_EQ(token.size(), 44u);
  {
    v6::ValidateSessionResponse resp;
    auto c = Ctx(token);
    ASSERT_TRUE(core_->ValidateSession(c.get(), {}, &resp).ok());
    EXPECT_TRUE(resp.valid());
    EXPECT_TRUE(resp.is_admin());
  }
  // Refresh: a new token; the old one is refused from then on.
  v6::RefreshTokenResponse refreshed;
  {
    auto c = Ctx(token);
    ASSERT_TRUE(core_->RefreshToken(c.get(), {}, &refreshed).ok());
  }
  EXPECT_NE(refreshed.new_session_token(), token);
  EXPECT_EQ(refreshed.new_session_token().size(), 44u);
  {
    v6::ListDatabasesResponse resp;
    auto c = Ctx(token);
    grpc::Status st = core_->ListDatabases(c.get(), {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), "invalid or expired session token");
  }
  {
    v6::ListDatabasesResponse resp;
    auto c = Ctx(refreshed.new_session_token());
    grpc::Status st = core_->ListDatabases(c.get(), {}, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(resp.success());
    EXPECT_EQ(resp.databases_size(), 0);
  }
  {
    v6::ListCollectionsResponse resp;
    v6::ListCollectionsRequest req;
    req.set_database("never-made");
    auto c = Ctx(refreshed.new_session_token());
    ASSERT_TRUE(core_->ListCollections(c.get(), req, &resp).ok());
    EXPECT_TRUE(resp.success());
    EXPECT_EQ(resp.collections_size(), 0);
    EXPECT_FALSE(fs::exists(cfg_.databasePath + "/6e657665722d6d616465"));  // reads create nothing
  }
  {
    v6::ServerStatusResponse resp;
    auto c = Ctx(refreshed.new_session_token());
    ASSERT_TRUE(core_->GetServerStatus(c.get(), {}, &resp).ok());
    EXPECT_EQ(resp.status(), "standalone");
    EXPECT_TRUE(resp.is_leader());
    EXPECT_EQ(resp.version(), "6.14.0");
    EXPECT_EQ(resp.server_id(), "local");
    auto stats = nlohmann::json::parse(resp.stats_json());
    EXPECT_EQ(stats["version"], "6.14.0");
    EXPECT_GE(stats["TotalDBOperations"].get<uint64_t>(), 3u);
  }
  // A call this server does not offer still passes the chain first.
  {
    v6::BeginBatchResponse resp;
    auto c = Ctx();
    grpc::Status st = core_->BeginBatch(c.get(), {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    auto c2 = Ctx(refreshed.new_session_token());
    st = core_->BeginBatch(c2.get(), {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "method BeginBatch not implemented");
  }
  {
    v6::LogoutResponse resp;
    auto c = Ctx(refreshed.new_session_token());
    ASSERT_TRUE(core_->Logout(c.get(), {}, &resp).ok());
    EXPECT_TRUE(resp.success());
  }
  {
    v6::PingResponse resp;
    auto c = Ctx();
    ASSERT_TRUE(core_->Ping(c.get(), {}, &resp).ok());
    EXPECT_EQ(resp.status(), 0);
    EXPECT_EQ(resp.server_version(), "6.14.0");
    EXPECT_EQ(resp.min_client_version(), "6.0.0");
    EXPECT_EQ(resp.message(), "Server is operational");
  }

  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5s);
  EXPECT_TRUE(srv_->Stop(ctx));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(srv_->Status());
  EXPECT_FALSE(fs::exists(fs::path(cfg_.metadataPath) / "6d65746164617461" / "quilla.lock"));
}

TEST_F(ServerTest, UserCommandsAndSessionsOfDeletedUsers) {
  InitUsersWith({{"root", "root-pw", "admin"}});
  StartServer();
  auto sessionCtx = [&](const Session& s) { return WithSessionValues(platform::Background(), s); };
  Session admin{"t", "root", "admin"};
  auto run = [&](CommandType t, std::string payload, OptionMap opts = {}) {
    Command c;
    c.Type = t;
    c.Payload = std::move(payload);
    c.Options = std::move(opts);
    c.Context = sessionCtx(admin);
    return srv_->Processor()->Process(c);
  };
  auto created = run(CommandType::CreateUser, R"({"_id":"Bob","password":"pw-b","role":"rw"})");
  ASSERT_TRUE(created) << created.error().Message();
  auto dup = run(CommandType::CreateUser, R"({"_id":"Bob","password":"x","role":"rw"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(ToGrpcError(dup.error()).error_code(), grpc::StatusCode::ALREADY_EXISTS);
  auto noPw = run(CommandType::CreateUser, R"({"_id":"c","password":"","role":"nonsense"})");
  EXPECT_EQ(noPw.error().Message(), "password cannot be empty");
  auto longPw = run(CommandType::CreateUser,
                    R"({"_id":"c","password":")" + std::string(73, 'x') + R"(","role":"rw"})");
  ASSERT_FALSE(longPw);
  EXPECT_EQ(ToGrpcError(longPw.error()).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  auto badRole = run(CommandType::UpdateUser, R"({"_id":"Bob","password":"","role":""})");
  EXPECT_EQ(badRole.error().Message(), "invalid user role: ");

  auto listed = run(CommandType::ListUsers, "");
  ASSERT_TRUE(listed);
  auto users = nlohmann::json::parse(listed->Data);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["_id"], "Bob");  // names keep their capitals
  for (const auto& u : users) EXPECT_EQ(u["password"], "");

  // A read-only session may not write.
  Command ro;
  ro.Type = CommandType::DeleteUser;
  ro.Options = OptionMap{{"username", "Bob"}};
  ro.Context = sessionCtx(Session{"t2", "reader", "ro"});
  auto refused = srv_->Processor()->Process(ro);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "you are not authorized to perform this operation: insufficient write permissions");
  Command none = ro;
  none.Context = nullptr;
  EXPECT_EQ(ToGrpcError(srv_->Processor()->Process(none).error()).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);

  // Bob signs in; deleting Bob ends his session.
  std::string bob = SignIn("Bob", "pw-b");
  ASSERT_FALSE(bob.empty());
  ASSERT_TRUE(srv_->ValidateToken(bob));
  ASSERT_TRUE(run(CommandType::DeleteUser, "", OptionMap{{"username", "Bob"}}));
  EXPECT_FALSE(srv_->ValidateToken(bob));
  EXPECT_TRUE(run(CommandType::DeleteUser, "", OptionMap{{"username", "Bob"}}));  // absent: fine

  auto cfgJson = run(CommandType::GetServerConfig, "");
  ASSERT_TRUE(cfgJson);
  EXPECT_EQ(nlohmann::json::parse(cfgJson->Data)["listenAddress"], "127.0.0.1:0");
  Command unknown;
  unknown.Type = static_cast<CommandType>(62);
  EXPECT_EQ(srv_->Processor()->Process(unknown).error().Message(), "unknown command");
}

}  // namespace
}  // namespace quillasrv::server
