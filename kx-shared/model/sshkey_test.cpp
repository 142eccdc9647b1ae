#include "kx-shared/model/sshkey.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "kx-shared/model/test_util.h"
#include "platform/base64.h"
#include "platform/fileio.h"
#include "platform/testing/temp_dir.h"

namespace kxshared::model {
namespace {

using testutil::HaveTool;
using testutil::RunTool;
using testutil::TrimNewlines;

// The file's content, or "" when it cannot be read.
std::string ReadFile(const std::string& path) { return platform::ReadFile(path).value_or(""); }

struct GeneratedKey {
  std::string name;
  std::string pubLine;      // the .pub file
  std::string rfc4716;      // ssh-keygen -e
  std::string fingerprint;  // from ssh-keygen -lf
  std::string ppk3, ppk2Encrypted;
};

// Keys made by ssh-keygen and puttygen once for the whole suite.
class SSHKeyTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveTool("ssh-keygen")) return;
    tmp_ = std::make_unique<platform::testing::TempDir>("sshkeys");
    dir_ = tmp_->path();
    havePutty_ = HaveTool("puttygen");
    tmp_->Write("pass", "passphrase\n");
    struct Spec {
      const char* name;
      const char* args;
    } specs[] = {{"ed25519", "-t ed25519"},
                 {"ecdsa256", "-t ecdsa -b 256"},
                 {"ecdsa384", "-t ecdsa -b 384"},
                 {"ecdsa521", "-t ecdsa -b 521"},
                 {"rsa", "-t rsa -b 2048"}};
    for (const auto& s : specs) {
      std::string f = dir_ + "/" + s.name;
      if (!RunTool("ssh-keygen -q " + std::string(s.args) + " -N '' -C 'user@example " + s.name +
                   "' -f " + f + " >/dev/null")) {
        continue;
      }
      GeneratedKey k;
      k.name = s.name;
      k.pubLine = ReadFile(f + ".pub");
      k.rfc4716 = RunTool("ssh-keygen -e -f " + f + ".pub").value_or("");
      auto lf = RunTool("ssh-keygen -lf " + f + ".pub").value_or("");
      std::istringstream is(lf);
      std::string bits;
      is >> bits >> k.fingerprint;
      if (havePutty_) {
        RunTool("puttygen " + f + " -O private -o " + f + ".v3.ppk");
        RunTool("puttygen " + f + " -O private --ppk-param version=2 --new-passphrase " + dir_ +
                "/pass -o " + f + ".v2.ppk");
        k.ppk3 = ReadFile(f + ".v3.ppk");
        k.ppk2Encrypted = ReadFile(f + ".v2.ppk");
      }
      keys_.push_back(k);
    }
  }
  static void TearDownTestSuite() { tmp_.reset(); }
  void SetUp() override {
    if (keys_.empty()) GTEST_SKIP() << "ssh-keygen (openssh-client) not installed";
  }

  static inline std::unique_ptr<platform::testing::TempDir> tmp_;
  static inline std::string dir_;
  static inline bool havePutty_ = false;
  static inline std::vector<GeneratedKey> keys_;
};

TEST_F(SSHKeyTools, AuthorizedKeyLinesMatchSshKeygenFingerprint) {
  ASSERT_EQ(keys_.size(), 5u);
  for (const auto& k : keys_) {
    ASSERT_EQ(k.fingerprint.rfind("SHA256:", 0), 0u) << k.name;
    auto parsed = ParseSSH2OrAuthorizedKey(k.pubLine);
    ASSERT_TRUE(parsed) << k.name << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->key.FingerprintSHA256(), k.fingerprint) << k.name;
    EXPECT_EQ(parsed->comment, "user@example " + k.name);

    auto withOptions = ParseAuthorizedKey(
        "# comment line\n\nfrom=\"10.0.0.1,10.0.0.2\",command=\"echo a b\",no-pty " + k.pubLine);
    ASSERT_TRUE(withOptions) << k.name;
    EXPECT_EQ(withOptions->key.FingerprintSHA256(), k.fingerprint);
    EXPECT_EQ(withOptions->options, (std::vector<std::string>{"from=\"10.0.0.1,10.0.0.2\"",
                                                              "command=\"echo a b\"", "no-pty"}));
    // The one-line form re-reads to the same key.
    auto again = ParseAuthorizedKey(parsed->key.AuthorizedKeyLine());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key.wire, parsed->key.wire);
  }
}

TEST_F(SSHKeyTools, Rfc4716BlocksMatchSshKeygenFingerprint) {
  for (const auto& k : keys_) {
    ASSERT_FALSE(k.rfc4716.empty()) << k.name;
    auto parsed = ParseSSH2OrAuthorizedKey(k.rfc4716);
    ASSERT_TRUE(parsed) << k.name << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->key.FingerprintSHA256(), k.fingerprint) << k.name;
    EXPECT_EQ(parsed->comment, kSSH2ImportComment);
    // Windows line ends and a continued header line change nothing.
    std::string crlf;
    for (char c : k.rfc4716) {
      if (c == '\n') crlf += "\r";
      crlf += c;
    }
    auto withCr = ParseSSH2OrAuthorizedKey(crlf);
    ASSERT_TRUE(withCr) << k.name;
    EXPECT_EQ(withCr->key.FingerprintSHA256(), k.fingerprint);
  }
}

TEST_F(SSHKeyTools, PuttyFilesV2AndV3MatchSshKeygenFingerprint) {
  if (!havePutty_) GTEST_SKIP() << "puttygen (Debian package putty-tools) not installed";
  for (const auto& k : keys_) {
    for (const auto* text : {&k.ppk3, &k.ppk2Encrypted}) {
      ASSERT_FALSE(text->empty()) << k.name;
      auto ppk = ReadPuttyKeyFile(*text);
      ASSERT_TRUE(ppk) << k.name << ": " << ppk.error().Message();
      EXPECT_EQ(ppk->version, text == &k.ppk3 ? 3 : 2);
      EXPECT_EQ(ppk->encryption, text == &k.ppk3 ? "none" : "aes256-cbc");
      auto key = ParseSSHPublicKey(ppk->publicBlob);
      ASSERT_TRUE(key) << k.name;
      EXPECT_EQ(key->FingerprintSHA256(), k.fingerprint) << k.name;
    }
  }
}

TEST(SSHKey, RefusalTable) {
  const std::string ed = "AAAAC3NzaC1lZDI1NTE5AAAAIKWqN6rPSLaSpxdZ3nIewmf1au59Pug/OhFaWUq1Dj7Z";
  auto edWire = *platform::Base64Decode(ed);
  struct Case {
    std::string in;
    std::string wantErr;
  } cases[] = {
      {"", "ssh: no key found"},
      {"# only a comment", "ssh: no key found"},
      {"ssh-ed25519", "ssh: no key found"},
      {"ssh-ed25519 !!!notbase64", "ssh: no key found"},
      {"ssh-ed25519 " + platform::Base64Encode(edWire + "x"), "ssh: no key found"},
      {"---- BEGIN SSH2 PUBLIC KEY ----\nAAAA!!\n---- END SSH2 PUBLIC KEY ----",
       "detected SSH2 format, but contains invalid base64 content:"},
      {"---- BEGIN SSH2 PUBLIC KEY ----\nAAAAB3Nz\n---- END SSH2 PUBLIC KEY ----",
       "failed to parse public key from SSH2 format: ssh: short read"},
  };
  for (const auto& c : cases) {
    auto r = ParseSSH2OrAuthorizedKey(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message().rfind(c.wantErr, 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(ParseSSHPublicKey(edWire + "x").error().Message(), "ssh: trailing junk in public key");
  std::string shortEd;
  shortEd.append(
      "\0\0\0\x0bssh-ed25519\0\0\0\x03"
      "abc",
      4 + 11 + 4 + 3);
  EXPECT_EQ(ParseSSHPublicKey(shortEd).error().Message(),
            "ssh: invalid size 3 for Ed25519 public key");
  std::string unknown(
      "\0\0\0\x03"
      "foo",
      7);
  EXPECT_EQ(ParseSSHPublicKey(unknown).error().Message(), "ssh: unknown key algorithm: foo");
}

TEST(SSHKey, PuttyRefusals) {
  EXPECT_FALSE(ReadPuttyKeyFile("ssh-ed25519 AAAA"));
  EXPECT_FALSE(ReadPuttyKeyFile("PuTTY-User-Key-File-1: ssh-rsa\n"));
  const std::string ok =
      "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: c\nPublic-Lines: 2\n"
      "AAAAC3NzaC1lZDI1NTE5AAAAIKWqN6rPSLaSpxdZ3nIewmf1au59Pug/OhFaWUq1\nDj7Z\n"
      "Private-Lines: 1\nAAAA\nPrivate-MAC: 00\n";
  EXPECT_TRUE(ReadPuttyKeyFile(ok));
  std::string wrongType = ok;
  wrongType.replace(wrongType.find("ssh-ed25519"), 11, "ssh-rsa");
  EXPECT_EQ(ReadPuttyKeyFile(wrongType).error().Message(),
            "putty: the public key does not match the file's key type");
  EXPECT_FALSE(ReadPuttyKeyFile(ok.substr(0, ok.find("Private-Lines"))));
}

}  // namespace
}  // namespace kxshared::model
