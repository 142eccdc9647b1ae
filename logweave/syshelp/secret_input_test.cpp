#include "logweave/syshelp/secret_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <future>

#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"

namespace logweave::syshelp {
namespace {

using platform::UniqueFd;

std::string ReadAvailable(int fd, int waitMs) {
  std::string out;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, waitMs) == 1) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    waitMs = 0;
  }
  return out;
}

TEST(SecretInput, ConsoleWithoutEcho) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  UniqueFd m(master), s(slave);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd promptR(pipeFds[0]), promptW(pipeFds[1]);

  auto read = std::async(std::launch::async, [&] {
    return ReadSecretFromTerminalFds(s.Get(), promptW.Get(), "Passphrase: ");
  });
  // The prompt comes once echo is off.
  std::string prompt;
  while (prompt.size() < 12) {
    std::string got = ReadAvailable(promptR.Get(), 5000);
    ASSERT_FALSE(got.empty());
    prompt += got;
  }
  EXPECT_EQ(prompt, "Passphrase: ");
  ASSERT_EQ(::write(m.Get(), "s3cret pass\n", 12), 12);
  auto r = read.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "s3cret pass");
  EXPECT_EQ(ReadAvailable(promptR.Get(), 1000), "\n");
  EXPECT_EQ(ReadAvailable(m.Get(), 0).find("s3cret"), std::string::npos);  // not echoed
}

TEST(SecretInput, NoTerminal) {
  platform::testing::TempDir dir;
  UniqueFd file(::open(dir.Write("in", "typed\n").c_str(), O_RDONLY | O_CLOEXEC));
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd promptR(pipeFds[0]), promptW(pipeFds[1]);
  auto r = ReadSecretFromTerminalFds(file.Get(), promptW.Get(), "Passphrase: ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no terminal available to prompt for a secret");
  char c;
  EXPECT_EQ(::read(promptR.Get(), &c, 1), -1);  // no prompt written
}

TEST(SecretInput, ResolveSecret) {
  platform::testing::TempDir dir;
  std::string file = dir.Write("secret", "top secret \r\n\n");
  EXPECT_EQ(*ResolveSecret("given", file, "p: "), "given");  // file and console ignored
  EXPECT_EQ(*ResolveSecret("", file, "p: "), "top secret ");
  auto missing = ResolveSecret("", dir.Path("nope"), "p: ");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("cannot read the secret file " +
                                                    dir.Path("nope") + ": "))
      << missing.error().Message();
}

}  // namespace
}  // namespace logweave::syshelp
