#include "platform/svcmgr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/testing/temp_dir.h"

namespace platform::svcmgr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string SelfExe() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// No process with that pid, or only its zombie.
bool ProcessGone(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(st, s)) return true;
  return s.find(") Z ") != std::string::npos;
}

// The role this test binary plays when a Manager runs it as a service:
// given as "--svcmgr-role=<role>" on the command line.
std::string ChildRole() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) {
    if (arg.starts_with("--svcmgr-role=")) return arg.substr(14);
  }
  return {};
}

// A service handler: "service" leaves on stop with exit code 7 and logs
// every other request; "stubborn" ignores stop requests; "failstart" ends
// before reporting running.
class TestHandler : public Handler {
 public:
  explicit TestHandler(std::string role) : role_(std::move(role)) {}
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    Chan<ChangeRequest>& requests,
                                    Chan<StatusReport>& status) override {
    std::cout << "args:";
    for (const auto& a : args) std::cout << " " << a;
    std::cout << std::endl;
    (void)status.Send(Background(), {State::StartPending, 0});
    if (role_ == "failstart") return {false, 0};
    (void)status.Send(Background(), {State::Running, kAcceptStop | kAcceptPauseAndContinue});
    for (;;) {
      auto r = requests.Recv(Background());
      if (!r) break;
      if (r->Request == Cmd::Stop && role_ != "stubborn") break;
      std::cout << "request " << static_cast<int>(r->Request) << " in state "
                << static_cast<int>(r->CurrentStatus.CurrentState) << std::endl;
    }
    (void)status.Send(Background(), {State::StopPending, 0});
    return {true, 7};
  }

 private:
  std::string role_;
};

// The service side, run only inside a process started by a test below.
TEST(SvcmgrChildProcess, DISABLED_Serve) {
  std::string role = ChildRole();
  if (role.empty()) GTEST_SKIP() << "runs only as a service started by the tests";
  TestHandler h(role);
  auto st = RunDispatcher("ignored", h);
  std::cout << "dispatcher: " << (st ? "ok" : st.error().Message()) << std::endl;
  std::_Exit(st ? 0 : 3);
}

class SvcmgrTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    auto m = Manager::Open(dir_.Path("state/services"));
    ASSERT_TRUE(m) << m.error().Message();
    mgr_ = std::move(*m);
  }
  void TearDown() override {
    if (mgr_) {
      // Best effort: a service left running would outlive the test.
      for (const auto& n : mgr_->List()) (void)mgr_->Stop(n, 2s);
    }
  }

  Config ChildConfig(const std::string& role) {
    Config c;
    c.CommandLine = {SelfExe(), "--gtest_filter=SvcmgrChildProcess.DISABLED_Serve",
                     "--gtest_also_run_disabled_tests", "--svcmgr-role=" + role};
    c.DisplayName = "Test Service";
    c.Start = StartType::Automatic;
    return c;
  }

  // Polls until the service reaches the state (generous bound for loaded
  // machines).
  ServiceStatus WaitFor(const std::string& name, State want) {
    ServiceStatus last;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto q = mgr_->Query(name);
      EXPECT_TRUE(q) << q.error().Message();
      if (!q) return last;
      last = *q;
      if (last.CurrentState == want) return last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << name << " did not reach state " << static_cast<int>(want) << ", last "
                  << static_cast<int>(last.CurrentState);
    return last;
  }

  std::string LogText(const std::string& name) {
    std::ifstream in(mgr_->LogFile(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::unique_ptr<Manager> mgr_;
};

TEST_F(SvcmgrTest, RegistrationRoundTripsAndNamesIgnoreCase) {
  Config c = ChildConfig("service");
  c.Description = "does things";
  c.Dependencies = {"other"};
  ASSERT_TRUE(mgr_->Create("Kx-Test", c));
  auto got = mgr_->QueryConfig("kx-test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, c);
  EXPECT_TRUE(mgr_->Create("KX-TEST", c).error().Is(ErrServiceExists));
  EXPECT_EQ(mgr_->List(), std::vector<std::string>{"Kx-Test"});

  Recovery rec{{{RecoveryType::Restart, 5s}, {RecoveryType::Restart, 30s}}, 120s};
  ASSERT_TRUE(mgr_->SetRecovery("kx-test", rec));
  auto r = mgr_->QueryRecovery("KX-test");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, rec);

  auto q = mgr_->Query("kx-test");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->CurrentState, State::Stopped);
  EXPECT_EQ(q->ProcessId, 0);

  ASSERT_TRUE(mgr_->Delete("kx-test"));
  EXPECT_TRUE(mgr_->Query("kx-test").error().Is(ErrServiceDoesNotExist));
  EXPECT_TRUE(mgr_->Delete("kx-test").error().Is(ErrServiceDoesNotExist));
  EXPECT_TRUE(mgr_->List().empty());
}

TEST_F(SvcmgrTest, RefusesBadNamesAndCommandLines) {
  Config c = ChildConfig("service");
  for (const std::string& bad :
       std::vector<std::string>{"", ".hidden", "a/b", "a\\b", "a\nb", std::string(257, 'x')}) {
    EXPECT_TRUE(mgr_->Create(bad, c).error().Is(ErrInvalidServiceName)) << bad;
  }
  Config relative = c;
  relative.CommandLine = {"quillad", "serve"};
  EXPECT_TRUE(mgr_->Create("rel", relative).error().Is(ErrInvalidArgument));
  Config empty = c;
  empty.CommandLine.clear();
  EXPECT_TRUE(mgr_->Create("empty", empty).error().Is(ErrInvalidArgument));
  EXPECT_TRUE(mgr_->Query("missing").error().Is(ErrServiceDoesNotExist));
  EXPECT_TRUE(mgr_->Start("missing").error().Is(ErrServiceDoesNotExist));
  EXPECT_TRUE(mgr_->Control("missing", Cmd::Stop).error().Is(ErrServiceDoesNotExist));
}

TEST_F(SvcmgrTest, StartControlStopCycle) {
  ASSERT_TRUE(mgr_->Create("cycle", ChildConfig("service")));
  EXPECT_TRUE(mgr_->Control("cycle", Cmd::Stop).error().Is(ErrServiceNotActive));
  ASSERT_TRUE(mgr_->Start("cycle", {"is", "manual-started"}));
  ServiceStatus running = WaitFor("cycle", State::Running);
  EXPECT_GT(running.ProcessId, 0);
  EXPECT_EQ(running.Accepts, kAcceptStop | kAcceptPauseAndContinue);
  EXPECT_TRUE(mgr_->Start("cycle").error().Is(ErrServiceAlreadyRunning));
  EXPECT_TRUE(mgr_->Control("cycle", Cmd::Shutdown).error().Is(ErrInvalidServiceControl));

  auto paused = mgr_->Control("cycle", Cmd::Pause);
  ASSERT_TRUE(paused) << paused.error().Message();
  EXPECT_EQ(paused->CurrentState, State::Running);
  auto stop = mgr_->Control("cycle", Cmd::Stop);
  ASSERT_TRUE(stop) << stop.error().Message();
  ServiceStatus stopped = WaitFor("cycle", State::Stopped);
  EXPECT_EQ(stopped.ProcessId, 0);
  EXPECT_EQ(stopped.Win32ExitCode, 1066u);
  EXPECT_EQ(stopped.ServiceSpecificExitCode, 7u);
  // The process ends for good (not just reported stopped).
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ProcessGone(running.ProcessId) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ProcessGone(running.ProcessId));

  std::string log = LogText("cycle");
  EXPECT_NE(log.find("args: is manual-started"), std::string::npos) << log;
  EXPECT_NE(log.find("request 2 in state 4"), std::string::npos) << log;
  EXPECT_NE(log.find("dispatcher: ok"), std::string::npos) << log;

  // A second run works and appends to the same log.
  ASSERT_TRUE(mgr_->Start("cycle"));
  WaitFor("cycle", State::Running);
  ASSERT_TRUE(mgr_->Restart("cycle", 10s));
  WaitFor("cycle", State::Running);
  ASSERT_TRUE(mgr_->Stop("cycle", 10s));
  EXPECT_EQ(mgr_->Query("cycle")->CurrentState, State::Stopped);
}

TEST_F(SvcmgrTest, FailedStartReadsStoppedWithExitCodeZero) {
  ASSERT_TRUE(mgr_->Create("fails", ChildConfig("failstart")));
  ASSERT_TRUE(mgr_->Start("fails"));
  ServiceStatus s = WaitFor("fails", State::Stopped);
  EXPECT_EQ(s.Win32ExitCode, 0u);
}

TEST_F(SvcmgrTest, StopKillsAServiceThatIgnoresTheRequest) {
  ASSERT_TRUE(mgr_->Create("stubborn", ChildConfig("stubborn")));
  ASSERT_TRUE(mgr_->Start("stubborn"));
  pid_t pid = WaitFor("stubborn", State::Running).ProcessId;
  ASSERT_TRUE(mgr_->Stop("stubborn", 300ms));
  auto q = mgr_->Query("stubborn");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->CurrentState, State::Stopped);
  EXPECT_EQ(q->Win32ExitCode, kExitProcessAborted);
  EXPECT_TRUE(ProcessGone(pid)) << "process " << pid << " still runs";
}

TEST_F(SvcmgrTest, ProgramWithoutDispatcherStaysStartPendingUntilStopped) {
  Config c;
  c.CommandLine = {"/bin/sleep", "60"};
  ASSERT_TRUE(mgr_->Create("plain", c));
  ASSERT_TRUE(mgr_->Start("plain"));
  auto q = mgr_->Query("plain");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->CurrentState, State::StartPending);
  EXPECT_GT(q->ProcessId, 0);
  EXPECT_TRUE(mgr_->Control("plain", Cmd::Stop).error().Is(ErrServiceCannotAcceptCtrl));
  ASSERT_TRUE(mgr_->Stop("plain", 5s));
  q = mgr_->Query("plain");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->CurrentState, State::Stopped);
  EXPECT_EQ(q->Win32ExitCode, kExitProcessAborted);
}

TEST_F(SvcmgrTest, MissingProgramFailsToStart) {
  Config c;
  c.CommandLine = {dir_.Path("no-such-program")};
  ASSERT_TRUE(mgr_->Create("ghost", c));
  auto st = mgr_->Start("ghost");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("could not run"), std::string::npos);
  EXPECT_EQ(mgr_->Query("ghost")->CurrentState, State::Stopped);
}

TEST_F(SvcmgrTest, StalePidFileOfAnotherProcessReadsStopped) {
  ASSERT_TRUE(mgr_->Create("stale", ChildConfig("service")));
  // A record naming a live process (this one) with another start time, as
  // left behind by a service that died before a reboot or pid reuse.
  std::string pidFile = mgr_->StateDir() + "/stale.pid";
  {
    std::ofstream out(pidFile);
    out << "{\"pid\":" << ::getpid() << ",\"startTime\":\"1\",\"bootId\":\"x\",\"args\":[]}\n";
  }
  auto q = mgr_->Query("stale");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->CurrentState, State::Stopped);
  EXPECT_EQ(q->Win32ExitCode, kExitProcessAborted);
  EXPECT_FALSE(fs::exists(pidFile));
  // And it starts normally.
  ASSERT_TRUE(mgr_->Start("stale"));
  WaitFor("stale", State::Running);
}

// A record whose members have the wrong type reads as absent, as one that
// is not JSON does, instead of throwing out of the manager.
TEST_F(SvcmgrTest, RecordsWithMembersOfTheWrongTypeReadAsAbsent) {
  ASSERT_TRUE(mgr_->Create("odd", ChildConfig("service")));
  dir_.Write("state/services/odd.status.json", R"({"pid":"x","state":"running"})");
  auto q = mgr_->Query("odd");
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->CurrentState, State::Stopped);
  dir_.Write("state/services/odd.svc.json", R"({"name":"odd","config":{"displayName":5}})");
  EXPECT_TRUE(mgr_->Query("odd").error().Is(ErrServiceDoesNotExist));
  EXPECT_TRUE(mgr_->List().empty());
}

TEST_F(SvcmgrTest, DeleteOfRunningServiceCompletesWhenItStops) {
  ASSERT_TRUE(mgr_->Create("gone", ChildConfig("service")));
  ASSERT_TRUE(mgr_->Start("gone"));
  WaitFor("gone", State::Running);
  ASSERT_TRUE(mgr_->Delete("gone"));
  EXPECT_TRUE(mgr_->Delete("gone").error().Is(ErrServiceMarkedForDelete));
  EXPECT_TRUE(mgr_->Create("gone", ChildConfig("service")).error().Is(ErrServiceExists));
  ASSERT_TRUE(mgr_->Control("gone", Cmd::Stop));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  Status last = Ok();
  for (;;) {
    auto q = mgr_->Query("gone");
    if (!q) {
      last = Fail(q.error());
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "deletion never completed";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(last.error().Is(ErrServiceDoesNotExist));
  EXPECT_TRUE(mgr_->Create("gone", ChildConfig("service")));
}

TEST_F(SvcmgrTest, DependenciesStartFirstAndHoldTheirStop) {
  ASSERT_TRUE(mgr_->Create("base", ChildConfig("service")));
  Config top = ChildConfig("service");
  top.Dependencies = {"BASE"};
  ASSERT_TRUE(mgr_->Create("top", top));
  ASSERT_TRUE(mgr_->Start("top"));
  EXPECT_EQ(mgr_->Query("base")->CurrentState, State::Running);
  WaitFor("top", State::Running);
  EXPECT_TRUE(mgr_->Control("base", Cmd::Stop).error().Is(ErrDependentServicesRunning));
  EXPECT_TRUE(mgr_->Stop("base", 1s).error().Is(ErrDependentServicesRunning));
  ASSERT_TRUE(mgr_->Stop("top", 10s));
  ASSERT_TRUE(mgr_->Control("base", Cmd::Stop));
  WaitFor("base", State::Stopped);

  Config orphan = ChildConfig("service");
  orphan.Dependencies = {"nowhere"};
  ASSERT_TRUE(mgr_->Create("orphan", orphan));
  EXPECT_TRUE(mgr_->Start("orphan").error().Is(ErrServiceDependencyDeleted));

  Config disabled = ChildConfig("service");
  disabled.Start = StartType::Disabled;
  ASSERT_TRUE(mgr_->Create("off", disabled));
  EXPECT_TRUE(mgr_->Start("off").error().Is(ErrServiceDisabled));
}

TEST(SvcmgrService, TheTestProcessIsNoService) {
  auto is = IsServiceProcess();
  ASSERT_TRUE(is);
  EXPECT_FALSE(*is);
  class Never : public Handler {
    std::pair<bool, uint32_t> Execute(const std::vector<std::string>&, Chan<ChangeRequest>&,
                                      Chan<StatusReport>&) override {
      ADD_FAILURE() << "ran outside the service manager";
      return {false, 0};
    }
  } h;
  EXPECT_TRUE(RunDispatcher("x", h).error().Is(ErrNotServiceProcess));
}

TEST(SvcmgrConsoleSignals, FirstSignalIsReportedLaterOnesAreSwallowed) {
  auto cs = ConsoleSignals::Install();
  ASSERT_TRUE(cs) << cs.error().Message();
  EXPECT_FALSE(ConsoleSignals::Install());  // one at a time
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  EXPECT_EQ((*cs)->Wait(ctx), 0);
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ((*cs)->Wait(Background()), SIGINT);
  ::kill(::getpid(), SIGINT);  // would end the process without the handler
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ((*cs)->Wait(Background()), SIGINT);
  cs->reset();
  auto again = ConsoleSignals::Install();
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace platform::svcmgr
