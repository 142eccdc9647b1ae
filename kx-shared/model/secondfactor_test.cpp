#include "kx-shared/model/secondfactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kitbag/keyring.h"
#include "kitbag/totp.h"
#include "kx-shared/model/services.h"

namespace kxshared::model {
namespace {

// The memory store, except that deleting a spent mark fails.
class StuckSpentMarks final : public KVStoreWrapper {
 public:
  using KVStoreWrapper::KVStoreWrapper;
  platform::Status Delete(std::string_view db, std::string_view coll, std::string_view key,
                          bool report) override {
    if (key.starts_with("spent#")) return platform::Fail(platform::errors::New("disk full"));
    return KVStoreWrapper::Delete(db, coll, key, report);
  }
};

class SecondFactor : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_ = std::make_shared<MemoryKVStore>();
    svc_.kv = kv_;
    secret_ = *kitbag::GenerateTOTPSecret();
  }

  std::string CodeAt(int64_t counter) {
    auto key = *kitbag::DecodeTOTPSecret(secret_);
    return kitbag::Hotp(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
                        static_cast<uint64_t>(counter));
  }
  static Clock::time_point AtStep(int64_t counter) {
    return Clock::time_point(std::chrono::seconds(counter * 30 + 7));
  }
  platform::Status Verify(int64_t codeStep, int64_t nowStep) {
    return verifyAndConsumeTOTP(totp_, "s1", "usr", " Bob ", secret_, CodeAt(codeStep),
                                AtStep(nowStep));
  }

  ModelServices svc_;
  std::shared_ptr<MemoryKVStore> kv_;
  KVTOTPWatermarkStore totp_{svc_};
  KVTrustedDeviceStore devices_{svc_};
  std::string secret_;
};

TEST_F(SecondFactor, TotpCodeIsSpentOnce) {
  const int64_t n = 56000000;
  ASSERT_TRUE(Verify(n, n));
  auto again = Verify(n, n);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrOneTimeCodeUsed));
  // A code of the step before the last accepted one, still in the window.
  EXPECT_TRUE(Verify(n - 1, n).error().Is(ErrOneTimeCodeUsed));
  // One step ahead is inside the tolerance; two steps are not.
  EXPECT_TRUE(Verify(n + 1, n));
  EXPECT_TRUE(Verify(n + 3, n + 1).error().Is(ErrInvalidOneTimeCode));
  EXPECT_TRUE(verifyAndConsumeTOTP(totp_, "s1", "usr", "bob", "  ", "123456", AtStep(n))
                  .error()
                  .Is(ErrNoAuthenticatorEnrolled));
}

TEST_F(SecondFactor, TotpSweepsSpentStepsBelowNMinus3) {
  const int64_t n = 56000100;
  for (int64_t c = n - 5; c <= n; ++c) ASSERT_TRUE(Verify(c, c)) << c;
  std::vector<std::string> want = {"spent#usr_bob#" + std::to_string(n - 2),
                                   "spent#usr_bob#" + std::to_string(n - 1),
                                   "spent#usr_bob#" + std::to_string(n), "usr_bob"};
  EXPECT_EQ(kv_->Keys("KX_s1", "TOTPReplay"), want);
}

TEST_F(SecondFactor, TotpWatermarkOutlivesSecret) {
  const int64_t n = 56000200;
  ASSERT_TRUE(Verify(n, n));
  secret_ = *kitbag::GenerateTOTPSecret();  // a new authenticator
  EXPECT_TRUE(Verify(n, n).error().Is(ErrOneTimeCodeUsed));
  EXPECT_TRUE(Verify(n + 1, n + 1));
}

TEST_F(SecondFactor, ConcurrentTotpClaimsAcceptOne) {
  const int64_t n = 56000300;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      // Each worker uses its own store view but the same database, like
      // concurrent sign-ins.
      if (Verify(n, n)) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
}

TEST_F(SecondFactor, TrustedDevicesKeepNewestTwenty) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 21; ++i) {
    auto t = TrustDevice(svc_, "s1", "usr", "bob", 30, "device " + std::to_string(i));
    ASSERT_TRUE(t);
    tokens.push_back(*t);
  }
  auto list = ListTrustedDevices(svc_, "s1", "usr", "bob");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 20u);
  EXPECT_EQ(list->front().Label, "device 20");  // newest first
  EXPECT_FALSE(CheckTrustedDevice(svc_, "s1", "usr", "bob", tokens[0]));
  EXPECT_TRUE(CheckTrustedDevice(svc_, "s1", "usr", "BOB", " " + tokens[1] + " "));
  EXPECT_FALSE(CheckTrustedDevice(svc_, "s1", "usr", "bob", ""));
}

TEST_F(SecondFactor, ExpiredDeviceNeverVerifiesAndIsDropped) {
  auto t = TrustDevice(svc_, "s1", "adm", "ann", 1, "laptop");
  ASSERT_TRUE(t);
  auto later = Clock::now() + std::chrono::hours(25);
  EXPECT_FALSE(checkTrustedDevice(devices_, "s1", "adm", "ann", *t, later));
  ASSERT_TRUE(trustDevice(devices_, "s1", "adm", "ann", 1, "phone", later));
  auto stored = devices_.load("KX_s1", "adm_ann");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].Label, "phone");
}

TEST_F(SecondFactor, LabelCutAndZeroDays) {
  std::string label = "  " + std::string(198, 'x');
  ASSERT_TRUE(TrustDevice(svc_, "", "sa", "root", 5, label));
  auto list = ListTrustedDevices(svc_, "", "sa", "root");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Label, std::string(118, 'x'));
  EXPECT_EQ(kv_->Count("KXMetadata", "TrustedDevices"), 1u);

  auto refused = TrustDevice(svc_, "s1", "usr", "bob", 0, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTrustingDevicesNotAllowed));
  EXPECT_EQ(kv_->Count("KX_s1", "TrustedDevices"), 0u);
}

TEST_F(SecondFactor, RecoveryCodesSpendOnce) {
  auto codes = GenerateRecoveryCodes(svc_, "s1", "usr", "bob");
  ASSERT_TRUE(codes);
  ASSERT_EQ(codes->size(), 10u);
  EXPECT_EQ((*codes)[0].size(), 23u);
  std::string typed;  // lower case, blanks instead of dashes
  for (char c : (*codes)[3]) typed.push_back(c == '-' ? ' ' : static_cast<char>(tolower(c)));
  ASSERT_TRUE(ConsumeRecoveryCode(svc_, "s1", "usr", "bob", typed));
  EXPECT_EQ(*CountRecoveryCodes(svc_, "s1", "usr", "bob"), 9);
  EXPECT_TRUE(ConsumeRecoveryCode(svc_, "s1", "usr", "bob", (*codes)[3])
                  .error()
                  .Is(ErrInvalidRecoveryCode));
  EXPECT_TRUE(
      ConsumeRecoveryCode(svc_, "s1", "usr", "bob", "  ").error().Is(ErrInvalidRecoveryCode));
  std::string noDashes;
  for (char c : (*codes)[0]) {
    if (c != '-') noDashes.push_back(c);
  }
  ASSERT_TRUE(ConsumeRecoveryCode(svc_, "s1", "usr", "bob", noDashes));
  for (size_t i = 1; i < codes->size(); ++i) {
    if (i != 3) {
      ASSERT_TRUE(ConsumeRecoveryCode(svc_, "s1", "usr", "bob", (*codes)[i]));
    }
  }
  EXPECT_EQ(*CountRecoveryCodes(svc_, "s1", "usr", "bob"), 0);
  EXPECT_TRUE(
      ConsumeRecoveryCode(svc_, "s1", "usr", "bob", (*codes)[1]).error().Is(ErrNoRecoveryCodes));
}

TEST_F(SecondFactor, ConcurrentRecoverySpendAcceptsOne) {
  auto codes = GenerateRecoveryCodes(svc_, "s1", "usr", "bob");
  ASSERT_TRUE(codes);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      if (ConsumeRecoveryCode(svc_, "s1", "usr", "bob", (*codes)[5])) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(*CountRecoveryCodes(svc_, "s1", "usr", "bob"), 9);
}

TEST_F(SecondFactor, FailedDeletesOfSpentMarksAreReported) {
  svc_.kv = std::make_shared<StuckSpentMarks>(kv_);
  auto codes = GenerateRecoveryCodes(svc_, "s1", "usr", "bob");
  ASSERT_TRUE(codes);
  ASSERT_TRUE(ConsumeRecoveryCode(svc_, "s1", "usr", "bob", (*codes)[0]));
  auto again = GenerateRecoveryCodes(svc_, "s1", "usr", "bob");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "drop the spent marks of earlier recovery codes: disk full");
  auto deleted = DeleteRecoveryCodes(svc_, "s1", "usr", "bob");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Message(), "drop the spent marks of recovery codes: disk full");
  EXPECT_EQ(*CountRecoveryCodes(svc_, "s1", "usr", "bob"), 0);
}

TEST_F(SecondFactor, SyncClearsArtifactsOnlyWhenTheFactorMoved) {
  kitbag::SetSecretKey("test-key");
  kitbag::Secret a, aAgain, b;
  ASSERT_TRUE(a.Set("JBSWY3DPEHPK3PXP"));
  ASSERT_TRUE(aAgain.Set("JBSWY3DPEHPK3PXP"));  // re-sealed: other bytes, same clear text
  ASSERT_TRUE(b.Set("KRSXG5CTMVRXEZLU"));
  kitbag::Secret redacted = a;
  redacted.Redact();
  struct Case {
    const char* name;
    platform::Error loadErr;
    std::string storedType, newType;
    kitbag::Secret storedSecret, newSecret;
    bool cleared;
  } cases[] = {
      {"unchanged", {}, "TOTP", "TOTP", a, aAgain, false},
      {"new secret", {}, "TOTP", "TOTP", a, b, true},
      {"new type", {}, "NoAuthenticator", "TOTP", {}, a, true},
      {"both none", {}, "NoAuthenticator", "NoAuthenticator", a, b, false},
      {"redacted", {}, "TOTP", "TOTP", a, redacted, true},
      {"new account", quilla::ErrDocumentNotFound, "", "TOTP", {}, a, false},
      {"unreadable", platform::errors::New("disk"), "TOTP", "TOTP", a, a, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(TrustDevice(svc_, "s1", "usr", "bob", 3, "x"));
    ASSERT_TRUE(GenerateRecoveryCodes(svc_, "s1", "usr", "bob"));
    ASSERT_TRUE(syncSecondFactor(svc_, "s1", "usr", "bob", c.loadErr, c.storedType, c.newType,
                                 c.storedSecret, c.newSecret));
    EXPECT_EQ(kv_->Count("KX_s1", "TrustedDevices") == 0, c.cleared) << c.name;
    EXPECT_EQ(*CountRecoveryCodes(svc_, "s1", "usr", "bob") == 0, c.cleared) << c.name;
  }
  kitbag::internal::ResetSecretRingForTest();
}

}  // namespace
}  // namespace kxshared::model
