// Commands: the unit of work between the services, the processors and the
// replicated log. Every request the server carries out is one Command
// handed to the server's CommandProcessor. Command numbers travel in log
// entries and forwarded commands, so they never change.
//
// Option maps hold only values that survive a JSON round trip: numbers are
// doubles (a handler truncates toward zero where it means an integer),
// texts, booleans, lists; durations are nanoseconds; "extMeta" alone is a
// byte string. A missing or mistyped option reads as zero, empty or false.
//
// Thread-safety: records are plain values; the flag functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/interfaces.h"

namespace quillasrv::server {

enum class CommandType : int64_t {
  DocSet = 0,
  DocExists = 1,
  DocGet = 2,
  GetMany = 3,
  SetMany = 4,
  DocDelete = 5,
  DocDeleteMany = 6,
  DoAtomic = 7,
  CollectionDrop = 8,
  IndicesEnsure = 9,
  IndexDrop = 10,
  HasIndex = 11,
  ListIndices = 12,
  Find = 13,
  Count = 14,
  CountBounded = 15,
  BatchBegin = 16,
  BatchCommit = 17,
  BatchRollback = 18,
  BatchOperation = 19,
  TransactionBegin = 20,
  TransactionCommit = 21,
  TransactionRollback = 22,
  TransactionApply = 23,
  ScrollerCreate = 24,
  ScrollerClose = 25,
  ScrollerFirst = 26,
  ScrollerLast = 27,
  ScrollerGoto = 28,
  ScrollerHasNext = 29,
  ScrollerHasPrev = 30,
  ScrollerNext = 31,
  ScrollerPrev = 32,
  ScrollerNextN = 33,
  ScrollerPrevN = 34,
  ListCollections = 35,
  ListCollectionsEx = 36,
  ListDatabases = 37,
  GetOrCreateDatabase = 38,
  DropDatabase = 39,
  CreateUser = 40,
  UpdateUser = 41,
  DeleteUser = 42,
  ListUsers = 43,
  GetServerStatus = 44,
  GetServerConfig = 45,
  CompactDatabase = 46,
  RebuildIndices = 47,
  SweepStaleIndexEntries = 48,
  BackupDatabase = 49,
  RestoreDatabase = 50,
  ExportDatabase = 51,
  ImportDatabase = 52,
  AnalyzeJSONImport = 53,
  AnalyzeV5Backup = 54,
  ImportOldV5Database = 55,
  GetDatabaseStats = 56,
  Authenticate = 57,
  ValidateSession = 58,
  Logout = 59,
  RefreshToken = 60,
  IndexBuildStatus = 61,
};

inline constexpr int64_t kCommandTypeCount = 62;

// The command's name; "UnknownCommandType" outside 0..61.
std::string_view String(CommandType t);
// In a cluster the command must run on the leader; true outside 1..61.
bool MustForwardCommand(CommandType t);
// The caller's session must allow writing; false outside 0..55.
bool RequiresWritePrivileges(CommandType t);

// A dynamic option value (JSON model).
using OptionValue = nlohmann::json;
using OptionMap = std::map<std::string, OptionValue, std::less<>>;

struct Command {
  CommandType Type = CommandType::DocSet;
  std::string Database;
  std::string Collection;
  std::string DocumentID;
  std::vector<std::string> DocumentIDs;
  std::vector<std::string> DocumentBatch;
  std::string Payload;
  std::optional<OptionMap> Options;
  std::string TransactionID;
  std::chrono::system_clock::time_point RequestTime{};
  // Cancellation of engine calls; carries the caller's session. May be null.
  platform::Ctx Context;
  std::string NodeID;
  std::function<void(const quilla::SweepStats&)> Callback;
};

// Whether the command runs inside a transaction that spans calls (a
// document, count or bounded-count command with a transaction id, or a
// transaction begin, commit or rollback).
bool IsTransactional(const Command& c);

// The leader-only decision for a concrete command.
bool MustForwardCommandWithOptions(const Command& c);

// Option readers: the value of key when it has the expected type.
std::optional<double> OptionNumber(const Command& c, std::string_view key);
std::string OptionString(const Command& c, std::string_view key);
bool OptionBool(const Command& c, std::string_view key);

using MetaMap = std::map<std::string, nlohmann::json, std::less<>>;

struct CommandResult {
  bool Success = false;
  bool Exists = false;
  std::string DocID;
  quilla::DocumentPtr Doc;
  quilla::CursorPtr Cur;  // whoever receives the result closes it
  std::string Data;
  MetaMap Meta;
  int64_t DeletedCount = 0;
  platform::Error Error;  // set only where a result crosses the replicated log
};

class CommandProcessor {
 public:
  virtual ~CommandProcessor() = default;
  // Carries out one command; on failure no result.
  virtual platform::Result<CommandResult> Process(Command& cmd) = 0;
};

}  // namespace quillasrv::server
