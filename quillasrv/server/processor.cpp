#include "quillasrv/server/processor.h"

#include <cmath>

#include "quilla/errors.h"
#include "quilla/ids.h"
#include "quillasrv/server/bcrypt.h"
#include "quillasrv/server/command_support.h"
#include "quillasrv/server/errmap.h"
#include "quillasrv/server/interceptors.h"

namespace quillasrv::server {
namespace {

using Result = platform::Result<CommandResult>;

int64_t UnixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

platform::Error NoServer() { return EngineError("server reference not available"); }

CommandResult Ok() {
  CommandResult r;
  r.Success = true;
  return r;
}

}  // namespace

std::string ServerEnv::NewID() const { return quilla::UID(); }

StandardCommandProcessor::StandardCommandProcessor(ServerEnv* server,
                                                   std::shared_ptr<logweave::Logger> logger,
                                                   std::string logSvc)
    : server_(server),
      logger_(logger ? std::move(logger) : logweave::NewDiscard()),
      logSvc_(std::move(logSvc)) {
  for (int64_t n = 0; n < kCommandTypeCount; ++n) {
    auto t = static_cast<CommandType>(n);
    handlers_[static_cast<size_t>(n)] = [t](Command&) -> Result {
      return platform::Fail(
          EngineError(platform::Sprintf("command %s is not available on this server", String(t))));
    };
  }
  auto bind = [this](CommandType t, Result (StandardCommandProcessor::*fn)(Command&)) {
    handlers_[static_cast<size_t>(t)] = [this, fn](Command& c) { return (this->*fn)(c); };
  };
  bind(CommandType::Authenticate, &StandardCommandProcessor::Authenticate);
  bind(CommandType::ValidateSession, &StandardCommandProcessor::ValidateSession);
  bind(CommandType::Logout, &StandardCommandProcessor::Logout);
  bind(CommandType::RefreshToken, &StandardCommandProcessor::RefreshToken);
  bind(CommandType::CreateUser, &StandardCommandProcessor::CreateUser);
  bind(CommandType::UpdateUser, &StandardCommandProcessor::UpdateUser);
  bind(CommandType::DeleteUser, &StandardCommandProcessor::DeleteUser);
  bind(CommandType::ListUsers, &StandardCommandProcessor::ListUsers);
  bind(CommandType::GetServerStatus, &StandardCommandProcessor::GetServerStatus);
  bind(CommandType::GetServerConfig, &StandardCommandProcessor::GetServerConfig);
  bind(CommandType::ListDatabases, &StandardCommandProcessor::ListDatabases);
  handlers_[static_cast<size_t>(CommandType::ListCollections)] = [this](Command& c) {
    return ListCollections(c, false);
  };
  handlers_[static_cast<size_t>(CommandType::ListCollectionsEx)] = [this](Command& c) {
    return ListCollections(c, true);
  };
  InstallDocumentCommands(*this, server_, logger_);
  InstallIndexCommands(*this, server_, logger_);
  InstallDatabaseCommands(*this, server_, logger_);
  InstallTransactionCommands(*this, server_, logger_);
  InstallScrollerCommands(*this, server_, logger_);
}

void StandardCommandProcessor::SetHandler(CommandType t, Handler h) {
  auto n = static_cast<int64_t>(t);
  if (n >= 0 && n < kCommandTypeCount) handlers_[static_cast<size_t>(n)] = std::move(h);
}

Result StandardCommandProcessor::Process(Command& cmd) {
  if (server_) server_->Stats().IncDBOps();
  auto n = static_cast<int64_t>(cmd.Type);
  if (n < 0 || n >= kCommandTypeCount) {
    logger_->Dbg().Svc(logSvc_).Fn("Process").Str("cmd", "UnknownCommandType").Write();
    return platform::Fail(quilla::ErrUnknownCommand);
  }
  if (RequiresWritePrivileges(cmd.Type) || IsTransactional(cmd)) {
    const Session* s = cmd.Context ? SessionFromContext(cmd.Context) : nullptr;
    if (!s) {
      logger_->Err()
          .Svc(logSvc_)
          .Fn("Process")
          .Str("cmd", String(cmd.Type))
          .Comment("session not found on this node")
          .Write();
      return platform::Fail(WrapErrIn(quilla::ErrInvalidSessionToken, quilla::ErrNotAuthorized));
    }
    if (s->Role == kRoleReadOnly) {
      logger_->Inf()
          .Svc(logSvc_)
          .Fn("Process")
          .Str("cmd", String(cmd.Type))
          .Comment("write operation rejected due to insufficient permissions")
          .Write();
      return platform::Fail(WrapErrIn(platform::errors::New("insufficient write permissions"),
                                      quilla::ErrNotAuthorized));
    }
  }
  return handlers_[static_cast<size_t>(n)](cmd);
}

Result StandardCommandProcessor::Authenticate(Command& c) {
  if (!server_) return platform::Fail(NoServer());
  std::string user = OptionString(c, "username");
  if (user.empty()) return platform::Fail(EngineError("username not provided"));
  std::string password = OptionString(c, "password");
  if (password.empty()) return platform::Fail(EngineError("password not provided"));
  auto u = server_->Sessions().AuthenticateUser(user, password);
  if (!u) return platform::Fail(WrapErrIn(u.error(), quilla::ErrInvalidCredentials));
  auto s = server_->Sessions().CreateSession(*u);
  if (!s) return platform::Fail(WrapErrIn(s.error(), quilla::ErrUnexpected));
  CommandResult r = Ok();
  r.Meta["sessionToken"] = s->Token;
  r.Meta["expiresAt"] = UnixSeconds(s->ExpiresAt);
  r.Meta["isAdmin"] = s->IsAdmin();
  return r;
}

Result StandardCommandProcessor::ValidateSession(Command& c) {
  if (!server_) return platform::Fail(NoServer());
  std::string token = OptionString(c, "token");
  if (token.empty()) return platform::Fail(EngineError("token not provided"));
  auto s = server_->Sessions().ValidateSession(token);
  if (!s) return platform::Fail(EngineError("invalid or expired session"));
  CommandResult r = Ok();
  r.Meta["isAdmin"] = s->IsAdmin();
  return r;
}

Result StandardCommandProcessor::Logout(Command& c) {
  if (!server_) return platform::Fail(NoServer());
  std::string token = OptionString(c, "token");
  if (token.empty()) return platform::Fail(EngineError("token not provided"));
  server_->Sessions().RemoveSession(token);
  return Ok();
}

Result StandardCommandProcessor::RefreshToken(Command& c) {
  if (!server_) return platform::Fail(NoServer());
  std::string token = OptionString(c, "token");
  if (token.empty()) return platform::Fail(EngineError("token not provided"));
  auto s = server_->Sessions().RefreshSession(token);
  if (!s) return platform::Fail(WrapErrIn(s.error(), quilla::ErrUnexpected));
  CommandResult r = Ok();
  r.Meta["newSessionToken"] = s->Token;
  r.Meta["expiresAt"] = UnixSeconds(s->ExpiresAt);
  return r;
}

Result StandardCommandProcessor::CreateUser(Command& c) {
  auto users = server_ ? server_->Users() : nullptr;
  if (!users) return platform::Fail(NoServer());
  auto u = UserFromJSON(c.Payload);
  if (!u) return platform::Fail(WrapErrIn(u.error(), quilla::ErrBadRequest));
  if (u->ID.empty()) return platform::Fail(EngineError("username cannot be empty"));
  if (u->Password.empty()) return platform::Fail(EngineError("password cannot be empty"));
  if (!OptionBool(c, "passwordHashed")) {
    auto h = BcryptHash(u->Password);
    if (!h) return platform::Fail(WrapErrIn(h.error(), quilla::ErrBadRequest));
    u->Password = *h;
  }
  if (!RoleIsValid(u->Role)) {
    return platform::Fail(EngineError(platform::Sprintf("invalid user role: %s", u->Role)));
  }
  if (auto st = users->Insert(*u); !st) {
    logger_->Err()
        .Svc(logSvc_)
        .Fn("createUser")
        .User(u->ID)
        .Error(st.error())
        .Comment("cannot create user")
        .Write();
    return platform::Fail(st.error());
  }
  logger_->Inf()
      .Svc(logSvc_)
      .Fn("createUser")
      .Comment("User %s created successfully", u->ID)
      .Write();
  return Ok();
}

Result StandardCommandProcessor::UpdateUser(Command& c) {
  auto users = server_ ? server_->Users() : nullptr;
  if (!users) return platform::Fail(NoServer());
  auto u = UserFromJSON(c.Payload);
  if (!u) return platform::Fail(WrapErrIn(u.error(), quilla::ErrBadRequest));
  if (u->ID.empty()) return platform::Fail(EngineError("username cannot be empty"));
  if (!RoleIsValid(u->Role)) {
    return platform::Fail(EngineError(platform::Sprintf("invalid user role: %s", u->Role)));
  }
  auto stored = users->Get(u->ID);
  if (!stored) {
    logger_->Err()
        .Svc(logSvc_)
        .Fn("updateUser")
        .User(u->ID)
        .Error(stored.error())
        .Comment("cannot read user")
        .Write();
    return platform::Fail(stored.error());
  }
  auto merged = ApplyUserUpdate(*stored, *u, OptionBool(c, "passwordHashed"));
  if (!merged) return platform::Fail(merged.error());
  if (auto st = users->Update(*merged); !st) {
    logger_->Err()
        .Svc(logSvc_)
        .Fn("updateUser")
        .User(u->ID)
        .Error(st.error())
        .Comment("cannot update user")
        .Write();
    return platform::Fail(st.error());
  }
  // Sessions carry the role and stand for the password they were opened
  // with: a changed role or password ends them.
  if (merged->Role != stored->Role || merged->Password != stored->Password) {
    server_->Sessions().RemoveAllSessionsForUser(merged->ID);
  }
  logger_->Inf()
      .Svc(logSvc_)
      .Fn("updateUser")
      .Comment("User %s updated successfully", u->ID)
      .Write();
  return Ok();
}

Result StandardCommandProcessor::DeleteUser(Command& c) {
  auto users = server_ ? server_->Users() : nullptr;
  if (!users) return platform::Fail(NoServer());
  std::string name = OptionString(c, "username");
  if (name.empty()) return platform::Fail(EngineError("username not provided"));
  if (auto st = users->Delete(name); !st) {
    logger_->Err()
        .Svc(logSvc_)
        .Fn("deleteUser")
        .User(name)
        .Error(st.error())
        .Comment("cannot delete user")
        .Write();
    return platform::Fail(st.error());
  }
  // The user's sessions end with the user.
  server_->Sessions().RemoveAllSessionsForUser(name);
  logger_->Inf()
      .Svc(logSvc_)
      .Fn("deleteUser")
      .Comment("User %s deleted successfully", name)
      .Write();
  return Ok();
}

Result StandardCommandProcessor::ListUsers(Command& c) {
  auto users = server_ ? server_->Users() : nullptr;
  if (!users) return platform::Fail(NoServer());
  auto list = users->List(c.Context ? c.Context : platform::Background());
  if (!list) {
    logger_->Err()
        .Svc(logSvc_)
        .Fn("processListUsers")
        .Error(list.error())
        .Comment("cannot list users")
        .Write();
    return platform::Fail(WrapErrIn(list.error(), quilla::ErrUnexpected));
  }
  nlohmann::ordered_json arr = nullptr;
  for (ServerUser u : *list) {
    u.Password.clear();
    if (arr.is_null()) arr = nlohmann::ordered_json::array();
    arr.push_back(UserToJSON(u));
  }
  CommandResult r = Ok();
  r.Data = arr.dump();
  return r;
}

Result StandardCommandProcessor::GetServerStatus(Command&) {
  if (!server_) return platform::Fail(NoServer());
  ServerConfig cfg = server_->GetConfig();
  CommandResult r = Ok();
  bool cluster = cfg.raftSettings && cfg.raftSettings->raftEnabled;
  nlohmann::json nodes = nlohmann::json::array();
  if (cluster) {
    // This processor serves a single node: the cluster fields come from the
    // configuration alone.
    logger_->Err()
        .Svc("quilla-srv")
        .Fn("processGetServerStatus")
        .Comment("RAFT mode enabled but command processor is not a RaftCommandProcessor")
        .Write();
    if (cfg.raftSettings->raftServerConfig) {
      for (const auto& s : cfg.raftSettings->raftServerConfig->servers) {
        nodes.push_back({{"node_id", s.id},
                         {"address", s.grpcAddress.empty() ? s.address : s.grpcAddress},
                         {"is_leader", false},
                         {"is_voter", s.suffrage == 0},
                         {"last_contact", int64_t{0}}});
      }
    }
  }
  r.Meta["server_id"] = server_->NodeID();
  r.Meta["uptime_seconds"] =
      std::chrono::duration_cast<std::chrono::seconds>(server_->Uptime()).count();
  r.Meta["server_time"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  r.Meta["status"] = cluster ? "raft" : "standalone";
  r.Meta["is_leader"] = !cluster;
  r.Meta["leader_id"] = "";
  r.Meta["leader_address"] = "";
  r.Meta["version"] = "6.14.0";
  r.Meta["nodes"] = nodes;
  r.Meta["stats"] = server_->GetServerStats();
  return r;
}

Result StandardCommandProcessor::GetServerConfig(Command&) {
  if (!server_) return platform::Fail(NoServer());
  ServerConfig cfg = server_->GetConfig();
  if (cfg.databaseSettings) cfg.databaseSettings->encryptionPass.clear();
  if (cfg.raftSettings) cfg.raftSettings->raftClusterPSK.clear();
  CommandResult r = Ok();
  try {
    r.Data = ConfigToJSON(cfg).dump();
  } catch (const std::exception& e) {
    return platform::Fail(WrapErrIn(platform::errors::New(e.what()), quilla::ErrUnexpected));
  }
  return r;
}

Result StandardCommandProcessor::ListDatabases(Command&) {
  DbCache* cache = server_ ? server_->Databases() : nullptr;
  if (!cache) return platform::Fail(NoServer());
  auto list = cache->List();
  if (!list) {
    logger_->Err().Svc(logSvc_).Fn("processListDatabases").Error(list.error()).Write();
    return platform::Fail(WrapErrIn(list.error(), quilla::ErrUnexpected));
  }
  nlohmann::ordered_json arr = nullptr;
  for (const DatabaseMeta& m : *list) {
    if (arr.is_null()) arr = nlohmann::ordered_json::array();
    arr.push_back({{"_id", m.ID}, {"createdAt", m.CreatedAt}});
  }
  CommandResult r = Ok();
  r.Data = arr.dump();
  return r;
}

Result StandardCommandProcessor::ListCollections(Command& c, bool ex) {
  DbCache* cache = server_ ? server_->Databases() : nullptr;
  if (!cache) return platform::Fail(NoServer());
  CommandResult r = Ok();
  // Listing reads: a database that does not exist has no collections and
  // is not created by the look.
  auto db = cache->GetExisting(c.Database);
  if (!db) {
    if (platform::errors::Is(db.error(), ErrNoSuchDatabase)) {
      r.Data = "[]";
      return r;
    }
    logger_->Err()
        .Svc(logSvc_)
        .Fn(ex ? "processListCollectionsEx" : "processListCollections")
        .Str("db", c.Database)
        .Error(db.error())
        .Write();
    return platform::Fail(WrapErrIn(db.error(), quilla::ErrUnexpected));
  }
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  if (ex) {
    auto list = (*db)->ListCollectionsEx();
    if (!list) return platform::Fail(WrapErrIn(list.error(), quilla::ErrUnexpected));
    for (const auto& info : *list) {
      arr.push_back({{"name", info.Name}, {"document_count", info.DocumentCount}});
    }
  } else {
    auto list = (*db)->ListCollections();
    if (!list) return platform::Fail(WrapErrIn(list.error(), quilla::ErrUnexpected));
    for (const auto& name : *list) arr.push_back(name);
  }
  r.Data = arr.dump();
  return r;
}

}  // namespace quillasrv::server
