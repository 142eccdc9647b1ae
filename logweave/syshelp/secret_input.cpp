#include "logweave/syshelp/secret_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fileio.h"
#include "platform/net.h"

namespace logweave::syshelp {

const platform::Error ErrNoTerminal =
    platform::Error::Sentinel("no terminal available to prompt for a secret");

namespace {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the prompt is a courtesy; the read decides
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

platform::Result<std::string> ReadSecretFromTerminalFds(int inFd, int promptFd,
                                                        std::string_view prompt) {
  termios saved;
  if (::tcgetattr(inFd, &saved) != 0) return platform::Fail(ErrNoTerminal);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  if (::tcsetattr(inFd, TCSAFLUSH, &quiet) != 0) return platform::Fail(ErrNoTerminal);
  WriteAll(promptFd, prompt);

  std::string line;
  platform::Error err;
  for (;;) {
    char c;
    ssize_t n = ::read(inFd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = platform::ErrnoErr(errno, "read");
      break;
    }
    if (n == 0 || c == '\n') break;
    line += c;
  }
  ::tcsetattr(inFd, TCSAFLUSH, &saved);
  WriteAll(promptFd, "\n");
  if (err) return platform::Fail(err);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

platform::Result<std::string> ReadSecretFromTerminal(std::string_view prompt) {
  return ReadSecretFromTerminalFds(STDIN_FILENO, STDERR_FILENO, prompt);
}

platform::Result<std::string> ResolveSecret(std::string_view value, const std::string& filePath,
                                            std::string_view prompt) {
  if (!value.empty()) return std::string(value);
  if (filePath.empty()) return ReadSecretFromTerminal(prompt);
  auto content = platform::ReadFile(filePath);
  if (!content) {
    return platform::Fail(
        platform::errors::Errorf("cannot read the secret file %s: %w", filePath, content.error()));
  }
  while (!content->empty() && (content->back() == '\n' || content->back() == '\r')) {
    content->pop_back();
  }
  return std::move(*content);
}

}  // namespace logweave::syshelp
