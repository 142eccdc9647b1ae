#include "kx-shared/util/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

namespace kxshared::util {
namespace {

TEST(ExecuteCommand, OutputAndExitStatus) {
  auto ok = ExecuteCommand("sh", {"-c", "echo out; echo err >&2"});
  EXPECT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.output, "out\n");

  auto bad = ExecuteCommand("sh", {"-c", "echo partial; echo why >&2; exit 3"});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.output, "partial\n");
  const auto* e = bad.err.As<CommandExitError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ExitCode(), 3);
  EXPECT_EQ(e->Stderr(), "why\n");
  EXPECT_EQ(bad.err.Message(), "exit status 3");

  auto missing = ExecuteCommand("/nonexistent/program", {});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.As<CommandExitError>(), nullptr);
}

TEST(ExecuteCommand, KilledAtTheTimeOut) {
  auto start = std::chrono::steady_clock::now();
  auto r = ExecuteCommand("sleep", {"10"}, std::chrono::milliseconds(200));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "signal: killed");
  EXPECT_EQ(r.err.As<CommandExitError>()->Signal(), SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ExecuteCommand, SystemctlIsSkippedWithoutSystemd) {
  const char* old = std::getenv("NO_SYSTEMD");
  std::string saved = old ? old : "";
  ::setenv("NO_SYSTEMD", "yes", 1);
  auto r = ExecuteCommand("systemctl", {"start", "anything"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "");
  ::setenv("NO_SYSTEMD", "", 1);
  auto other = ExecuteCommand("sh", {"-c", "echo ran"});  // only systemctl is skipped
  EXPECT_EQ(other.output, "ran\n");
  if (old) {
    ::setenv("NO_SYSTEMD", saved.c_str(), 1);
  } else {
    ::unsetenv("NO_SYSTEMD");
  }
}

}  // namespace
}  // namespace kxshared::util
