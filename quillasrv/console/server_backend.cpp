#include <openssl/rand.h>

#include "quillasrv/console/console.h"
#include "quillasrv/server/server.h"

namespace quillasrv::console {
namespace {

class ServerBackend final : public Backend {
 public:
  ServerBackend(server::Server& s, std::string key) : s_(s), key_(std::move(key)) {}

  platform::Result<server::CommandResult> Process(server::Command& c) override {
    server::CommandProcessor* p = s_.Processor();
    if (!p) return platform::Fail(platform::errors::New("command processor not available"));
    return p->Process(c);
  }
  platform::Result<std::pair<std::string, int64_t>> AuthenticateWeb(
      std::string_view user, std::string_view password) override {
    return s_.Sessions().AuthenticateWeb(user, password);
  }
  bool UserExistsWeb(std::string_view user) override { return s_.Sessions().UserExistsWeb(user); }
  platform::Result<std::pair<std::string, int64_t>> GenerateWebToken(
      std::string_view user, std::string_view tokenID) override {
    return s_.Sessions().GenerateWebToken(user, tokenID);
  }
  std::string WebTokenKey() override { return key_; }
  std::string NewUID() override { return s_.ServerUID(); }
  std::string NodeID() override { return s_.NodeID(); }
  server::ServerConfig Config() override { return s_.GetConfig(); }
  nlohmann::json ServerStats() override { return s_.GetServerStats(); }
  platform::Result<std::vector<server::DatabaseMeta>> ListDatabases() override {
    server::DbCache* c = s_.Databases();
    if (!c) return platform::Fail(platform::errors::New("database cache not available"));
    return c->List();
  }
  platform::Result<server::ServerUser> GetUser(std::string_view id) override {
    auto users = s_.Users();
    if (!users) return platform::Fail(platform::errors::New("metadata database is not open"));
    return users->Get(id);
  }
  platform::Result<std::shared_ptr<quilla::Database>> ExistingDatabase(
      std::string_view name) override {
    server::DbCache* c = s_.Databases();
    if (!c) return platform::Fail(platform::errors::New("database cache not available"));
    auto db = c->GetExisting(name);
    if (!db && db.error().Is(server::ErrNoSuchDatabase)) {
      return std::shared_ptr<quilla::Database>();
    }
    return db;
  }
  std::shared_ptr<logweave::Logger> Logger() override { return s_.Logger(); }

 private:
  server::Server& s_;
  std::string key_;
};

}  // namespace

platform::Result<std::unique_ptr<Backend>> NewServerBackend(server::Server& srv) {
  unsigned char secret[32];
  if (RAND_bytes(secret, sizeof(secret)) != 1) {
    return platform::Fail(platform::errors::New("cannot make the web token secret"));
  }
  std::string key(reinterpret_cast<char*>(secret), sizeof(secret));
  server::SetWebTokenSecret(key);
  return std::unique_ptr<Backend>(std::make_unique<ServerBackend>(srv, std::move(key)));
}

}  // namespace quillasrv::console
