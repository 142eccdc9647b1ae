// The whole-database commands: create, drop, compact, index rebuild, the
// sweep of stale index entries and the database statistics. (The listings
// are handled by the processor itself.)
#include <cmath>

#include "quilla/errors.h"
#include "quillasrv/server/command_support.h"
#include "quillasrv/server/errmap.h"

namespace quillasrv::server {

using platform::Fail;
using Result = platform::Result<CommandResult>;

namespace {

platform::Error NoDatabaseName() { return EngineError("database name not provided"); }

// A positive number of milliseconds, truncated; zero otherwise.
quilla::Duration Millis(const Command& c, std::string_view key) {
  auto n = OptionNumber(c, key);
  if (!n || !(*n > 0) || std::isinf(*n)) return quilla::Duration::zero();
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(*n, 9.2e15)));
}

class DatabaseCommands {
 public:
  DatabaseCommands(ServerEnv* env, std::shared_ptr<logweave::Logger> log)
      : env_(env), log_(std::move(log)) {}

  platform::Result<std::shared_ptr<quilla::Database>> Open(const Command& c, bool create,
                                                           std::string_view fn) {
    auto db = OpenDatabase(env_, c.Database, create);
    if (db && !*db) db = Fail(ErrNoSuchDatabase);
    if (!db) {
      log_->Err().Svc("quilla-srv").Fn(fn).Str("db", c.Database).Error(db.error()).Write();
      return Fail(WrapErrIn(db.error(), quilla::ErrUnexpected));
    }
    return db;
  }

  Result GetOrCreate(Command& c) {
    if (c.Database.empty()) return Fail(NoDatabaseName());
    auto db = OpenDatabase(env_, c.Database, true);
    if (!db) {
      log_->Err()
          .Svc("quilla-srv")
          .Fn("processGetOrCreateDatabase")
          .Str("dbName", c.Database)
          .Error(db.error())
          .Write();
      return Fail(WrapErrIn(db.error(), quilla::ErrUnexpected));
    }
    return OkResult();
  }

  Result Drop(Command& c) {
    if (c.Database.empty()) return Fail(NoDatabaseName());
    DbCache* cache = env_ ? env_->Databases() : nullptr;
    if (!cache) return Fail(NoServerError());
    if (auto st = cache->Drop(c.Database, OptionBool(c, "removeFiles")); !st) {
      log_->Err()
          .Svc("quilla-srv")
          .Fn("processDropDatabase")
          .Str("dbName", c.Database)
          .Error(st.error())
          .Write();
      return Fail(WrapErrIn(st.error(), quilla::ErrUnexpected));
    }
    return OkResult();
  }

  Result Compact(Command& c) {
    auto db = Open(c, true, "processCompactDatabase");
    if (!db) return Fail(db.error());
    if (auto st = (*db)->Compact(); !st) {
      return Fail(WrapErrIn(st.error(), quilla::ErrDatabaseOperation));
    }
    return OkResult();
  }

  Result Rebuild(Command& c) {
    auto db = Open(c, true, "processRebuildIndices");
    if (!db) return Fail(db.error());
    quilla::Duration pacing = Millis(c, "pacing");
    platform::Status st;
    if (!c.Collection.empty()) {
      auto coll = (*db)->Collection(c.Collection);
      if (!coll) return Fail(WrapErrIn(coll.error(), quilla::ErrUnexpected));
      st = (*coll)->RebuildIndices(CommandCtx(c), pacing);
    } else {
      st = (*db)->RebuildAllIndices(CommandCtx(c), pacing);
    }
    if (!st) return Fail(WrapErrIn(st.error(), quilla::ErrDatabaseOperation));
    return OkResult();
  }

  Result Sweep(Command& c) {
    auto db = Open(c, true, "processSweepStaleIndexEntries");
    if (!db) return Fail(db.error());
    quilla::SweepOptions o;
    if (auto n = OptionNumber(c, "batchSize"); n && *n >= 1) {
      o.BatchSize = static_cast<int>(std::min(*n, 2147483647.0));
    }
    o.SleepBetweenBatches = Millis(c, "sleepBetweenBatchMs");
    o.Resume = OptionBool(c, "resume");
    o.DisableThrottle = OptionBool(c, "disableThrottle");
    o.OnProgress = c.Callback;
    auto stats = (*db)->SweepStaleIndexEntries(CommandCtx(c), o);
    if (!stats) return Fail(WrapErrIn(stats.error(), quilla::ErrDatabaseOperation));
    CommandResult r = OkResult();
    r.Meta["examined"] = stats->Examined;
    r.Meta["deleted"] = stats->Deleted;
    r.Meta["done"] = stats->Done;
    return r;
  }

  Result Stats(Command& c) {
    // Statistics only read: a database that does not exist is not made.
    auto db = Open(c, false, "processGetDatabaseStats");
    if (!db) return Fail(db.error());
    auto m = (*db)->Stats();
    if (!m) return Fail(WrapErrIn(m.error(), quilla::ErrDatabaseOperation));
    CommandResult r = OkResult();
    try {
      nlohmann::json j = nlohmann::json::object();
      for (const auto& [k, v] : *m) j[k] = v;
      r.Data = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return Fail(WrapErrIn(platform::errors::New(e.what()), quilla::ErrUnexpected));
    }
    return r;
  }

 private:
  ServerEnv* env_;
  std::shared_ptr<logweave::Logger> log_;
};

}  // namespace

void InstallDatabaseCommands(StandardCommandProcessor& p, ServerEnv* env,
                             std::shared_ptr<logweave::Logger> log) {
  auto h = std::make_shared<DatabaseCommands>(env, log ? log : logweave::NewDiscard());
  auto bind = [&](CommandType t, Result (DatabaseCommands::*fn)(Command&)) {
    p.SetHandler(t, [h, fn](Command& c) { return ((*h).*fn)(c); });
  };
  bind(CommandType::GetOrCreateDatabase, &DatabaseCommands::GetOrCreate);
  bind(CommandType::DropDatabase, &DatabaseCommands::Drop);
  bind(CommandType::CompactDatabase, &DatabaseCommands::Compact);
  bind(CommandType::RebuildIndices, &DatabaseCommands::Rebuild);
  bind(CommandType::SweepStaleIndexEntries, &DatabaseCommands::Sweep);
  bind(CommandType::GetDatabaseStats, &DatabaseCommands::Stats);
}

}  // namespace quillasrv::server
