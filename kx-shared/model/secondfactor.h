// Per-account second-factor state: the replay guard of one-time codes
// (TOTP), trusted devices and one-time recovery codes, and the rule that
// clears devices and codes when an account's authenticator changes (run by
// every account Save before it writes).
//
// Records are keyed by the account-scoped id (scope word "usr", "adm" or
// "sa", "_", the trimmed lower-cased account name) in the site database
// "KX_<site>", or in "KXMetadata" when the site id is empty.
//
// Spending is atomic within one database: a TOTP step and a recovery code
// are each claimed by inserting a document that the database refuses for an
// existing id, so two sign-ins presenting the same code at the same moment
// cannot both be accepted.
//
// Thread-safety: all functions are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kitbag/secret.h"
#include "kitbag/trusted_device.h"
#include "platform/errors.h"

namespace kxshared::model {

inline const platform::Error ErrNoAuthenticatorEnrolled =
    platform::Error::Sentinel("no authenticator is enrolled for this account");
inline const platform::Error ErrInvalidOneTimeCode =
    platform::Error::Sentinel("invalid one time code");
inline const platform::Error ErrOneTimeCodeUsed =
    platform::Error::Sentinel("one time code has already been used");
inline const platform::Error ErrTrustingDevicesNotAllowed =
    platform::Error::Sentinel("trusting devices is not allowed");
inline const platform::Error ErrInvalidRecoveryCode =
    platform::Error::Sentinel("invalid recovery code");
inline const platform::Error ErrNoRecoveryCodes =
    platform::Error::Sentinel("no recovery codes are available for this account");

inline constexpr size_t kMaxTrustedDevices = 20;
inline constexpr size_t kMaxTrustedDeviceLabelBytes = 120;
inline constexpr int kRecoveryCodeCount = 10;

std::string accountScopedID(std::string_view scope, std::string_view account);
std::string accountScopedDB(std::string_view site);
std::string totpSpentID(std::string_view scopedID, int64_t counter);
std::string totpSpentSweepPrefix(std::string_view scopedID);
// Trimmed, upper-cased, without "-" and blanks.
std::string normalizeRecoveryCode(std::string_view code);

// Replaceable record access (the key-value implementations below are what
// the exported operations use).
class totpWatermarkStore {
 public:
  virtual ~totpWatermarkStore() = default;
  // true when this call inserted the spent-step document.
  virtual platform::Result<bool> claim(std::string_view db, std::string_view id,
                                       int64_t counter) = 0;
  virtual platform::Status dropSpentSteps(std::string_view db, std::string_view id,
                                          int64_t upTo) = 0;
  // (last counter, found).
  virtual platform::Result<std::pair<int64_t, bool>> load(std::string_view db,
                                                          std::string_view id) = 0;
  virtual platform::Status save(std::string_view db, std::string_view id, int64_t counter) = 0;
};

class trustedDeviceStore {
 public:
  virtual ~trustedDeviceStore() = default;
  virtual platform::Result<std::vector<kitbag::TrustedDevice>> load(std::string_view db,
                                                                    std::string_view id) = 0;
  virtual platform::Status save(std::string_view db, std::string_view id,
                                const std::vector<kitbag::TrustedDevice>& devices) = 0;
};

class recoveryCodeStore {
 public:
  virtual ~recoveryCodeStore() = default;
  virtual platform::Result<std::vector<std::string>> load(std::string_view db,
                                                          std::string_view id) = 0;
  virtual platform::Status save(std::string_view db, std::string_view id,
                                const std::vector<std::string>& hashes) = 0;
  // Marks one code hash spent; false when it was spent before.
  virtual platform::Result<bool> claim(std::string_view db, std::string_view id,
                                       std::string_view hash) = 0;
};

totpWatermarkStore& kvTOTPWatermarkStore();
trustedDeviceStore& kvTrustedDeviceStore();
recoveryCodeStore& kvRecoveryCodeStore();

// ---- exported operations (key-value stores, current time) ----------------

platform::Status VerifyAndConsumeTOTP(std::string_view site, std::string_view scope,
                                      std::string_view account, std::string_view secret,
                                      std::string_view code);
platform::Result<std::string> TrustDevice(std::string_view site, std::string_view scope,
                                          std::string_view account, int days,
                                          std::string_view label);
bool CheckTrustedDevice(std::string_view site, std::string_view scope, std::string_view account,
                        std::string_view token);
platform::Result<std::vector<kitbag::TrustedDevice>> ListTrustedDevices(std::string_view site,
                                                                        std::string_view scope,
                                                                        std::string_view account);
platform::Status RevokeTrustedDevice(std::string_view site, std::string_view scope,
                                     std::string_view account, std::string_view tokenHash);
platform::Status RevokeAllTrustedDevices(std::string_view site, std::string_view scope,
                                         std::string_view account);
platform::Result<std::vector<std::string>> GenerateRecoveryCodes(std::string_view site,
                                                                 std::string_view scope,
                                                                 std::string_view account);
platform::Status ConsumeRecoveryCode(std::string_view site, std::string_view scope,
                                     std::string_view account, std::string_view code);
platform::Result<int> CountRecoveryCodes(std::string_view site, std::string_view scope,
                                         std::string_view account);
platform::Status DeleteRecoveryCodes(std::string_view site, std::string_view scope,
                                     std::string_view account);

bool SecondFactorMoved(std::string_view storedType, std::string_view newType,
                       const kitbag::Secret& storedSecret, const kitbag::Secret& newSecret);
bool secondFactorNeedsReset(const platform::Error& loadErr, std::string_view storedType,
                            std::string_view newType, const kitbag::Secret& storedSecret,
                            const kitbag::Secret& newSecret);
platform::Status syncSecondFactor(std::string_view site, std::string_view scope,
                                  std::string_view account, const platform::Error& loadErr,
                                  std::string_view storedType, std::string_view newType,
                                  const kitbag::Secret& storedSecret,
                                  const kitbag::Secret& newSecret);
platform::Status resetSecondFactorArtifacts(std::string_view site, std::string_view scope,
                                            std::string_view account);

// ---- the same with the store and the clock passed in ---------------------

using Clock = std::chrono::system_clock;

platform::Status verifyAndConsumeTOTP(totpWatermarkStore& store, std::string_view site,
                                      std::string_view scope, std::string_view account,
                                      std::string_view secret, std::string_view code,
                                      Clock::time_point now);
platform::Result<std::string> trustDevice(trustedDeviceStore& store, std::string_view site,
                                          std::string_view scope, std::string_view account,
                                          int days, std::string_view label, Clock::time_point now);
bool checkTrustedDevice(trustedDeviceStore& store, std::string_view site, std::string_view scope,
                        std::string_view account, std::string_view token, Clock::time_point now);
platform::Result<std::vector<std::string>> generateRecoveryCodes(recoveryCodeStore& store,
                                                                 std::string_view site,
                                                                 std::string_view scope,
                                                                 std::string_view account);
platform::Status consumeRecoveryCode(recoveryCodeStore& store, std::string_view site,
                                     std::string_view scope, std::string_view account,
                                     std::string_view code);

}  // namespace kxshared::model
