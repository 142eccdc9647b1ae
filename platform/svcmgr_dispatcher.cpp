#include "platform/svcmgr_dispatcher.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/svcmgr_signals.h"
#include "platform/svcmgr_store.h"

namespace platform::svcmgr {

using namespace detail;

namespace {

struct ServiceEnv {
  std::string dir, name, key;
};

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::optional<ServiceEnv> ServiceEnvironment() {
  ServiceEnv e{EnvOr(kEnvDir), EnvOr(kEnvService), {}};
  if (e.dir.empty() || e.name.empty() || !ValidName(e.name)) return std::nullopt;
  e.key = KeyOf(e.name);
  return e;
}

// A control signal as the request the handler receives; nullopt for others.
std::optional<Cmd> RequestFor(int sig) {
  switch (sig) {
    case SIGTERM:
    case SIGINT:
      return Cmd::Stop;
    case SIGUSR1:
      return Cmd::Pause;
    case SIGUSR2:
      return Cmd::Continue;
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<bool> IsServiceProcess() {
  auto env = ServiceEnvironment();
  if (!env) return false;
  auto rec = LoadPidRecord(PathsOf(env->dir, env->key).pid);
  if (!rec || rec->pid != ::getpid()) return false;
  auto self = ReadProc(::getpid());
  if (!self) return Fail(errors::New("cannot read this process's status from /proc"));
  return self->startTime == rec->startTime && rec->bootId == BootId();
}

Status RunDispatcher(std::string_view, Handler& handler) {
  auto is = IsServiceProcess();
  if (!is) return Fail(is.error());
  if (!*is) return Fail(ErrNotServiceProcess);
  ServiceEnv env = *ServiceEnvironment();
  Paths paths = PathsOf(env.dir, env.key);
  std::vector<std::string> args;
  if (auto r = LoadPidRecord(paths.pid)) args = r->args;
  auto sp = SignalPipe::Install({SIGTERM, SIGINT, SIGUSR1, SIGUSR2}, {SIGHUP});
  if (!sp) return Fail(sp.error());

  std::mutex mu;
  StatusRecord current;  // guarded by mu
  current.status.CurrentState = State::StartPending;
  current.status.ProcessId = ::getpid();
  // Managers read the status file for the state and for the count of
  // requests taken. A failed write leaves them the previous report; the
  // next report writes the whole record again.
  auto publish = [&] { (void)SaveStatus(paths.status, current); };
  publish();

  Chan<ChangeRequest> requests(0);
  Chan<StatusReport> status(8);
  auto [ctx, cancel] = WithCancel(Background());
  bool specific = false;
  uint32_t code = 0;
  {
    // Both threads use this frame's state; they are stopped (requests and
    // reports closed, ctx cancelled) and joined before it goes, also when
    // Execute throws.
    std::jthread reporter([&] {
      for (;;) {
        auto rep = status.Recv(Background());
        if (!rep) return;
        std::lock_guard g(mu);
        current.status.CurrentState = rep->CurrentState;
        current.status.Accepts = rep->Accepts;
        publish();
      }
    });
    std::jthread listener([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto cmd = RequestFor((*sp)->Next(std::chrono::milliseconds(100)));
        if (!cmd) continue;
        ChangeRequest req;
        req.Request = *cmd;
        {
          std::lock_guard g(mu);
          req.CurrentStatus = current.status;
        }
        if (!requests.Send(ctx, req)) return;
        std::lock_guard g(mu);
        ++current.acked;
        publish();
      }
    });
    struct StopWorkers {
      std::jthread& listener;
      const CancelFunc& cancel;
      Chan<ChangeRequest>& requests;
      Chan<StatusReport>& status;
      ~StopWorkers() {
        listener.request_stop();
        cancel();
        requests.Close();
        status.Close();
      }
    } stopWorkers{listener, cancel, requests, status};

    std::tie(specific, code) = handler.Execute(args, requests, status);
  }  // stopWorkers, then listener and reporter are joined

  // The final report, after the workers: nothing overwrites it.
  std::lock_guard g(mu);
  current.status = ServiceStatus{};
  current.status.CurrentState = State::Stopped;
  current.status.ProcessId = ::getpid();
  current.status.Win32ExitCode = specific ? kExitServiceSpecific : code;
  current.status.ServiceSpecificExitCode = specific ? code : 0;
  publish();
  return Ok();
}

}  // namespace platform::svcmgr
