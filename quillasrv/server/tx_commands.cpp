// The transaction commands: begin, commit and rollback of transactions that
// span calls, and the apply of a replicated transaction's changes.
#include "quilla/db/database.h"
#include "quilla/errors.h"
#include "quillasrv/server/command_support.h"
#include "quillasrv/server/errmap.h"
#include "quillasrv/server/interceptors.h"

namespace quillasrv::server {

using platform::Fail;
using Result = platform::Result<CommandResult>;

namespace {

class TransactionCommands {
 public:
  TransactionCommands(ServerEnv* env, std::shared_ptr<logweave::Logger> log)
      : env_(env), log_(std::move(log)) {}

  Result Begin(Command& c) {
    TxSessionStore* store = env_ ? env_->Transactions() : nullptr;
    if (!store) return Fail(NoServerError());
    auto db = OpenDatabase(env_, c.Database, true);
    if (!db) return Fail(WrapErrIn(db.error(), quilla::ErrUnexpected));
    // The transaction outlives this call: it keeps the call's values (the
    // caller's session) but not its cancellation.
    auto tx = (*db)->Transact(platform::WithoutCancel(CommandCtx(c)));
    if (!tx) return Fail(tx.error());
    auto s = std::make_shared<TxSession>();
    s->id = env_->NewID();
    s->tx = std::shared_ptr<quilla::Transaction>(std::move(*tx));
    s->database = c.Database;
    if (const auto* tag = platform::ValueAs<std::string>(CommandCtx(c), kCtxConnTag)) {
      s->connTag = *tag;
    }
    s->ownerNode = c.NodeID;
    std::string id = s->id;
    store->Add(std::move(s));
    CommandResult r = OkResult();
    r.DocID = id;
    r.Meta["transactionID"] = id;
    return r;
  }

  Result Commit(Command& c) {
    TxSessionStore* store = env_ ? env_->Transactions() : nullptr;
    if (!store) return Fail(NoServerError());
    auto s = store->Remove(c.TransactionID);
    if (!s) return Fail(quilla::ErrTransactionClosed);
    std::lock_guard use(s->use);
    if (s->ended) return Fail(quilla::ErrTransactionClosed);
    s->ended = true;
    if (auto st = s->tx->Commit(); !st) return Fail(st.error());
    return OkResult();
  }

  Result Rollback(Command& c) {
    TxSessionStore* store = env_ ? env_->Transactions() : nullptr;
    if (!store) return Fail(NoServerError());
    if (!store->Rollback(c.TransactionID)) return Fail(quilla::ErrTransactionClosed);
    return OkResult();
  }

  Result Apply(Command& c) {
    auto p = DecodeTxApplyPayload(c.Payload);
    if (!p) return Fail(WrapErrIn(p.error(), quilla::ErrBadRequest));
    auto db = OpenDatabase(env_, c.Database, true);
    if (!db) return Fail(WrapErrIn(db.error(), quilla::ErrUnexpected));
    auto engine = (*db)->Engine();
    if (!engine) return Fail(WrapErrIn(engine.error(), quilla::ErrUnexpected));
    auto b = (*engine)->EngineBatch(0);
    if (!b) return Fail(WrapErrIn(b.error(), quilla::ErrDatabaseOperation));
    // Rolled back on every way out; after a commit this only releases it.
    struct Guard {
      std::unique_ptr<quilla::EngineBatch> b;
      ~Guard() {
        if (b) (void)b->Rollback();  // releasing only: nothing to report
      }
    } guard{std::move(*b)};
    for (const TxKVOp& op : NormalizeTxKVOps(std::move(p->ops))) {
      platform::Status st;
      if (op.type == "put") {
        st = guard.b->Put(op.key, op.value);
      } else if (op.type == "delete") {
        st = guard.b->Delete(op.key);
      } else {
        return Fail(WrapErrIn(
            EngineError(platform::Sprintf("unsupported transaction KV operation: %s", op.type)),
            quilla::ErrBadRequest));
      }
      if (!st) return Fail(WrapErrIn(st.error(), quilla::ErrDatabaseOperation));
    }
    if (auto st = guard.b->Commit(CommandCtx(c)); !st) {
      return Fail(WrapErrIn(st.error(), quilla::ErrDatabaseOperation));
    }
    if (auto* core = dynamic_cast<quilla::db::DatabaseImpl*>(db->get())) {
      std::map<std::string, int64_t> deltas;
      for (const auto& [k, d] : p->counterDeltas) {
        if (d != 0) deltas[k] = d;
      }
      if (!deltas.empty()) core->ApplyCounterDeltas(deltas);
    }
    return OkResult();
  }

 private:
  ServerEnv* env_;
  std::shared_ptr<logweave::Logger> log_;
};

}  // namespace

void InstallTransactionCommands(StandardCommandProcessor& p, ServerEnv* env,
                                std::shared_ptr<logweave::Logger> log) {
  auto h = std::make_shared<TransactionCommands>(env, log ? log : logweave::NewDiscard());
  auto bind = [&](CommandType t, Result (TransactionCommands::*fn)(Command&)) {
    p.SetHandler(t, [h, fn](Command& c) { return ((*h).*fn)(c); });
  };
  bind(CommandType::TransactionBegin, &TransactionCommands::Begin);
  bind(CommandType::TransactionCommit, &TransactionCommands::Commit);
  bind(CommandType::TransactionRollback, &TransactionCommands::Rollback);
  bind(CommandType::TransactionApply, &TransactionCommands::Apply);
}

}  // namespace quillasrv::server
