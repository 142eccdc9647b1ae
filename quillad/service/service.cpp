#include "quillad/service/service.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "kitbag/folders.h"
#include "quillad/interfaces/settings.h"
#include "quillad/server/database_daemon.h"
#include "quillad/server/paths.h"

namespace quillad::service {

namespace svcmgr = platform::svcmgr;
namespace errors = platform::errors;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

std::mutex gNameMu;
std::string& NameRef() {
  static auto* name = new std::string(kDefaultServiceName);
  return *name;
}

// Set when a stop under the service manager overran its bound.
std::atomic<bool> gStopOverran{false};

std::mutex gFactoryMu;
ServerFactory& FactoryRef() {
  static auto* f = new ServerFactory([] { return server::NewDatabaseDaemon(); });
  return *f;
}

std::unique_ptr<interfaces::Server> MakeServer() {
  std::lock_guard g(gFactoryMu);
  return FactoryRef()();
}

platform::Result<std::unique_ptr<svcmgr::Manager>> Connect() {
  return svcmgr::Manager::Open(ServiceStateDir());
}

// Whether the service manager has any state yet; without it no service
// exists, and looking one up should not create the folder.
bool ManagerHasState() {
  std::error_code ec;
  return std::filesystem::exists(ServiceStateDir(), ec) || ec;
}

// Runs HandleStop in a task of its own and waits at most `bound` for it;
// the returned error is then `onTimeout`. The task only uses the server, it
// never owns it: a stop that finishes in time is joined and the caller keeps
// the server; a stop that overruns keeps running while the program ends at
// once (ErrStopTimedOut), so the server is deliberately never destroyed.
Error StopWithin(std::unique_ptr<interfaces::Server> srv, std::chrono::seconds bound,
                 const Error& onTimeout) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread task([s = srv.get(), outcome] {
    auto st = s->HandleStop();
    std::lock_guard g(outcome->mu);
    outcome->err = st ? Error() : st.error();
    outcome->done = true;
    outcome->cv.notify_all();
  });
  std::unique_lock lk(outcome->mu);
  if (!outcome->cv.wait_for(lk, bound, [&] { return outcome->done; })) {
    lk.unlock();
    task.detach();
    (void)srv.release();  // still in use by the stuck stop; the process ends without it
    return onTimeout;
  }
  lk.unlock();
  task.join();
  return outcome->err;
}

const char* StateWord(int n) {
  switch (n) {
    case 1:
      return "stopped";
    case 2:
      return "start pending";
    case 3:
      return "stop pending";
    case 4:
      return "running";
    case 5:
      return "continue pending";
    case 6:
      return "pause pending";
    case 7:
      return "paused";
    default:
      return "unknown";
  }
}

}  // namespace

std::string CurrentServiceName() {
  std::lock_guard g(gNameMu);
  return NameRef();
}

void SetServiceName(std::string name) {
  std::lock_guard g(gNameMu);
  NameRef() = std::move(name);
}

std::string ServiceStateDir() { return kitbag::DataDir() + "/services"; }

std::string_view UnitActionWord(UnitAction a) {
  return a == UnitAction::Created ? "created" : "unchanged";
}

void SetServerFactory(ServerFactory f) {
  std::lock_guard g(gFactoryMu);
  FactoryRef() = std::move(f);
}

Status RunService(const std::shared_ptr<logweave::Logger>&) {
  auto underManager = svcmgr::IsServiceProcess();
  if (!underManager) return Fail(underManager.error());
  if (*underManager) {
    SvcHandler h(true);
    if (auto st = svcmgr::RunDispatcher(CurrentServiceName(), h); !st) return st;
    if (gStopOverran.load()) return Fail(ErrStopTimedOut);
    return Ok();
  }

  std::unique_ptr<interfaces::Server> srv = MakeServer();
  if (auto st = srv->Start(); !st) return st;
  auto signals = svcmgr::ConsoleSignals::Install();
  if (!signals) return Fail(signals.error());
  (*signals)->Wait(platform::Background());
  // Later signals are swallowed while `signals` lives, so a second Ctrl+C
  // does not cut the stop short.
  Error err = StopWithin(std::move(srv), kStopBound, ErrStopTimedOut);
  if (err) return Fail(err);
  return Ok();
}

std::pair<bool, uint32_t> SvcHandler::Execute(const std::vector<std::string>&,
                                              platform::Chan<svcmgr::ChangeRequest>& requests,
                                              platform::Chan<svcmgr::StatusReport>& status) {
  auto bg = platform::Background();
  // A report fails only once the dispatcher has closed the channel, when
  // nobody reads reports any more: the reports below ignore that.
  (void)status.Send(bg, {svcmgr::State::StartPending, 0});
  std::unique_ptr<interfaces::Server> srv = MakeServer();
  if (auto st = srv->Start(); !st) return {false, 0};
  constexpr uint32_t kAccepted =
      svcmgr::kAcceptStop | svcmgr::kAcceptShutdown | svcmgr::kAcceptPauseAndContinue;
  (void)status.Send(bg, {svcmgr::State::Running, kAccepted});
  for (;;) {
    auto req = requests.Recv(bg);
    if (!req) break;  // no more requests can come: as for stop
    if (req->Request == svcmgr::Cmd::Interrogate) {
      svcmgr::StatusReport cur{req->CurrentStatus.CurrentState, req->CurrentStatus.Accepts};
      (void)status.Send(bg, cur);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)status.Send(bg, cur);
      continue;
    }
    if (req->Request == svcmgr::Cmd::Stop || req->Request == svcmgr::Cmd::Shutdown) break;
    std::cout << "unexpected control request #" << static_cast<uint32_t>(req->Request) << std::endl;
  }
  (void)status.Send(bg, {svcmgr::State::StopPending, 0});
  Error err = StopWithin(std::move(srv), kStopBound, platform::ErrDeadlineExceeded);
  if (err == platform::ErrDeadlineExceeded) gStopOverran.store(true);
  (void)status.Send(bg, {svcmgr::State::Stopped, 0});
  return {false, err ? 1u : 0u};
}

platform::Result<std::string> exePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(errors::New(ec.message()));
  auto st = std::filesystem::status(p, ec);
  if (ec) return Fail(errors::New(ec.message()));
  if (std::filesystem::is_directory(st))
    return Fail(errors::Errorf("%s is a directory", p.string()));
  return p.string();
}

std::vector<std::string> getCompleteArgs() {
  auto abs = server::AbsolutePath(interfaces::Settings::Global().GetString("cfg"));
  if (!abs) {
    std::cout << abs.error().Message() << std::endl;
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return {"serve", "-c", *abs};
}

InstallOutcome InstallService(const std::shared_ptr<logweave::Logger>&) {
  InstallOutcome out;
  auto exe = exePath();
  if (!exe) {
    out.err = exe.error();
    return out;
  }
  auto mgr = Connect();
  if (!mgr) {
    out.err = mgr.error();
    return out;
  }
  const std::string name = CurrentServiceName();
  svcmgr::Recovery recovery{{{svcmgr::RecoveryType::Restart, std::chrono::seconds(5)},
                             {svcmgr::RecoveryType::Restart, std::chrono::seconds(30)},
                             {svcmgr::RecoveryType::Restart, std::chrono::seconds(60)}},
                            std::chrono::seconds(120)};
  if ((*mgr)->QueryConfig(name)) {
    // An existing registration keeps its command line; only the recovery
    // actions are refreshed.
    out.action = UnitAction::Unchanged;
    if (auto st = (*mgr)->SetRecovery(name, recovery); !st) {
      out.err = errors::Errorf(
          "service already installed, but unable to set its recovery actions: %v", st.error());
    }
    return out;
  }
  svcmgr::Config cfg;
  cfg.CommandLine.push_back(*exe);
  for (auto& a : getCompleteArgs()) cfg.CommandLine.push_back(a);
  cfg.DisplayName = std::string(kDisplayName);
  cfg.Description = std::string(kDescription);
  cfg.Start = svcmgr::StartType::Automatic;
  cfg.ErrorControl = 0;
  if (auto st = (*mgr)->Create(name, cfg); !st) {
    out.err = st.error();
    return out;
  }
  out.action = UnitAction::Created;
  if (auto st = (*mgr)->SetRecovery(name, recovery); !st) {
    out.err = errors::Errorf("service created, but unable to set recovery actions: %v", st.error());
  }
  return out;
}

Status RemoveService(const std::shared_ptr<logweave::Logger>&) {
  if (!ManagerHasState()) return Ok();
  if (ServiceStatus().number == static_cast<int>(svcmgr::State::Running)) {
    if (auto st = controlService(svcmgr::Cmd::Stop, svcmgr::State::Stopped); !st) return st;
  }
  auto mgr = Connect();
  if (!mgr) return Fail(mgr.error());
  auto st = (*mgr)->Delete(CurrentServiceName());
  if (!st && st.error().Is(svcmgr::ErrServiceDoesNotExist)) return Ok();
  return st;
}

Status StartService(const std::shared_ptr<logweave::Logger>&) {
  if (!ManagerHasState()) {
    return Fail(errors::Errorf("could not access service: %v", svcmgr::ErrServiceDoesNotExist));
  }
  auto mgr = Connect();
  if (!mgr) return Fail(mgr.error());
  const std::string name = CurrentServiceName();
  if (auto q = (*mgr)->Query(name); !q) {
    return Fail(errors::Errorf("could not access service: %v", q.error()));
  }
  if (auto st = (*mgr)->Start(name, {"is", "manual-started"}); !st) {
    return Fail(errors::Errorf("could not start service: %v", st.error()));
  }
  return Ok();
}

Status controlService(svcmgr::Cmd code, svcmgr::State wanted) {
  if (!ManagerHasState()) {
    return Fail(errors::Errorf("could not access service: %v", svcmgr::ErrServiceDoesNotExist));
  }
  auto mgr = Connect();
  if (!mgr) return Fail(mgr.error());
  const std::string name = CurrentServiceName();
  if (auto q = (*mgr)->Query(name); !q) {
    return Fail(errors::Errorf("could not access service: %v", q.error()));
  }
  auto status = (*mgr)->Control(name, code);
  if (!status) {
    return Fail(errors::Errorf("could not send control=%d: %v", static_cast<uint32_t>(code),
                               status.error()));
  }
  svcmgr::State state = status->CurrentState;
  auto deadline = std::chrono::steady_clock::now() + kStopBound;
  while (state != wanted) {
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(errors::Errorf("timeout waiting for service to go to state=%d",
                                 static_cast<uint32_t>(wanted)));
    }
    std::this_thread::sleep_for(kControlPoll);
    auto q = (*mgr)->Query(name);
    if (!q) return Fail(errors::Errorf("could not retrieve service status: %v", q.error()));
    state = q->CurrentState;
  }
  return Ok();
}

StatusOutcome ServiceStatus() {
  if (!ManagerHasState()) return {9, "non-existent", Error()};
  auto mgr = Connect();
  if (!mgr) return {0, "unknown", mgr.error()};
  auto q = (*mgr)->Query(CurrentServiceName());
  if (!q) {
    if (q.error().Is(svcmgr::ErrServiceDoesNotExist)) return {9, "non-existent", Error()};
    return {0, "unknown", errors::Errorf("could not query service status: %v", q.error())};
  }
  int n = static_cast<int>(q->CurrentState);
  if (n < 1 || n > 7) return {0, "unknown", Error()};
  return {n, StateWord(n), Error()};
}

}  // namespace quillad::service
