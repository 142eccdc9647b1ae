// Starting a service: its dependencies first, then its command line as a
// detached process whose pid record is on disk before the program runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <thread>

#include "platform/net.h"
#include "platform/svcmgr_manager.h"
#include "platform/svcmgr_store.h"

extern char** environ;

namespace platform::svcmgr {

using namespace detail;

namespace {

constexpr auto kDependencyWait = std::chrono::seconds(30);
constexpr int kMaxDependencyDepth = 16;

// Reads a whole value from a pipe, retrying on EINTR; the count read.
ssize_t ReadAll(int fd, void* buf, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Two ends of a pipe.
struct PipeFds {
  UniqueFd r, w;
};
Result<PipeFds> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  return PipeFds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Runs argv as a detached process in a new session and returns its pid once
// the pid record is on disk; the program is executed only after that, so
// the program always finds its own record. Between fork and exec only
// async-signal-safe calls are made (the caller may have threads).
Result<pid_t> SpawnDetached(const std::vector<std::string>& argv, const std::string& logPath,
                            const std::string& svcName, const std::string& dir,
                            const std::function<Status(pid_t)>& record) {
  std::vector<std::string> envStore;
  const std::string serviceVar = std::string(kEnvService) + "=";
  const std::string dirVar = std::string(kEnvDir) + "=";
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with(serviceVar) || kv.starts_with(dirVar)) continue;
    envStore.emplace_back(kv);
  }
  envStore.push_back(serviceVar + svcName);
  envStore.push_back(dirVar + dir);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = argv;
  std::vector<char*> args;
  for (auto& s : argStore) args.push_back(s.data());
  args.push_back(nullptr);
  const char* program = argStore.front().c_str();

  UniqueFd logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (!logFd) return Fail(SysError("open service log " + logPath, errno));
  UniqueFd nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!nullFd) return Fail(SysError("open /dev/null", errno));
  // pidPipe: the first child reports the service's pid; goPipe: the service
  // process waits for the go (or its closing) before it runs the program;
  // errPipe: exec's failure comes back (a successful exec closes it).
  auto pidPipe = MakePipe();
  if (!pidPipe) return Fail(pidPipe.error());
  auto goPipe = MakePipe();
  if (!goPipe) return Fail(goPipe.error());
  auto errPipe = MakePipe();
  if (!errPipe) return Fail(errPipe.error());

  pid_t first = ::fork();
  if (first < 0) return Fail(SysError("fork", errno));
  if (first == 0) {
    // First child: a new session, then the service process, then leave so
    // that the service is nobody's child. No destructor runs here (_exit).
    ::setsid();
    pid_t second = ::fork();
    if (second == 0) {
      ::close(goPipe->w.Get());
      char go = 0;
      if (ReadAll(goPipe->r.Get(), &go, 1) != 1) _exit(127);  // the starter gave up
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
      }
      ::dup2(nullFd.Get(), 0);
      ::dup2(logFd.Get(), 1);
      ::dup2(logFd.Get(), 2);
      if (::chdir("/") != 0) _exit(127);
      ::execve(program, args.data(), envp.data());
      int e = errno;
      ssize_t w = ::write(errPipe->w.Get(), &e, sizeof e);
      (void)w;  // the starter reads a short answer as "could not run" as well
      _exit(127);
    }
    int32_t v = second > 0 ? static_cast<int32_t>(second) : -errno;
    ssize_t w = ::write(pidPipe->w.Get(), &v, sizeof v);
    (void)w;  // a short answer reads as a failed fork in the starter
    _exit(second > 0 ? 0 : 1);
  }

  pidPipe->w.Reset();
  errPipe->w.Reset();
  goPipe->r.Reset();
  int wstatus = 0;
  while (::waitpid(first, &wstatus, 0) < 0 && errno == EINTR) {
  }
  int32_t v = 0;
  ssize_t n = ReadAll(pidPipe->r.Get(), &v, sizeof v);
  if (n != static_cast<ssize_t>(sizeof v) || v <= 0) {
    return Fail(SysError("fork", v < 0 ? -v : EAGAIN));
  }
  pid_t pid = v;
  // On failure the go pipe closes unused, which makes the process leave.
  if (auto st = record(pid); !st) return Fail(st.error());
  char go = 'g';
  ssize_t w;
  do {
    w = ::write(goPipe->w.Get(), &go, 1);
  } while (w < 0 && errno == EINTR);
  goPipe->w.Reset();
  int execErr = 0;
  n = ReadAll(errPipe->r.Get(), &execErr, sizeof execErr);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    return Fail(errors::Errorf("could not run %s: %w", argv.front(), ErrnoErr(execErr)));
  }
  return pid;
}

}  // namespace

Status Manager::Start(std::string_view name, const std::vector<std::string>& args) {
  return StartWithDeps(name, args, 0);
}

Status Manager::StartWithDeps(std::string_view name, const std::vector<std::string>& args,
                              int depth) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  std::string key = KeyOf(name);
  std::optional<RegRecord> reg;
  {
    StateLock lock(dir_);
    auto q = QueryLocked(key);
    if (!q) return Fail(q.error());
    reg = LoadReg(dir_, key);
    if (!reg) return Fail(ErrServiceDoesNotExist);
  }
  if (reg->deletePending) return Fail(ErrServiceMarkedForDelete);
  if (reg->cfg.Start == StartType::Disabled) return Fail(ErrServiceDisabled);

  // Dependencies first, each waited for until it runs.
  for (const std::string& dep : reg->cfg.Dependencies) {
    if (depth >= kMaxDependencyDepth) return Fail(ErrServiceDependencyFail);
    auto dq = Query(dep);
    if (!dq) return Fail(ErrServiceDependencyDeleted);
    if (dq->CurrentState == State::Running) continue;
    if (dq->CurrentState == State::Stopped) {
      auto st = StartWithDeps(dep, {}, depth + 1);
      if (!st && !st.error().Is(ErrServiceAlreadyRunning)) {
        if (st.error().Is(ErrServiceDependencyDeleted)) return st;
        return Fail(ErrServiceDependencyFail);
      }
    }
    auto deadline = std::chrono::steady_clock::now() + kDependencyWait;
    for (;;) {
      auto s = Query(dep);
      if (!s) return Fail(ErrServiceDependencyDeleted);
      if (s->CurrentState == State::Running) break;
      if (s->CurrentState == State::Stopped || std::chrono::steady_clock::now() > deadline) {
        return Fail(ErrServiceDependencyFail);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  StateLock lock(dir_);
  auto q = QueryLocked(key);
  if (!q) return Fail(q.error());
  if (q->CurrentState != State::Stopped) return Fail(ErrServiceAlreadyRunning);
  reg = LoadReg(dir_, key);
  if (!reg) return Fail(ErrServiceDoesNotExist);
  if (reg->deletePending) return Fail(ErrServiceMarkedForDelete);
  Paths p = PathsOf(dir_, key);
  ::unlink(p.status.c_str());
  std::string boot = BootId();
  auto record = [&](pid_t pid) -> Status {
    auto info = ReadProc(pid);
    if (!info) return Fail(errors::Errorf("service process %d vanished", pid));
    return SavePidRecord(p.pid, PidRecord{pid, info->startTime, boot, args});
  };
  auto pid = SpawnDetached(reg->cfg.CommandLine, p.log, reg->name, dir_, record);
  if (!pid) {
    ::unlink(p.pid.c_str());
    return Fail(pid.error());
  }
  return Ok();
}

}  // namespace platform::svcmgr
