// The document and collection commands: set, exists, get, multi-get,
// multi-set, delete, multi-delete, collection drop, find, count and bounded
// count. All but the drop and the find run inside a transaction that an
// earlier call began when the command names one.
#include <cmath>

#include "platform/numeric.h"
#include "quilla/result_cursor.h"
#include "quilla/query_builder_impl.h"
#include "quilla/write_options.h"
#include "quilla/errors.h"
#include "quillasrv/server/command_support.h"
#include "quillasrv/server/errmap.h"
#include "quillasrv/server/interceptors.h"

namespace quillasrv::server {

using platform::Fail;
using platform::errors::Is;
using Result = platform::Result<CommandResult>;

platform::Ctx CommandCtx(const Command& c) {
  return c.Context ? c.Context : platform::Background();
}

platform::Error NoServerError() { return EngineError("server reference not available"); }

CommandResult OkResult() {
  CommandResult r;
  r.Success = true;
  return r;
}

platform::Result<std::shared_ptr<quilla::Database>> OpenDatabase(ServerEnv* env,
                                                                 std::string_view name,
                                                                 bool create) {
  DbCache* cache = env ? env->Databases() : nullptr;
  if (!cache) return Fail(NoServerError());
  if (create) return cache->GetOrCreate(name);
  auto db = cache->GetExisting(name);
  if (!db && Is(db.error(), ErrNoSuchDatabase)) return std::shared_ptr<quilla::Database>();
  return db;
}

platform::Result<ResolvedCollection> ResolveCollection(ServerEnv* env, const Command& c,
                                                       bool create, logweave::Logger& log,
                                                       std::string_view fn) {
  auto fail = [&](platform::Error err) {
    log.Err().Svc("quilla-srv").Fn(fn).Str("db", c.Database).Error(err).Write();
    return Fail(std::move(err));
  };
  ResolvedCollection r;
  if (!c.TransactionID.empty()) {
    TxSessionStore* store = env ? env->Transactions() : nullptr;
    auto s = store ? store->Get(c.TransactionID) : nullptr;
    if (!s) return fail(quilla::ErrTransactionClosed);
    if (s->database != c.Database) {
      return fail(WrapErrIn(platform::errors::New("transaction belongs to another database"),
                            quilla::ErrBadRequest));
    }
    r.use = std::unique_lock(s->use);
    if (s->ended) return fail(quilla::ErrTransactionClosed);
    auto coll = s->tx->Collection(c.Collection);
    if (!coll) return fail(WrapErrIn(coll.error(), quilla::ErrUnexpected));
    r.coll = *coll;
    r.session = std::move(s);
    return r;
  }
  auto db = OpenDatabase(env, c.Database, create);
  if (!db) return fail(WrapErrIn(db.error(), quilla::ErrUnexpected));
  if (!*db) return r;
  auto coll = (*db)->Collection(c.Collection);
  if (!coll) return fail(WrapErrIn(coll.error(), quilla::ErrUnexpected));
  r.coll = *coll;
  return r;
}

platform::Result<quilla::ConditionGroupPtr> DecodeConditionGroup(std::string_view json) {
  size_t b = json.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos || json.substr(b).starts_with("null")) {
    if (b == std::string_view::npos || json.find_first_not_of(" \t\r\n", b + 4) == json.npos) {
      return quilla::ConditionGroupPtr();
    }
  }
  std::string query;
  query.reserve(json.size() + 12);
  query.append(R"({"group":)").append(json).append("}");
  quilla::QueryBuilderImpl qb;
  if (auto st = qb.ImportJSON(query); !st) return Fail(st.error());
  return qb.GetConditionTree();
}

quilla::CursorPtr EmptyCursor() { return quilla::NewCursor({}, {}, nullptr, nullptr); }

namespace {

int64_t OptionInt(const Command& c, std::string_view key) {
  auto n = OptionNumber(c, key);
  return n ? platform::ClampToInt64(*n) : 0;
}

// The byte string of an option, when it is one.
const std::vector<uint8_t>* OptionBytes(const Command& c, std::string_view key) {
  if (!c.Options) return nullptr;
  auto it = c.Options->find(key);
  if (it == c.Options->end() || !it->second.is_binary()) return nullptr;
  return &it->second.get_binary();
}

class DocumentCommands {
 public:
  DocumentCommands(ServerEnv* env, std::shared_ptr<logweave::Logger> log)
      : env_(env), log_(std::move(log)) {}

  Result DocSet(Command& c) {
    if (!env_) return Fail(NoServerError());
    env_->Stats().IncSetOps();
    auto r = ResolveCollection(env_, c, true, *log_, "processDocSet");
    if (!r) return Fail(r.error());
    auto opts = quilla::SetOpt();
    if (auto m = OptionNumber(c, "mode"))
      opts->WithMode(static_cast<quilla::SetMode>(platform::ClampToInt64(*m)));
    if (auto t = OptionNumber(c, "ttl"); t && *t > 0)
      opts->WithTTL(quilla::Duration(platform::ClampToInt64(*t)));
    if (auto* ext = OptionBytes(c, "extMeta"); ext && !ext->empty()) {
      opts->WithExtMetaJSON(
          std::string_view(reinterpret_cast<const char*>(ext->data()), ext->size()));
    }
    auto id = r->coll->SetJSON(CommandCtx(c), opts, c.Payload);
    if (!id) {
      if (Is(id.error(), quilla::ErrDocumentExists) || Is(id.error(), quilla::ErrDocumentMissing)) {
        return Fail(id.error());
      }
      return Fail(WrapErrIn(id.error(), quilla::ErrDatabaseOperation));
    }
    env_->Stats().IncSetDocs(1);
    CommandResult res = OkResult();
    res.DocID = std::move(*id);
    return res;
  }

  Result SetMany(Command& c) {
    if (!env_) return Fail(NoServerError());
    env_->Stats().IncSetOps();
    if (c.DocumentBatch.empty()) {
      CommandResult res = OkResult();
      res.Meta["docCount"] = 0;
      res.Meta["docIDs"] = nlohmann::json::array();
      return res;
    }
    auto r = ResolveCollection(env_, c, true, *log_, "processSetMany");
    if (!r) return Fail(r.error());
    auto opts = quilla::SetOpt();
    if (auto m = OptionNumber(c, "mode"))
      opts->WithMode(static_cast<quilla::SetMode>(platform::ClampToInt64(*m)));
    if (auto t = OptionNumber(c, "ttl"))
      opts->WithTTL(quilla::Duration(platform::ClampToInt64(*t)));
    if (auto* ext = OptionBytes(c, "extMeta")) {
      opts->WithExtMetaJSON(
          std::string_view(reinterpret_cast<const char*>(ext->data()), ext->size()));
    }
    auto ids = r->coll->SetManyJSON(CommandCtx(c), opts, c.DocumentBatch);
    if (!ids) return Fail(WrapErrIn(ids.error(), quilla::ErrDatabaseOperation));
    env_->Stats().IncSetDocs(ids->size());
    CommandResult res = OkResult();
    res.Meta["docCount"] = static_cast<int64_t>(ids->size());
    res.Meta["docIDs"] = *ids;
    return res;
  }

  Result DocExists(Command& c) {
    if (!env_) return Fail(NoServerError());
    env_->Stats().IncGetOps();
    auto r = ResolveCollection(env_, c, false, *log_, "processDocExists");
    if (!r) return Fail(r.error());
    CommandResult res = OkResult();
    if (!r->coll) return res;
    auto ex = r->coll->Exists(CommandCtx(c), c.DocumentID);
    if (!ex) {
      if (quilla::ErrorsEqual(ex.error(), quilla::ErrDocumentNotFound)) return res;
      return Fail(WrapErrIn(ex.error(), quilla::ErrDatabaseOperation));
    }
    env_->Stats().IncGetDocs(1);
    res.Exists = *ex;
    return res;
  }

  Result DocGet(Command& c) {
    if (!env_) return Fail(NoServerError());
    env_->Stats().IncGetOps();
    auto r = ResolveCollection(env_, c, false, *log_, "processDocGet");
    if (!r) return Fail(r.error());
    quilla::ConditionGroupPtr cond;
    if (!c.Payload.empty()) {
      auto g = DecodeConditionGroup(c.Payload);
      if (!g) return Fail(WrapErrIn(g.error(), quilla::ErrBadRequest));
      cond = *g;
    }
    if (!r->coll) return Fail(quilla::ErrDocumentNotFound);
    auto doc = r->coll->Get(CommandCtx(c), c.DocumentID, cond);
    if (!doc) {
      // Not-found keeps its identity so that the caller reports it as such.
      if (Is(doc.error(), quilla::ErrDocumentNotFound)) return Fail(quilla::ErrDocumentNotFound);
      return Fail(WrapErrIn(doc.error(), quilla::ErrDatabaseOperation));
    }
    env_->Stats().IncGetDocs(1);
    CommandResult res = OkResult();
    res.Doc = std::move(*doc);
    return res;
  }

  Result GetMany(Command& c) {
    if (!env_) return Fail(NoServerError());
    env_->Stats().IncGetOps();
    auto r = ResolveCollection(env_, c, false, *log_, "processGetMany");
    if (!r) return Fail(r.error());
    auto by = static_cast<quilla::GetByCond>(OptionInt(c, "condition"));
    int64_t skip = OptionInt(c, "skip");
    int64_t limit = OptionInt(c, "limit");
    if (limit <= 0) limit = env_->ResultSetDefaultLimit();
    std::vector<std::string> values;
    const nlohmann::json* list = nullptr;
    if (c.Options) {
      if (auto it = c.Options->find("values"); it != c.Options->end() && it->second.is_array()) {
        list = &it->second;
      }
    }
    if (!list) {
      return Fail(WrapErrIn(platform::errors::New("values not provided"), quilla::ErrBadRequest));
    }
    for (const auto& v : *list) {
      if (!v.is_string()) {
        return Fail(
            WrapErrIn(platform::errors::New("values must be strings"), quilla::ErrBadRequest));
      }
      values.push_back(v.get<std::string>());
    }
    CommandResult res = OkResult();
    if (!r->coll) {
      res.Cur = EmptyCursor();
      return res;
    }
    auto ctx = CommandCtx(c);
    auto cur = (skip > 0 || limit > 0) ? r->coll->GetManyEx(ctx, by, skip, limit, values)
                                       : r->coll->GetMany(ctx, by, values);
    if (!cur) return Fail(WrapErrIn(cur.error(), quilla::ErrDatabaseOperation));
    auto n = (*cur)->Count();
    env_->Stats().IncGetDocs(n ? static_cast<uint64_t>(std::max<int64_t>(*n, 0)) : values.size());
    (void)(*cur)->Rewind();  // positions an in-memory cursor: cannot fail
    res.Cur = std::move(*cur);
    return res;
  }

  Result DocDelete(Command& c) {
    if (!env_) return Fail(NoServerError());
    env_->Stats().IncDeleteOps();
    auto r = ResolveCollection(env_, c, false, *log_, "processDocDelete");
    if (!r) return Fail(r.error());
    if (r->coll) {
      if (auto st = r->coll->Delete(CommandCtx(c), c.DocumentID); !st) {
        return Fail(WrapErrIn(st.error(), quilla::ErrDatabaseOperation));
      }
    }
    env_->Stats().IncDeleteDocs(1);
    CommandResult res = OkResult();
    res.DeletedCount = 1;
    return res;
  }

  Result DocDeleteMany(Command& c) {
    if (!env_) return Fail(NoServerError());
    env_->Stats().IncDeleteOps();
    auto r = ResolveCollection(env_, c, false, *log_, "processDocDeleteMany");
    if (!r) return Fail(r.error());
    if (r->coll) {
      if (auto st = r->coll->DeleteMany(CommandCtx(c), c.DocumentIDs); !st) {
        log_->Dbg()
            .Svc("quilla-srv")
            .Fn("processDocDeleteMany")
            .Str("db", c.Database)
            .Str("collection", c.Collection)
            .Strs("ids", c.DocumentIDs)
            .Error(st.error())
            .Comment("failed to delete document")
            .Write();
        return Fail(WrapErrIn(st.error(), quilla::ErrDatabaseOperation));
      }
    }
    env_->Stats().IncDeleteDocs(c.DocumentIDs.size());
    CommandResult res = OkResult();
    res.DeletedCount = static_cast<int64_t>(c.DocumentIDs.size());
    return res;
  }

  Result CollectionDrop(Command& c) {
    if (!env_) return Fail(NoServerError());
    env_->Stats().IncDeleteOps();
    auto db = OpenDatabase(env_, c.Database, false);
    if (!db) {
      log_->Err()
          .Svc("quilla-srv")
          .Fn("processCollectionDrop")
          .Str("db", c.Database)
          .Error(db.error())
          .Write();
      return Fail(WrapErrIn(db.error(), quilla::ErrUnexpected));
    }
    if (!*db) return OkResult();  // nothing to drop
    auto coll = (*db)->Collection(c.Collection);
    if (!coll) return Fail(WrapErrIn(coll.error(), quilla::ErrUnexpected));
    auto ctx = CommandCtx(c);
    auto n = (*coll)->Count(ctx, quilla::CountMode::Estimated);
    if (auto st = (*coll)->Drop(ctx); !st) {
      log_->Err()
          .Svc("quilla-srv")
          .Fn("processCollectionDrop")
          .Str("db", c.Database)
          .Str("collection", c.Collection)
          .Error(st.error())
          .Write();
      return Fail(WrapErrIn(st.error(), quilla::ErrDatabaseOperation));
    }
    env_->Stats().IncDeleteDocs(n ? static_cast<uint64_t>(std::max<int64_t>(*n, 0)) : 0);
    return OkResult();
  }

  Result Find(Command& c) {
    if (!env_) return Fail(NoServerError());
    env_->Stats().IncGetOps();
    auto db = OpenDatabase(env_, c.Database, false);
    if (!db) {
      log_->Err()
          .Svc("quilla-srv")
          .Fn("processFind")
          .Str("db", c.Database)
          .Error(db.error())
          .Write();
      return Fail(WrapErrIn(db.error(), quilla::ErrUnexpected));
    }
    std::string format = OptionString(c, "queryFormat");
    bool quillaql = format == "quillaql" && !c.Payload.empty();
    if (!*db) {
      // No database, no documents; a JSON query is still checked.
      if (!quillaql && !c.Payload.empty()) {
        quilla::QueryBuilderImpl qb;
        if (auto st = qb.ImportJSON(c.Payload); !st) return Fail(st.error());
      }
      CommandResult res = OkResult();
      res.Cur = EmptyCursor();
      res.Meta["queryStats"] = quilla::FinderStats{};
      return res;
    }
    auto coll = (*db)->Collection(c.Collection);
    if (!coll) return Fail(WrapErrIn(coll.error(), quilla::ErrUnexpected));
    auto q = (*coll)->Find();
    if (!c.Payload.empty()) {
      auto st = quillaql ? q->ImportQuillaQL(c.Payload) : q->ImportJSON(c.Payload);
      if (!st) return Fail(st.error());
    }
    auto run = q->Run(CommandCtx(c));
    if (run.err) {
      if (run.cursor) (void)run.cursor->Close();  // the query's own failure is reported
      return Fail(WrapErrIn(run.err, quilla::ErrDatabaseOperation));
    }
    CommandResult res = OkResult();
    res.Cur = run.cursor ? run.cursor : EmptyCursor();
    if (run.stats) {
      env_->Stats().IncGetDocs(
          static_cast<uint64_t>(std::max<int64_t>(run.stats->DocumentsReturned, 0)));
      res.Meta["queryStats"] = *run.stats;
    }
    return res;
  }

  Result Count(Command& c) {
    if (!env_) return Fail(NoServerError());
    auto r = ResolveCollection(env_, c, false, *log_, "processCount");
    if (!r) return Fail(r.error());
    int64_t m = OptionInt(c, "mode");
    auto mode =
        (m == 1 || m == 2) ? static_cast<quilla::CountMode>(m) : quilla::CountMode::Estimated;
    CommandResult res = OkResult();
    if (!r->coll) {
      res.Meta["count"] = int64_t{0};
      return res;
    }
    auto n = r->coll->Count(CommandCtx(c), mode);
    if (!n) return Fail(WrapErrIn(n.error(), quilla::ErrDatabaseOperation));
    res.Meta["count"] = *n;
    return res;
  }

  Result CountBounded(Command& c) {
    if (!env_) return Fail(NoServerError());
    auto r = ResolveCollection(env_, c, false, *log_, "processCountBounded");
    if (!r) return Fail(r.error());
    CommandResult res = OkResult();
    if (!r->coll) {
      res.Meta["count"] = int64_t{0};
      res.Meta["partial"] = false;
      return res;
    }
    auto n = r->coll->CountBounded(CommandCtx(c), OptionInt(c, "skip"), OptionInt(c, "limit"));
    if (!n) return Fail(WrapErrIn(n.error(), quilla::ErrDatabaseOperation));
    res.Meta["count"] = n->Count;
    res.Meta["partial"] = n->Partial;
    return res;
  }

 private:
  ServerEnv* env_;
  std::shared_ptr<logweave::Logger> log_;
};

}  // namespace

void InstallDocumentCommands(StandardCommandProcessor& p, ServerEnv* env,
                             std::shared_ptr<logweave::Logger> log) {
  auto h = std::make_shared<DocumentCommands>(env, log ? log : logweave::NewDiscard());
  auto bind = [&](CommandType t, Result (DocumentCommands::*fn)(Command&)) {
    p.SetHandler(t, [h, fn](Command& c) { return ((*h).*fn)(c); });
  };
  bind(CommandType::DocSet, &DocumentCommands::DocSet);
  bind(CommandType::SetMany, &DocumentCommands::SetMany);
  bind(CommandType::DocExists, &DocumentCommands::DocExists);
  bind(CommandType::DocGet, &DocumentCommands::DocGet);
  bind(CommandType::GetMany, &DocumentCommands::GetMany);
  bind(CommandType::DocDelete, &DocumentCommands::DocDelete);
  bind(CommandType::DocDeleteMany, &DocumentCommands::DocDeleteMany);
  bind(CommandType::CollectionDrop, &DocumentCommands::CollectionDrop);
  bind(CommandType::Find, &DocumentCommands::Find);
  bind(CommandType::Count, &DocumentCommands::Count);
  bind(CommandType::CountBounded, &DocumentCommands::CountBounded);
}

}  // namespace quillasrv::server
