// What the command handlers of the standard processor share: opening the
// command's database and collection, reading transaction sessions, and the
// installers that put each group of handlers into the processor.
//
// Databases: commands that write open or create the database they name;
// commands that only read (or delete) open an existing database and treat
// one that does not exist as empty, so that a read never creates a database.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "logweave/logger.h"
#include "platform/context.h"
#include "quillasrv/server/processor.h"

namespace quillasrv::server {

void InstallDocumentCommands(StandardCommandProcessor& p, ServerEnv* env,
                             std::shared_ptr<logweave::Logger> log);
void InstallIndexCommands(StandardCommandProcessor& p, ServerEnv* env,
                          std::shared_ptr<logweave::Logger> log);
void InstallDatabaseCommands(StandardCommandProcessor& p, ServerEnv* env,
                             std::shared_ptr<logweave::Logger> log);
void InstallTransactionCommands(StandardCommandProcessor& p, ServerEnv* env,
                                std::shared_ptr<logweave::Logger> log);
void InstallScrollerCommands(StandardCommandProcessor& p, ServerEnv* env,
                             std::shared_ptr<logweave::Logger> log);

// The command's context, or a background one.
platform::Ctx CommandCtx(const Command& c);

// "server reference not available".
platform::Error NoServerError();

// A successful empty result.
CommandResult OkResult();

// The named database: opened or created (create), or opened only when it
// exists, null when it does not. Failures are the cache's, unchanged.
platform::Result<std::shared_ptr<quilla::Database>> OpenDatabase(ServerEnv* env,
                                                                 std::string_view name,
                                                                 bool create);

// The collection a document command works on, and the transaction session
// it runs in (if any), whose use lock is held as long as this lives.
struct ResolvedCollection {
  std::shared_ptr<quilla::TransactionalCollection> coll;  // null: no such database
  std::shared_ptr<TxSession> session;
  std::unique_lock<std::mutex> use;
};

// With a transaction id: the transaction's collection ("transaction already
// closed" for an unknown, ended or expired id; a bad request when the
// transaction belongs to another database). Without: the database's
// collection (the database opened as OpenDatabase says). Failures are
// logged at error level under fn.
platform::Result<ResolvedCollection> ResolveCollection(ServerEnv* env, const Command& c,
                                                       bool create, logweave::Logger& log,
                                                       std::string_view fn);

// A condition group from its wire form, the "group" object of the query's
// JSON form; empty text or JSON null: no conditions.
platform::Result<quilla::ConditionGroupPtr> DecodeConditionGroup(std::string_view json);

// An empty cursor (the answer of reads on a database that does not exist).
quilla::CursorPtr EmptyCursor();

}  // namespace quillasrv::server
