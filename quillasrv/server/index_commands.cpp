// The index commands: ensure, drop, test, list and the build status of the
// secondary indices of a collection. They work on the full collection,
// never inside a transaction, and move no operation counter.
#include "quilla/errors.h"
#include "quillasrv/server/command_support.h"
#include "quillasrv/server/errmap.h"

namespace quillasrv::server {

using platform::Fail;
using Result = platform::Result<CommandResult>;

namespace {

platform::Error NoIndexName() { return EngineError("index name not provided"); }

class IndexCommands {
 public:
  IndexCommands(ServerEnv* env, std::shared_ptr<logweave::Logger> log)
      : env_(env), log_(std::move(log)) {}

  // The collection; null when the database does not exist and create is
  // off.
  platform::Result<std::shared_ptr<quilla::CollectionEx>> Open(const Command& c, bool create,
                                                               std::string_view fn) {
    auto db = OpenDatabase(env_, c.Database, create);
    if (!db) {
      log_->Err().Svc("quilla-srv").Fn(fn).Str("db", c.Database).Error(db.error()).Write();
      return Fail(WrapErrIn(db.error(), quilla::ErrUnexpected));
    }
    if (!*db) return std::shared_ptr<quilla::CollectionEx>();
    auto coll = (*db)->Collection(c.Collection);
    if (!coll) return Fail(WrapErrIn(coll.error(), quilla::ErrUnexpected));
    return *coll;
  }

  Result Ensure(Command& c) {
    auto coll = Open(c, true, "processIndicesEnsure");
    if (!coll) return Fail(coll.error());
    std::vector<quilla::IndexDescription> defs;
    try {
      auto j = nlohmann::json::parse(c.Payload);
      if (!j.is_array() && !j.is_null()) throw std::runtime_error("indices are not a JSON list");
      if (j.is_array()) {
        for (const auto& d : j) {
          if (!d.is_object()) throw std::runtime_error("an index description is not an object");
          defs.push_back(d.get<quilla::IndexDescription>());
        }
      }
    } catch (const std::exception& e) {
      return Fail(WrapErrIn(platform::errors::New(e.what()), quilla::ErrBadRequest));
    }
    auto made = (*coll)->EnsureIndices(defs);
    if (!made) {
      nlohmann::json list = defs;
      log_->Err()
          .Svc("quilla-srv")
          .Fn("processIndicesEnsure")
          .Str("db", c.Database)
          .Str("collection", c.Collection)
          .Str("indices", list.dump())
          .Error(made.error())
          .Write();
      return Fail(WrapErrIn(made.error(), quilla::ErrDatabaseOperation));
    }
    CommandResult r = OkResult();
    r.Data = nlohmann::json(*made).dump();
    return r;
  }

  Result Drop(Command& c) {
    auto coll = Open(c, false, "processIndexDrop");
    if (!coll) return Fail(coll.error());
    std::string name = OptionString(c, "indexName");
    if (name.empty()) return Fail(NoIndexName());
    if (!*coll) return OkResult();  // no database, no index
    if (auto st = (*coll)->DropIndex(CommandCtx(c), name); !st) {
      log_->Err()
          .Svc("quilla-srv")
          .Fn("processIndexDrop")
          .Str("db", c.Database)
          .Str("collection", c.Collection)
          .Str("index", name)
          .Error(st.error())
          .Write();
      return Fail(WrapErrIn(st.error(), quilla::ErrDatabaseOperation));
    }
    return OkResult();
  }

  Result Has(Command& c) {
    std::string name = OptionString(c, "indexName");
    if (name.empty()) return Fail(NoIndexName());
    auto coll = Open(c, false, "processHasIndex");
    if (!coll) return Fail(coll.error());
    CommandResult r = OkResult();
    r.Meta["exists"] = *coll ? (*coll)->HasIndex(name) : false;
    return r;
  }

  Result List(Command& c) {
    auto coll = Open(c, false, "processListIndices");
    if (!coll) return Fail(coll.error());
    CommandResult r = OkResult();
    std::vector<quilla::IndexDescription> list;
    if (*coll) list = (*coll)->ListAllIndices();
    r.Data = list.empty() ? "[]" : nlohmann::json(list).dump();
    return r;
  }

  Result BuildStatus(Command& c) {
    auto coll = Open(c, false, "processIndexBuildStatus");
    if (!coll) return Fail(coll.error());
    std::vector<quilla::IndexStatus> list;
    if (*coll) {
      auto st = (*coll)->IndexStatuses();
      if (!st) {
        log_->Err()
            .Svc("quilla-srv")
            .Fn("processIndexBuildStatus")
            .Str("db", c.Database)
            .Str("collection", c.Collection)
            .Error(st.error())
            .Write();
        return Fail(WrapErrIn(st.error(), quilla::ErrDatabaseOperation));
      }
      list = std::move(*st);
    }
    CommandResult r = OkResult();
    r.Data = list.empty() ? "[]" : nlohmann::json(list).dump();
    r.Meta["nodeId"] = env_ ? env_->NodeID() : std::string();
    return r;
  }

 private:
  ServerEnv* env_;
  std::shared_ptr<logweave::Logger> log_;
};

}  // namespace

void InstallIndexCommands(StandardCommandProcessor& p, ServerEnv* env,
                          std::shared_ptr<logweave::Logger> log) {
  auto h = std::make_shared<IndexCommands>(env, log ? log : logweave::NewDiscard());
  auto bind = [&](CommandType t, Result (IndexCommands::*fn)(Command&)) {
    p.SetHandler(t, [h, fn](Command& c) { return ((*h).*fn)(c); });
  };
  bind(CommandType::IndicesEnsure, &IndexCommands::Ensure);
  bind(CommandType::IndexDrop, &IndexCommands::Drop);
  bind(CommandType::HasIndex, &IndexCommands::Has);
  bind(CommandType::ListIndices, &IndexCommands::List);
  bind(CommandType::IndexBuildStatus, &IndexCommands::BuildStatus);
}

}  // namespace quillasrv::server
