// Passphrase boxes against Debian's argon2 command: the command derives
// the same key from the same passphrase, salt and settings, and that key
// opens a box built around the salt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kitbag/keyring.h"
#include "logweave/syshelp/passphrase_box.h"
#include "platform/base64.h"
#include "platform/hex.h"

namespace {

using logweave::syshelp::PassphraseBox;

// The raw hex key the argon2 command prints (empty on failure).
std::string Argon2Command(const std::string& passphrase, const std::string& salt, int time,
                          int memoryLog2, int threads) {
  char cmd[512];
  std::snprintf(cmd, sizeof cmd, "printf %%s '%s' | argon2 '%s' -id -t %d -m %d -p %d -l 32 -r",
                passphrase.c_str(), salt.c_str(), time, memoryLog2, threads);
  FILE* p = ::popen(cmd, "r");
  if (!p) return {};
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  if (::pclose(p) != 0) return {};
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Argon2Command, DerivesTheBoxKey) {
  ASSERT_EQ(::access("/usr/bin/argon2", X_OK), 0) << "argon2 is not installed";
  const std::string pass = "correct horse battery";
  const std::string salt = "printable-salt16";  // 16 bytes, as a new box has
  // The new-box settings: 3 passes, 2^16 KiB, 4 lanes.
  const std::string cli = Argon2Command(pass, salt, 3, 16, 4);
  ASSERT_EQ(cli.size(), 64u) << cli;
  auto ours = logweave::syshelp::derivePassphraseKey(pass, salt, 3, 65536, 4);
  ASSERT_TRUE(ours) << ours.error().Message();
  EXPECT_EQ(platform::HexEncode(std::string_view(reinterpret_cast<const char*>(ours->data()), 32)),
            cli);

  // A box around that salt, sealed with the command's key, opens with the
  // passphrase.
  auto raw = platform::HexDecode(cli);
  ASSERT_TRUE(raw);
  kitbag::SecretKey key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  PassphraseBox box;
  box.KDF = "argon2id";
  box.Salt = platform::Base64Encode(salt, platform::Base64Form::RawStd);
  box.Time = 3;
  box.Memory = 65536;
  box.Threads = 4;
  box.Payload = *kitbag::EncryptStringK("the backup key", key);
  auto opened = box.Open(pass);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "the backup key");

  // Other settings agree as well.
  auto cheap = logweave::syshelp::derivePassphraseKey(pass, salt, 1, 1024, 2);
  ASSERT_TRUE(cheap);
  EXPECT_EQ(platform::HexEncode(std::string_view(reinterpret_cast<const char*>(cheap->data()), 32)),
            Argon2Command(pass, salt, 1, 10, 2));
}

}  // namespace
