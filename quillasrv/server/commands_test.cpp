#include "quillasrv/server/commands.h"

#include <gtest/gtest.h>

namespace quillasrv::server {
namespace {

TEST(CommandTable, NamesAndFlags) {
  struct Row {
    int64_t n;
    std::string_view name;
    bool leader, write;
  };
  // Every row whose flags differ from the usual pairing, the ends of the
  // table and a few ordinary ones.
  std::vector<Row> rows = {
      {0, "DocSet", true, true},
      {2, "DocGet", false, false},
      {15, "CountBounded", true, false},
      {23, "TransactionApply", true, true},
      {37, "ListDatabases", false, false},
      {43, "ListUsers", false, false},
      {54, "AnalyzeV5Backup", false, true},
      {55, "ImportOldV5Database", true, true},
      {56, "GetDatabaseStats", false, false},
      {57, "Authenticate", false, false},
      {61, "IndexBuildStatus", false, false},
  };
  for (const Row& r : rows) {
    auto t = static_cast<CommandType>(r.n);
    EXPECT_EQ(String(t), r.name) << r.n;
    EXPECT_EQ(MustForwardCommand(t), r.leader) << r.n;
    EXPECT_EQ(RequiresWritePrivileges(t), r.write) << r.n;
  }
  for (int64_t n : {-1, 62, 1000}) {
    auto t = static_cast<CommandType>(n);
    EXPECT_EQ(String(t), "UnknownCommandType");
    EXPECT_TRUE(MustForwardCommand(t));
    EXPECT_FALSE(RequiresWritePrivileges(t));
  }
}

TEST(CommandTable, LeaderDecisionForConcreteCommands) {
  auto cmd = [](CommandType t, std::string tx = {}, std::optional<OptionValue> mode = {}) {
    Command c;
    c.Type = t;
    c.TransactionID = std::move(tx);
    if (mode) c.Options = OptionMap{{"mode", *mode}};
    return c;
  };
  EXPECT_FALSE(MustForwardCommandWithOptions(cmd(CommandType::Count, "", 0.0)));
  EXPECT_TRUE(MustForwardCommandWithOptions(cmd(CommandType::Count, "", 2.0)));
  EXPECT_TRUE(MustForwardCommandWithOptions(cmd(CommandType::Count, "", 1.9)));
  EXPECT_FALSE(MustForwardCommandWithOptions(cmd(CommandType::Count, "", "2")));
  EXPECT_FALSE(MustForwardCommandWithOptions(cmd(CommandType::Count)));
  EXPECT_TRUE(MustForwardCommandWithOptions(cmd(CommandType::DocGet, "tx1")));
  EXPECT_FALSE(MustForwardCommandWithOptions(cmd(CommandType::DocGet)));
  EXPECT_TRUE(MustForwardCommandWithOptions(cmd(CommandType::CountBounded)));
  EXPECT_TRUE(MustForwardCommandWithOptions(cmd(CommandType::TransactionRollback)));
  EXPECT_FALSE(MustForwardCommandWithOptions(cmd(CommandType::ScrollerNext, "tx1")));
}

}  // namespace
}  // namespace quillasrv::server
