// Control requests and stops: a signal to the service process, then a
// bounded wait for its handler's answer or for its end.
#include <signal.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "platform/svcmgr_manager.h"
#include "platform/svcmgr_store.h"

namespace platform::svcmgr {

using namespace detail;

namespace {

constexpr auto kKillWait = std::chrono::seconds(5);
constexpr auto kControlWait = std::chrono::seconds(30);

}  // namespace

Result<ServiceStatus> Manager::Control(std::string_view name, Cmd cmd) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  std::string key = KeyOf(name);
  std::optional<StateLock> lock(std::in_place, dir_);
  auto q = QueryLocked(key);
  if (!q) return Fail(q.error());
  if (cmd == Cmd::Shutdown) return Fail(ErrInvalidServiceControl);
  if (q->CurrentState == State::Stopped) return Fail(ErrServiceNotActive);
  if (cmd == Cmd::Interrogate) return *q;
  bool pending = q->CurrentState == State::StartPending || q->CurrentState == State::StopPending;
  int sig = 0;
  uint32_t need = 0;
  switch (cmd) {
    case Cmd::Stop:
      sig = SIGTERM;
      need = kAcceptStop;
      break;
    case Cmd::Pause:
      sig = SIGUSR1;
      need = kAcceptPauseAndContinue;
      break;
    case Cmd::Continue:
      sig = SIGUSR2;
      need = kAcceptPauseAndContinue;
      break;
    default:
      return Fail(ErrInvalidServiceControl);
  }
  if (pending || (q->Accepts & need) == 0) return Fail(ErrServiceCannotAcceptCtrl);
  if (cmd == Cmd::Stop) {
    auto deps = RunningDependents(key);
    if (!deps) return Fail(deps.error());
    if (!deps->empty()) return Fail(ErrDependentServicesRunning);
  }
  Paths p = PathsOf(dir_, key);
  uint64_t before = 0;
  if (auto s = LoadStatus(p.status)) before = s->acked;
  pid_t pid = q->ProcessId;
  if (::kill(pid, sig) != 0) {
    if (errno == ESRCH) return Fail(ErrServiceNotActive);
    return Fail(SysError("send control", errno));
  }
  lock.reset();
  // As on Windows, the request returns once the service's handler has taken
  // it; this also keeps requests in the order they were sent.
  auto deadline = std::chrono::steady_clock::now() + kControlWait;
  for (;;) {
    auto s = LoadStatus(p.status);
    if (s && s->status.ProcessId == pid && s->acked > before) {
      ServiceStatus now = s->status;
      if (now.CurrentState == State::Stopped) now.ProcessId = 0;
      return now;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Fail(ErrServiceRequestTimeout);
    auto alive = Query(name);
    if (!alive) return Fail(alive.error());
    if (alive->ProcessId != pid) return *alive;  // ended meanwhile
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status Manager::Stop(std::string_view name, std::chrono::milliseconds grace) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  std::string key = KeyOf(name);
  PidRecord rec;
  {
    StateLock lock(dir_);
    auto q = QueryLocked(key);
    if (!q) return Fail(q.error());
    if (q->CurrentState == State::Stopped) return Ok();
    auto deps = RunningDependents(key);
    if (!deps) return Fail(deps.error());
    if (!deps->empty()) return Fail(ErrDependentServicesRunning);
    auto r = LoadPidRecord(PathsOf(dir_, key).pid);
    if (!r || !RecordAlive(*r)) return Ok();
    rec = *r;
    // A process that is already gone (ESRCH) is what the wait below is for.
    ::kill(rec.pid, SIGTERM);
  }
  auto waitGone = [&](std::chrono::steady_clock::duration d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (RecordAlive(rec)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  if (!waitGone(grace)) {
    if (RecordAlive(rec)) ::kill(rec.pid, SIGKILL);
    if (!waitGone(kKillWait)) return Fail(ErrServiceRequestTimeout);
  }
  StateLock lock(dir_);
  (void)QueryLocked(key);  // settles the pid record (and a pending deletion)
  return Ok();
}

Status Manager::Restart(std::string_view name, std::chrono::milliseconds grace) {
  if (auto st = Stop(name, grace); !st) return st;
  return Start(name);
}

}  // namespace platform::svcmgr
