#include "quillad/service/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "quillad/interfaces/settings.h"

namespace quillad::service {
namespace {

namespace fs = std::filesystem;
namespace svcmgr = platform::svcmgr;
using namespace std::chrono_literals;

struct FakeCalls {
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

class FakeServer : public interfaces::Server {
 public:
  FakeServer(FakeCalls* calls, platform::Error startErr, platform::Error stopErr)
      : calls_(calls), startErr_(std::move(startErr)), stopErr_(std::move(stopErr)) {}
  platform::Status Start() override {
    ++calls_->starts;
    if (startErr_) return platform::Fail(startErr_);
    return platform::Ok();
  }
  platform::Status HandleStop() override {
    ++calls_->stops;
    if (stopErr_) return platform::Fail(stopErr_);
    return platform::Ok();
  }

 private:
  FakeCalls* calls_;
  platform::Error startErr_, stopErr_;
};

class ServiceTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    const char* old = std::getenv("KX_DATA_DIR");
    if (old) oldDataDir_ = old;
    ::setenv("KX_DATA_DIR", root_.c_str(), 1);
    interfaces::Settings::Global().Reset();
    SetServiceName("quillad");
  }
  void TearDown() override {
    SetServerFactory([] { return std::unique_ptr<interfaces::Server>(); });
    if (oldDataDir_.empty()) {
      ::unsetenv("KX_DATA_DIR");
    } else {
      ::setenv("KX_DATA_DIR", oldDataDir_.c_str(), 1);
    }
    interfaces::Settings::Global().Reset();
  }

  void UseFake(platform::Error startErr = {}, platform::Error stopErr = {}) {
    SetServerFactory([this, startErr, stopErr] {
      return std::make_unique<FakeServer>(&calls_, startErr, stopErr);
    });
  }

  // Runs Execute on a task and collects its reports.
  struct Run {
    platform::Chan<svcmgr::ChangeRequest> requests{0};
    platform::Chan<svcmgr::StatusReport> status{64};
    std::pair<bool, uint32_t> result{true, 99};
    std::thread task;
    void Start() {
      task = std::thread([this] {
        SvcHandler h(true);
        result = h.Execute({"is", "manual-started"}, requests, status);
        status.Close();
      });
    }
    svcmgr::StatusReport Next() {
      auto r = status.Recv(platform::Background());
      EXPECT_TRUE(r);
      return r ? *r : svcmgr::StatusReport{};
    }
    void Send(svcmgr::Cmd c, svcmgr::State s = svcmgr::State::Running, uint32_t accepts = 7) {
      svcmgr::ChangeRequest req;
      req.Request = c;
      req.CurrentStatus.CurrentState = s;
      req.CurrentStatus.Accepts = accepts;
      ASSERT_TRUE(requests.Send(platform::Background(), req));
    }
  };

  std::string root_, oldDataDir_;
  FakeCalls calls_;
};

TEST_F(ServiceTest, HandlerRunsUntilStopAndAnswersOtherRequests) {
  UseFake();
  Run run;
  run.Start();
  auto r = run.Next();
  EXPECT_EQ(r.CurrentState, svcmgr::State::StartPending);
  EXPECT_EQ(r.Accepts, 0u);
  r = run.Next();
  EXPECT_EQ(r.CurrentState, svcmgr::State::Running);
  EXPECT_EQ(r.Accepts, 7u);

  // Interrogate: the current status, reported twice.
  auto begin = std::chrono::steady_clock::now();
  run.Send(svcmgr::Cmd::Interrogate, svcmgr::State::Running, 7);
  EXPECT_EQ(run.Next().CurrentState, svcmgr::State::Running);
  EXPECT_EQ(run.Next().CurrentState, svcmgr::State::Running);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);

  testing::internal::CaptureStdout();
  run.Send(svcmgr::Cmd::Pause);
  run.Send(svcmgr::Cmd::Continue);
  run.Send(svcmgr::Cmd::Stop);
  EXPECT_EQ(run.Next().CurrentState, svcmgr::State::StopPending);
  EXPECT_EQ(run.Next().CurrentState, svcmgr::State::Stopped);
  run.task.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "unexpected control request #2\nunexpected control request #3\n");
  EXPECT_EQ(run.result, std::make_pair(false, 0u));
  EXPECT_EQ(calls_.starts.load(), 1);
  EXPECT_EQ(calls_.stops.load(), 1);
}

TEST_F(ServiceTest, FailedStartEndsAtOnceWithExitCodeZero) {
  UseFake(platform::errors::New("metadata database does not exist"));
  Run run;
  run.Start();
  EXPECT_EQ(run.Next().CurrentState, svcmgr::State::StartPending);
  run.task.join();
  EXPECT_FALSE(run.status.Recv(platform::Background()));  // nothing else reported
  EXPECT_EQ(run.result, std::make_pair(false, 0u));
  EXPECT_EQ(calls_.stops.load(), 0);
}

TEST_F(ServiceTest, StopErrorGivesExitCodeOneAndClosedRequestsStop) {
  UseFake({}, platform::errors::New("stuck"));
  Run run;
  run.Start();
  run.Next();
  run.Next();
  run.requests.Close();  // no more requests: as for stop
  run.task.join();
  EXPECT_EQ(run.result, std::make_pair(false, 1u));
  EXPECT_EQ(calls_.stops.load(), 1);
}

TEST_F(ServiceTest, StatusOfUnknownAndUnreadableServices) {
  auto s = ServiceStatus();
  EXPECT_EQ(s.number, 9);
  EXPECT_EQ(s.word, "non-existent");
  EXPECT_FALSE(s.err);
  EXPECT_FALSE(fs::exists(root_ + "/services")) << "a status query created the state folder";
  std::ofstream(root_ + "/services") << "not a folder";
  s = ServiceStatus();
  EXPECT_EQ(s.number, 0);
  EXPECT_EQ(s.word, "unknown");
  EXPECT_TRUE(s.err);
}

TEST_F(ServiceTest, InstallCreatesOnceAndKeepsTheFirstCommandLine) {
  SetServiceName("kx-quillad");
  interfaces::Settings::Global().SetString("cfg", "conf/first.yaml");
  auto first = InstallService(nullptr);
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(UnitActionWord(first.action), "created");

  interfaces::Settings::Global().SetString("cfg", "/elsewhere/second.yaml");
  auto second = InstallService(nullptr);
  ASSERT_FALSE(second.err) << second.err.Message();
  EXPECT_EQ(UnitActionWord(second.action), "unchanged");

  auto mgr = svcmgr::Manager::Open(ServiceStateDir());
  ASSERT_TRUE(mgr);
  auto cfg = (*mgr)->QueryConfig("kx-quillad");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->CommandLine.size(), 4u);
  EXPECT_EQ(cfg->CommandLine[0], exePath().value());
  EXPECT_EQ(cfg->CommandLine[1], "serve");
  EXPECT_EQ(cfg->CommandLine[2], "-c");
  EXPECT_EQ(cfg->CommandLine[3], (fs::current_path() / "conf/first.yaml").string());
  EXPECT_EQ(cfg->DisplayName, "QuillaDB Server");
  EXPECT_EQ(cfg->Start, svcmgr::StartType::Automatic);
  EXPECT_TRUE(cfg->Dependencies.empty());
  auto rec = (*mgr)->QueryRecovery("KX-QUILLAD");
  ASSERT_TRUE(rec);
  svcmgr::Recovery want{{{svcmgr::RecoveryType::Restart, 5s},
                         {svcmgr::RecoveryType::Restart, 30s},
                         {svcmgr::RecoveryType::Restart, 60s}},
                        120s};
  EXPECT_EQ(*rec, want);

  auto status = ServiceStatus();
  EXPECT_EQ(status.number, 1);
  EXPECT_EQ(status.word, "stopped");
  auto stop = controlService(svcmgr::Cmd::Stop, svcmgr::State::Stopped);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "could not send control=1: The service has not been started.");

  ASSERT_TRUE(RemoveService(nullptr));
  EXPECT_EQ(ServiceStatus().number, 9);
  EXPECT_TRUE(RemoveService(nullptr));  // a missing service is no error
  auto start = StartService(nullptr);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(),
            "could not access service: The specified service does not exist as an installed "
            "service.");
}

TEST_F(ServiceTest, CompleteArgsUseTheWorkingFolderWithoutConfiguration) {
  EXPECT_EQ(getCompleteArgs(),
            (std::vector<std::string>{"serve", "-c", fs::current_path().string()}));
}

}  // namespace
}  // namespace quillad::service
