// The server seen by the command handlers, for tests of the handlers
// without a listener: real databases in a temporary folder (metadata
// database, open-database cache), the session table, the transaction and
// scroller stores, and a standard command processor over them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "quilla/db/database.h"
#include "quillasrv/server/interceptors.h"
#include "quillasrv/server/processor.h"

namespace quillasrv::server::testing {

class CommandEnv final : public ServerEnv {
 public:
  explicit CommandEnv(std::chrono::nanoseconds txIdle = std::chrono::seconds(120),
                      std::function<TxSessionStore::Clock::time_point()> now = {})
      : tx_(txIdle, now), scrollers_(now) {
    cfg_.metadataPath = dir_.Path("meta");
    cfg_.databasePath = dir_.Path("dbs");
    if (auto st = cfg_.SanitizeAndValidate(); !st) ADD_FAILURE() << st.error().Message();
    auto meta =
        DefaultDatabaseOpener()(cfg_.metadataPath, "metadata", MetadataDatabaseOptions(log_, ""));
    if (meta) {
      meta_ = *meta;
    } else {
      ADD_FAILURE() << "opening the metadata database: " << meta.error().Message();
    }
    cache_ = std::make_unique<DbCache>(
        meta_, cfg_.databasePath, [this] { return cfg_; }, log_, DefaultDatabaseOpener());
    proc_ = std::make_unique<StandardCommandProcessor>(this, log_);
  }
  ~CommandEnv() override {
    tx_.RollbackAll();
    scrollers_.CloseAll();
    cache_->CloseAll();
    if (meta_) {
      if (auto st = meta_->Close(platform::Background()); !st) {
        ADD_FAILURE() << "closing the metadata database: " << st.error().Message();
      }
    }
  }

  ServerStats& Stats() override { return stats_; }
  SessionManager& Sessions() override { return sessions_; }
  std::shared_ptr<UserStore> Users() override { return nullptr; }
  DbCache* Databases() override { return cache_.get(); }
  ServerConfig GetConfig() const override { return cfg_; }
  std::string NodeID() const override { return "node-t"; }
  std::chrono::nanoseconds Uptime() const override { return {}; }
  nlohmann::json GetServerStats() const override { return nlohmann::json::object(); }
  CommandProcessor* Processor() override { return proc_.get(); }
  bool Started() const override { return true; }
  std::shared_ptr<logweave::Logger> Logger() const override { return log_; }
  TxSessionStore* Transactions() override { return &tx_; }
  ScrollerCache* Scrollers() override { return &scrollers_; }
  int64_t ResultSetDefaultLimit() const override { return defaultLimit; }

  // A command of type t run by a session of role (admin by default).
  Command Cmd(CommandType t, std::string db = "db", std::string coll = "c",
              std::string_view role = kRoleAdmin) const {
    Command c;
    c.Type = t;
    c.Database = std::move(db);
    c.Collection = std::move(coll);
    Session s;
    s.Token = "t";
    s.UserID = "u";
    s.Role = std::string(role);
    c.Context = WithSessionValues(platform::Background(), s);
    c.NodeID = NodeID();
    return c;
  }
  platform::Result<CommandResult> Run(Command c) { return proc_->Process(c); }

  // Whether the database has a folder on disk.
  bool DatabaseExists(std::string_view name) const {
    return std::filesystem::is_directory(std::filesystem::path(cfg_.databasePath) /
                                         quilla::db::databaseFolderName(name));
  }

  int64_t defaultLimit = 20000;

 private:
  platform::testing::TempDir dir_{"cmd"};  // first made, last removed
  ServerConfig cfg_;
  std::shared_ptr<logweave::Logger> log_ = logweave::NewDiscard();
  ServerStats stats_;
  SessionManager sessions_{log_};
  TxSessionStore tx_;
  ScrollerCache scrollers_;
  std::shared_ptr<quilla::Database> meta_;
  std::unique_ptr<DbCache> cache_;
  std::unique_ptr<StandardCommandProcessor> proc_;
};

}  // namespace quillasrv::server::testing
