#include "kx-shared/util/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/format.h"
#include "platform/net.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace kxshared::util {

std::string CommandExitError::Message() const {
  if (signal_ == SIGKILL) return "signal: killed";
  if (signal_ != 0) return platform::Sprintf("signal: %s", ::strsignal(signal_));
  return platform::Sprintf("exit status %d", exitCode_);
}

CommandResult ExecuteCommand(std::string_view program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) {
  CommandResult res;
  if (program == "systemctl") {
    const char* v = std::getenv("NO_SYSTEMD");
    if (v != nullptr && *v != '\0') return res;
  }
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    res.err = platform::ErrnoErr(errno, "pipe");
    return res;
  }
  platform::UniqueFd outR(outPipe[0]), outW(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    res.err = platform::ErrnoErr(errno, "pipe");
    return res;
  }
  platform::UniqueFd errR(errPipe[0]), errW(errPipe[1]);

  std::vector<std::string> argv{std::string(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.Get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errW.Get(), 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  outW.Reset();
  errW.Reset();
  if (rc != 0) {
    res.err = platform::errors::Errorf("exec: %q: %w", program, platform::ErrnoErr(rc));
    return res;
  }

  std::string errText;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  pollfd fds[2] = {{outR.Get(), POLLIN, 0}, {errR.Get(), POLLIN, 0}};
  std::string* sinks[2] = {&res.output, &errText};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // After the kill, wait for the pipes to close (a grandchild may hold
    // them: give it a short while).
    int wait = killed ? 1000 : static_cast<int>(left.count());
    int r = ::poll(fds, 2, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && killed) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    res.err = platform::Error(
        std::make_shared<CommandExitError>(-1, WTERMSIG(status), std::move(errText)));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.err = platform::Error(
        std::make_shared<CommandExitError>(WEXITSTATUS(status), 0, std::move(errText)));
  }
  return res;
}

}  // namespace kxshared::util
