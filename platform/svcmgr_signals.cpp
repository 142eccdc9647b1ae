#include "platform/svcmgr_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/svcmgr_store.h"

namespace platform::svcmgr {

namespace {

// The write end of the live SignalPipe, for the handler.
std::atomic<int> gSignalFd{-1};

void OnSignal(int sig) {
  int saved = errno;
  int fd = gSignalFd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t w = ::write(fd, &b, 1);
    (void)w;  // a full pipe already holds signals for the reader
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalPipe>> SignalPipe::Install(const std::vector<int>& caught,
                                                        const std::vector<int>& ignored) {
  static std::mutex mu;
  std::lock_guard g(mu);
  if (gSignalFd.load() >= 0) return Fail(errors::New("signal handlers already installed"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(detail::SysError("pipe", errno));
  auto sp = std::unique_ptr<SignalPipe>(new SignalPipe(UniqueFd(fds[0]), UniqueFd(fds[1])));
  gSignalFd.store(sp->w_.Get());
  for (int sig : caught) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    ::sigaction(sig, &sa, &old);
    sp->saved_.emplace_back(sig, old);
  }
  for (int sig : ignored) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ::sigaction(sig, &sa, &old);
    sp->saved_.emplace_back(sig, old);
  }
  // Signals blocked in the calling thread would never reach the handler
  // from it; unblock ours here (other threads may still take them).
  sigset_t set;
  sigemptyset(&set);
  for (int sig : caught) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return sp;
}

SignalPipe::~SignalPipe() {
  for (auto& [sig, old] : saved_) ::sigaction(sig, &old, nullptr);
  gSignalFd.store(-1);
}

int SignalPipe::Next(std::chrono::milliseconds wait) {
  struct pollfd pfd {
    r_.Get(), POLLIN, 0
  };
  int r = ::poll(&pfd, 1, static_cast<int>(wait.count()));
  if (r <= 0) return 0;
  unsigned char b = 0;
  if (::read(r_.Get(), &b, 1) != 1) return 0;
  return b;
}

Result<std::unique_ptr<ConsoleSignals>> ConsoleSignals::Install() {
  auto sp = SignalPipe::Install({SIGINT, SIGTERM, SIGHUP}, {});
  if (!sp) return Fail(sp.error());
  return std::unique_ptr<ConsoleSignals>(new ConsoleSignals(std::move(*sp)));
}

ConsoleSignals::~ConsoleSignals() = default;

int ConsoleSignals::Wait(const Ctx& ctx) {
  while (first_ == 0) {
    if (ctx && ctx->Err()) return 0;
    first_ = pipe_->Next(std::chrono::milliseconds(100));
  }
  return first_;
}

}  // namespace platform::svcmgr
