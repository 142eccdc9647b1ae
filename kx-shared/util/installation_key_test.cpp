#include "kx-shared/util/installation_key.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kitbag/secret.h"
#include "kx-shared/util/secret_file.h"
#include "kx-shared/util/util_test_support.h"

namespace kxshared::util {
namespace {

class InstallationKeyTest : public testing::SecretFilesTest {
 protected:
  nlohmann::json File() const { return nlohmann::json::parse(Read(keyPath_)); }
  // A value sealed under the ring's current key.
  static kitbag::Secret Sealed(const std::string& clear) {
    kitbag::Secret s;
    EXPECT_TRUE(s.Set(clear));
    return s;
  }
  static std::string Open(const kitbag::Secret& s) {
    auto v = s.Get();
    return v ? *v : "<" + v.error().Message() + ">";
  }
  // Whether the ring's current key is the one derived from key.
  static bool CurrentKeyIs(const std::string& key) {
    auto sealed = kitbag::internal::CurrentSecretKey();
    auto probe = kitbag::EncryptStringK("probe", *sealed);
    auto opened = kitbag::DecryptStringK(*probe, kitbag::SecretKeyFromPassphrase(key));
    return opened.has_value();
  }
};

TEST_F(InstallationKeyTest, NothingLoadedWithoutAFile) {
  auto present = LoadInstallationKey();
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);
  EXPECT_FALSE(HasInstallationKey());
  auto k = InstallationKey();
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().Is(ErrInstallationKeyNotLoaded));
  EXPECT_EQ(InstallationKeyFingerprint(), "");
}

TEST_F(InstallationKeyTest, InitCreatesOneKeyOnce) {
  ASSERT_TRUE(InitInstallationKey());
  std::string first = Read(keyPath_);
  auto j = File();
  EXPECT_EQ(j["format"], 1);
  EXPECT_EQ(j["key"].get<std::string>().size(), 43u);
  EXPECT_FALSE(j.contains("retired"));
  EXPECT_EQ(Mode(keyPath_), 0600u);
  EXPECT_EQ(Mode(dir_.Path("data")), 0700u);
  EXPECT_TRUE(HasInstallationKey());
  EXPECT_EQ(*InstallationKey(), j["key"]);
  EXPECT_TRUE(CurrentKeyIs(j["key"]));

  ASSERT_TRUE(InitInstallationKey());
  internal::ResetInstallationKeyStateForTest();
  ASSERT_TRUE(InitInstallationKey());  // from the file this time
  EXPECT_EQ(Read(keyPath_), first);
  EXPECT_EQ(*InstallationKey(), j["key"]);
}

TEST_F(InstallationKeyTest, AFileOfRetiredKeysGetsAFreshCurrentKey) {
  Put(keyPath_, R"({"format":1,"key":"","retired":["r1","r2"]})");
  auto present = LoadInstallationKey();
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);
  ASSERT_TRUE(InitInstallationKey());
  auto j = File();
  EXPECT_EQ(j["key"].get<std::string>().size(), 43u);
  EXPECT_EQ(j["retired"], nlohmann::json({"r1", "r2"}));
  EXPECT_TRUE(HasInstallationKey());
}

TEST_F(InstallationKeyTest, UnreadableFilesAreRefused) {
  struct Case {
    const char* file;
    std::string want;
  } cases[] = {
      {R"({"format":2,"key":"k"})",
       "the installation key file at " + keyPath_ + " is format 2, this build understands 1"},
      {R"({"format":1,"key":""})", "the installation key file at " + keyPath_ + " carries no key"},
      {"[", "the installation key file at " + keyPath_ + " is not readable: "},
  };
  for (const auto& c : cases) {
    Put(keyPath_, c.file);
    auto r = LoadInstallationKey();
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
}

TEST(FingerprintInstallationKey, SixteenHexDigitsOrEmpty) {
  EXPECT_EQ(FingerprintInstallationKey("abc"), "71c0d086bba3c0e6");
  EXPECT_EQ(FingerprintInstallationKey(""), "");
  std::string fp = FingerprintInstallationKey(NewInstallationKeyMaterial());
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(InstallationKeyTest, HoldRetiresOnceAndLeavesTheCurrentKey) {
  ASSERT_TRUE(InitInstallationKey());
  std::string current = *InstallationKey();
  std::string before = Read(keyPath_);
  ASSERT_TRUE(HoldInstallationKey(current));
  EXPECT_EQ(Read(keyPath_), before);

  Put(keyPath_ + ".new", "left over");
  std::string offered = NewInstallationKeyMaterial();
  ASSERT_TRUE(HoldInstallationKey(offered));
  std::string held = Read(keyPath_);
  ASSERT_TRUE(HoldInstallationKey(offered));
  EXPECT_EQ(Read(keyPath_), held);  // written only the first time
  auto j = File();
  EXPECT_EQ(j["retired"], nlohmann::json({offered}));
  EXPECT_EQ(j["key"], current);
  EXPECT_EQ(Mode(keyPath_), 0600u);
  EXPECT_FALSE(std::filesystem::exists(keyPath_ + ".new"));
  EXPECT_TRUE(CurrentKeyIs(current));
  EXPECT_EQ(HoldInstallationKey("").error().Message(),
            "refusing to hold an empty installation key");
}

TEST_F(InstallationKeyTest, PromoteNeedsAHeldKey) {
  ASSERT_TRUE(InitInstallationKey());
  std::string k1 = *InstallationKey();
  std::string k2 = NewInstallationKeyMaterial();
  std::string before = Read(keyPath_);

  auto st = PromoteInstallationKey(k2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "refusing to write under a key this node was never given");
  EXPECT_EQ(Read(keyPath_), before);
  EXPECT_TRUE(CurrentKeyIs(k1));

  ASSERT_TRUE(HoldInstallationKey(k2));
  ASSERT_TRUE(PromoteInstallationKey(k2));
  auto j = File();
  EXPECT_EQ(j["key"], k2);
  EXPECT_EQ(j["retired"], nlohmann::json({k1}));
  EXPECT_EQ(*InstallationKey(), k2);
  EXPECT_EQ(InstallationKeyFingerprint(), FingerprintInstallationKey(k2));
  EXPECT_TRUE(CurrentKeyIs(k2));
}

TEST_F(InstallationKeyTest, PromoteWithoutAFileFails) {
  auto st = PromoteInstallationKey("k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNotExist(st.error())) << st.error().Message();
}

TEST_F(InstallationKeyTest, AdoptRetiresEveryEarlierKeyAndSkipsAnEqualFile) {
  Put(keyPath_, R"({"format":1,"key":"k1","retired":["r0"]})");
  ASSERT_TRUE(*LoadInstallationKey());
  ASSERT_TRUE(AdoptInstallationKey("k2"));
  auto j = File();
  EXPECT_EQ(j["key"], "k2");
  EXPECT_EQ(j["retired"], nlohmann::json({"r0", "k1"}));
  EXPECT_TRUE(CurrentKeyIs("k2"));

  std::string adopted = Read(keyPath_);
  ASSERT_TRUE(AdoptInstallationKey("k2"));
  EXPECT_EQ(Read(keyPath_), adopted);
}

TEST_F(InstallationKeyTest, SecretsSealedUnderEveryEarlierKeyStayReadable) {
  kitbag::Secret underDefault = Sealed("sealed before any installation key");
  ASSERT_TRUE(InitInstallationKey());
  kitbag::Secret underFirst = Sealed("sealed under the first key");
  EXPECT_EQ(Open(underDefault), "sealed before any installation key");

  std::string k2 = NewInstallationKeyMaterial();
  ASSERT_TRUE(HoldInstallationKey(k2));
  ASSERT_TRUE(PromoteInstallationKey(k2));
  EXPECT_EQ(Open(underDefault), "sealed before any installation key");
  EXPECT_EQ(Open(underFirst), "sealed under the first key");

  ASSERT_TRUE(AdoptInstallationKey(NewInstallationKeyMaterial()));
  EXPECT_EQ(Open(underDefault), "sealed before any installation key");
  EXPECT_EQ(Open(underFirst), "sealed under the first key");

  // A later process reads the file alone and still opens all three.
  kitbag::Secret underThird = Sealed("sealed under the adopted key");
  kitbag::internal::ResetSecretRingForTest();
  ApplyDefaultSecretKey();
  internal::ResetInstallationKeyStateForTest();
  ASSERT_TRUE(*LoadInstallationKey());
  for (const auto& [s, want] : {std::pair{underDefault, "sealed before any installation key"},
                                std::pair{underFirst, "sealed under the first key"},
                                std::pair{underThird, "sealed under the adopted key"}}) {
    EXPECT_EQ(Open(s), want);
  }
}

TEST_F(InstallationKeyTest, TwoProcessesCreatingTheKeyEndWithOne) {
  int start[2], out[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      ::close(start[1]);
      char c;
      (void)!::read(start[0], &c, 1);  // released together when the parent closes the pipe
      std::string line = InitInstallationKey() ? *InstallationKey() + "\n" : "failed\n";
      (void)!::write(out[1], line.data(), line.size());
      ::_exit(0);
    }
  }
  ::close(start[0]);
  ::close(start[1]);
  ::close(out[1]);
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  }
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(out[0]);
  std::string key = File()["key"];
  EXPECT_EQ(got, key + "\n" + key + "\n");
}

}  // namespace
}  // namespace kxshared::util
