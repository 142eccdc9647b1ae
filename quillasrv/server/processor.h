// The standard command processor: counts each command, checks the caller's
// session where the command writes or runs inside a transaction, and hands
// the command to the handler of its type, run against this node's
// databases.
//
// Thread-safety: Process runs concurrently on every call's task; the
// processor keeps no mutable state of its own.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "logweave/logger.h"
#include "quillasrv/server/commands.h"
#include "quillasrv/server/config.h"
#include "quillasrv/server/dbcache.h"
#include "quillasrv/server/scrollers.h"
#include "quillasrv/server/sessions.h"
#include "quillasrv/server/stats.h"
#include "quillasrv/server/transactions.h"
#include "quillasrv/server/users.h"

namespace quillasrv::server {

// What the handlers need of the server object.
class ServerEnv {
 public:
  virtual ~ServerEnv() = default;
  virtual ServerStats& Stats() = 0;
  virtual SessionManager& Sessions() = 0;
  // Null before the metadata database is open.
  virtual std::shared_ptr<UserStore> Users() = 0;
  virtual DbCache* Databases() = 0;
  virtual ServerConfig GetConfig() const = 0;
  virtual std::string NodeID() const = 0;
  virtual std::chrono::nanoseconds Uptime() const = 0;
  // The server statistics map (counters, figures, version, uptime, ...).
  virtual nlohmann::json GetServerStats() const = 0;
  virtual CommandProcessor* Processor() = 0;
  // True from the end of a successful start to the end of the stop.
  virtual bool Started() const = 0;
  virtual std::shared_ptr<logweave::Logger> Logger() const = 0;

  // The open transactions that span calls; null when the server keeps none.
  virtual TxSessionStore* Transactions() { return nullptr; }
  // Which connection began which transaction; null when not tracked.
  virtual ConnTracker* Connections() { return nullptr; }
  // The open scrollers; null when the server keeps none.
  virtual ScrollerCache* Scrollers() { return nullptr; }
  // A new id for a transaction or a scroller.
  virtual std::string NewID() const;
  // The limit of a multi-read without one ("resultSetDefaultLimit").
  virtual int64_t ResultSetDefaultLimit() const { return 20000; }
  // The most documents one SetMany stream may carry ("writeOpHardLimit").
  virtual int64_t WriteHardLimit() const { return 10000; }
  // The most ids one DeleteManyStream may carry ("deleteOpHardLimit").
  virtual int64_t DeleteHardLimit() const { return 50000; }
};

class StandardCommandProcessor final : public CommandProcessor {
 public:
  using Handler = std::function<platform::Result<CommandResult>(Command&)>;

  StandardCommandProcessor(ServerEnv* server, std::shared_ptr<logweave::Logger> logger,
                           std::string logSvc = "quilla-srv.cmd");

  platform::Result<CommandResult> Process(Command& cmd) override;

  // Replaces the handler of one command type.
  void SetHandler(CommandType t, Handler h);

 private:
  platform::Result<CommandResult> Authenticate(Command& c);
  platform::Result<CommandResult> ValidateSession(Command& c);
  platform::Result<CommandResult> Logout(Command& c);
  platform::Result<CommandResult> RefreshToken(Command& c);
  platform::Result<CommandResult> CreateUser(Command& c);
  platform::Result<CommandResult> UpdateUser(Command& c);
  platform::Result<CommandResult> DeleteUser(Command& c);
  platform::Result<CommandResult> ListUsers(Command& c);
  platform::Result<CommandResult> GetServerStatus(Command& c);
  platform::Result<CommandResult> GetServerConfig(Command& c);
  platform::Result<CommandResult> ListDatabases(Command& c);
  platform::Result<CommandResult> ListCollections(Command& c, bool ex);

  ServerEnv* server_;
  std::shared_ptr<logweave::Logger> logger_;
  std::string logSvc_;
  std::array<Handler, kCommandTypeCount> handlers_;
};

}  // namespace quillasrv::server
