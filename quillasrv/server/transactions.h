// Transactions that span calls: a client begins a transaction in one call,
// names its id in later calls and ends it with a commit or a rollback. The
// server keeps the engine's open transaction in a TxSession of the
// TxSessionStore between the calls.
//
// A session ends by commit, by rollback, by a look-up that finds it idle
// longer than the idle time-out (rolled back), by the clean-up job's next
// pass after that (rolled back), when the client connection that began it
// goes away (ConnTracker, rolled back), and when the server stops
// (RollbackAll). After its end the id answers "transaction already closed".
//
// Calls on one transaction are serialised by the session's own mutex: a
// command holds it for as long as it uses the engine transaction, and commit,
// rollback and the clean-up take it before they end the transaction, so a
// rollback never runs under a call that is still using the transaction.
//
// Thread-safety: the store and the tracker are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/interfaces.h"

namespace quillasrv::server {

struct TxSession {
  std::string id;
  std::shared_ptr<quilla::Transaction> tx;
  std::string database;
  std::string connTag;  // the client connection that began it; empty: none
  std::string ownerNode;
  // Held by whoever uses tx: one command at a time, and the end of the
  // transaction only after the command in progress.
  std::mutex use;
  bool ended = false;  // guarded by use
};

class TxSessionStore {
 public:
  using Clock = std::chrono::steady_clock;

  // A non-positive idle time-out gives 120 s. now replaces the clock (tests).
  explicit TxSessionStore(std::chrono::nanoseconds idleTimeout,
                          std::function<Clock::time_point()> now = {});
  ~TxSessionStore();
  TxSessionStore(const TxSessionStore&) = delete;
  TxSessionStore& operator=(const TxSessionStore&) = delete;

  // Stores a session (one without id or transaction is ignored), replacing
  // one of the same id; its idle clock starts now.
  void Add(std::shared_ptr<TxSession> s);
  // The live session of id and a fresh idle clock; null for an empty or
  // unknown id. A session idle longer than the time-out is removed, rolled
  // back (after the store's lock is released) and reported as null; one
  // idle for exactly the time-out is still live.
  std::shared_ptr<TxSession> Get(std::string_view id);
  // Removes and returns the session of id without the idle test.
  std::shared_ptr<TxSession> Remove(std::string_view id);
  // Removes and rolls back; whether a session was found.
  bool Rollback(std::string_view id);
  // Removes and rolls back every session idle longer than the time-out;
  // how many.
  size_t RollbackExpired();
  // Removes and rolls back every session; how many.
  size_t RollbackAll();
  size_t Size() const;
  std::chrono::nanoseconds IdleTimeout() const { return idle_; }

  // Ends a removed session's transaction by rollback under its use lock
  // (the rollback's own error is ignored). Safe to call more than once.
  static void EndByRollback(TxSession& s);

 private:
  struct Entry {
    std::shared_ptr<TxSession> s;
    Clock::time_point lastActive;
  };
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  const std::chrono::nanoseconds idle_;
  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> sessions_;
};

// Which client connection began which transaction, so that the transactions
// of a connection that goes away are rolled back. A connection is named by
// its tag: the peer text of its calls ("ipv4:127.0.0.1:53842"), which is
// unique among the open connections. Whether a tagged connection is still
// open is learnt from the transport's own list of open server sockets
// (LiveServerConnections); Sweep compares the two.
//
// Thread-safety: safe for concurrent use; the lock is never held while a
// transaction is rolled back.
class ConnTracker {
 public:
  using RollbackFn = std::function<void(const std::string& txID)>;
  explicit ConnTracker(RollbackFn rollback);

  // Ties a transaction to the connection that began it (nothing for an
  // empty id or tag); a transaction registered before is moved.
  void Register(std::string_view txID, std::string_view tag);
  // Forgets a transaction (after its commit or rollback).
  void Unregister(std::string_view txID);
  // Whether any transaction waits on a connection.
  bool Empty() const;
  // Rolls back the transactions of every registered connection that is not
  // in live; how many.
  size_t Sweep(const std::set<std::string>& live);
  // Rolls back the transactions of one connection; how many.
  size_t ConnectionClosed(std::string_view tag);

 private:
  std::vector<std::string> TakeConnection(std::string_view tag);

  RollbackFn rollback_;
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>, std::less<>> connTxs_;
  std::map<std::string, std::string, std::less<>> txConns_;
};

// The peer texts of every connection open on any gRPC server of this
// process, from the transport's channel registry; nullopt when the registry
// cannot be read.
std::optional<std::set<std::string>> LiveServerConnections();

// The replicated form of a transaction's changes.
struct TxKVOp {
  std::string type;  // "put" or "delete"
  std::string key;
  std::string value;  // puts only
};

struct TxApplyPayload {
  std::string transactionId;
  std::vector<TxKVOp> ops;
  std::map<std::string, int64_t> counterDeltas;
};

// The JSON form: {"transactionId", "ops": [{"type","key","value"(base64,
// left out when empty)}] or null, "counterDeltas" (left out when empty)}.
// A key that is not valid UTF-8 text cannot be encoded.
platform::Result<std::string> EncodeTxApplyPayload(const TxApplyPayload& p);
platform::Result<TxApplyPayload> DecodeTxApplyPayload(std::string_view json);

// One op per key (the last one of that key), ordered by key bytes.
std::vector<TxKVOp> NormalizeTxKVOps(std::vector<TxKVOp> ops);
// The staged changes of a transaction that exposes them.
platform::Result<TxApplyPayload> BuildTxApplyPayload(std::string_view txID,
                                                     quilla::Transaction& tx);
// Refuses an encoded payload longer than max (max 0 or less: any length).
platform::Status ValidateTxApplyPayloadSize(std::string_view encoded, int64_t max);

}  // namespace quillasrv::server
