#include "quillasrv/server/commands.h"

#include <array>
#include <cmath>

namespace quillasrv::server {
namespace {

struct Row {
  std::string_view name;
  bool leaderOnly;
  bool write;
};

// Indexed by command number.
constexpr std::array<Row, kCommandTypeCount> kRows = {{
    {"DocSet", true, true},
    {"DocExists", false, false},
    {"DocGet", false, false},
    {"GetMany", false, false},
    {"SetMany", true, true},
    {"DocDelete", true, true},
    {"DocDeleteMany", true, true},
    {"DoAtomic", true, true},
    {"CollectionDrop", true, true},
    {"IndicesEnsure", true, true},
    {"IndexDrop", true, true},
    {"HasIndex", false, false},
    {"ListIndices", false, false},
    {"Find", false, false},
    {"Count", false, false},
    {"CountBounded", true, false},
    {"BatchBegin", true, true},
    {"BatchCommit", true, true},
    {"BatchRollback", true, true},
    {"BatchOperation", true, true},
    {"TransactionBegin", true, true},
    {"TransactionCommit", true, true},
    {"TransactionRollback", true, true},
    {"TransactionApply", true, true},
    {"ScrollerCreate", false, false},
    {"ScrollerClose", false, false},
    {"ScrollerFirst", false, false},
    {"ScrollerLast", false, false},
    {"ScrollerGoto", false, false},
    {"ScrollerHasNext", false, false},
    {"ScrollerHasPrev", false, false},
    {"ScrollerNext", false, false},
    {"ScrollerPrev", false, false},
    {"ScrollerNextN", false, false},
    {"ScrollerPrevN", false, false},
    {"ListCollections", false, false},
    {"ListCollectionsEx", false, false},
    {"ListDatabases", false, false},
    {"GetOrCreateDatabase", true, true},
    {"DropDatabase", true, true},
    {"CreateUser", true, true},
    {"UpdateUser", true, true},
    {"DeleteUser", true, true},
    {"ListUsers", false, false},
    {"GetServerStatus", false, false},
    {"GetServerConfig", false, false},
    {"CompactDatabase", true, true},
    {"RebuildIndices", true, true},
    {"SweepStaleIndexEntries", true, true},
    {"BackupDatabase", false, false},
    {"RestoreDatabase", true, true},
    {"ExportDatabase", false, false},
    {"ImportDatabase", true, true},
    {"AnalyzeJSONImport", false, false},
    {"AnalyzeV5Backup", false, true},
    {"ImportOldV5Database", true, true},
    {"GetDatabaseStats", false, false},
    {"Authenticate", false, false},
    {"ValidateSession", false, false},
    {"Logout", false, false},
    {"RefreshToken", false, false},
    {"IndexBuildStatus", false, false},
}};

bool InTable(CommandType t) {
  auto n = static_cast<int64_t>(t);
  return n >= 0 && n < kCommandTypeCount;
}

const OptionValue* Find(const Command& c, std::string_view key) {
  if (!c.Options) return nullptr;
  auto it = c.Options->find(key);
  return it == c.Options->end() ? nullptr : &it->second;
}

}  // namespace

std::string_view String(CommandType t) {
  return InTable(t) ? kRows[static_cast<size_t>(t)].name : "UnknownCommandType";
}

bool MustForwardCommand(CommandType t) {
  auto n = static_cast<int64_t>(t);
  if (n < 1 || n > 61) return true;
  return kRows[static_cast<size_t>(n)].leaderOnly;
}

bool RequiresWritePrivileges(CommandType t) {
  auto n = static_cast<int64_t>(t);
  if (n < 0 || n > 55) return false;
  return kRows[static_cast<size_t>(n)].write;
}

bool IsTransactional(const Command& c) {
  auto n = static_cast<int64_t>(c.Type);
  if (((n >= 0 && n <= 6) || n == 14 || n == 15) && !c.TransactionID.empty()) return true;
  return n == 20 || n == 21 || n == 22;
}

bool MustForwardCommandWithOptions(const Command& c) {
  if (IsTransactional(c)) return true;
  if (c.Type == CommandType::CountBounded) return true;
  if (c.Type == CommandType::Count) {
    auto mode = OptionNumber(c, "mode");
    if (!mode) return false;
    auto m = static_cast<int64_t>(std::trunc(*mode));
    return m == 1 || m == 2;
  }
  return MustForwardCommand(c.Type);
}

std::optional<double> OptionNumber(const Command& c, std::string_view key) {
  const OptionValue* v = Find(c, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::string OptionString(const Command& c, std::string_view key) {
  const OptionValue* v = Find(c, key);
  if (!v || !v->is_string()) return {};
  return v->get<std::string>();
}

bool OptionBool(const Command& c, std::string_view key) {
  const OptionValue* v = Find(c, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace quillasrv::server
