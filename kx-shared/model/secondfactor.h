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

struct ModelServices;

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
class TOTPWatermarkStore {
 public:
  virtual ~TOTPWatermarkStore() = default;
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

class TrustedDeviceStore {
 public:
  virtual ~TrustedDeviceStore() = default;
  virtual platform::Result<std::vector<kitbag::TrustedDevice>> load(std::string_view db,
                                                                    std::string_view id) = 0;
  virtual platform::Status save(std::string_view db, std::string_view id,
                                const std::vector<kitbag::TrustedDevice>& devices) = 0;
};

class RecoveryCodeStore {
 public:
  virtual ~RecoveryCodeStore() = default;
  virtual platform::Result<std::vector<std::string>> load(std::string_view db,
                                                          std::string_view id) = 0;
  virtual platform::Status save(std::string_view db, std::string_view id,
                                const std::vector<std::string>& hashes) = 0;
  // Marks one code hash spent; false when it was spent before.
  virtual platform::Result<bool> claim(std::string_view db, std::string_view id,
                                       std::string_view hash) = 0;
  // Removes the spent marks that claim left for earlier sets of codes; run
  // while a new set replaces the old one. Stores without marks keep none.
  virtual platform::Status dropSpentClaims(std::string_view /*db*/, std::string_view /*id*/) {
    return {};
  }
};

// The implementations over the key-value store of the services. Each keeps
// a reference to svc, which must outlive it; they keep no other state.
class KVTOTPWatermarkStore final : public TOTPWatermarkStore {
 public:
  explicit KVTOTPWatermarkStore(const ModelServices& svc) : svc_(svc) {}
  platform::Result<bool> claim(std::string_view db, std::string_view id, int64_t counter) override;
  platform::Status dropSpentSteps(std::string_view db, std::string_view id, int64_t upTo) override;
  platform::Result<std::pair<int64_t, bool>> load(std::string_view db,
                                                  std::string_view id) override;
  platform::Status save(std::string_view db, std::string_view id, int64_t counter) override;

 private:
  const ModelServices& svc_;
};

class KVTrustedDeviceStore final : public TrustedDeviceStore {
 public:
  explicit KVTrustedDeviceStore(const ModelServices& svc) : svc_(svc) {}
  platform::Result<std::vector<kitbag::TrustedDevice>> load(std::string_view db,
                                                            std::string_view id) override;
  platform::Status save(std::string_view db, std::string_view id,
                        const std::vector<kitbag::TrustedDevice>& devices) override;

 private:
  const ModelServices& svc_;
};

class KVRecoveryCodeStore final : public RecoveryCodeStore {
 public:
  explicit KVRecoveryCodeStore(const ModelServices& svc) : svc_(svc) {}
  platform::Result<std::vector<std::string>> load(std::string_view db,
                                                  std::string_view id) override;
  platform::Status save(std::string_view db, std::string_view id,
                        const std::vector<std::string>& hashes) override;
  platform::Result<bool> claim(std::string_view db, std::string_view id,
                               std::string_view hash) override;
  // Deletes every spent mark of the account; a failed delete does not stop
  // the others, and the first failure is returned.
  platform::Status dropSpentClaims(std::string_view db, std::string_view id) override;

 private:
  const ModelServices& svc_;
};

// ---- exported operations (key-value stores, current time) ----------------

platform::Status VerifyAndConsumeTOTP(const ModelServices& svc, std::string_view site,
                                      std::string_view scope, std::string_view account,
                                      std::string_view secret, std::string_view code);
platform::Result<std::string> TrustDevice(const ModelServices& svc, std::string_view site,
                                          std::string_view scope, std::string_view account,
                                          int days, std::string_view label);
bool CheckTrustedDevice(const ModelServices& svc, std::string_view site, std::string_view scope,
                        std::string_view account, std::string_view token);
platform::Result<std::vector<kitbag::TrustedDevice>> ListTrustedDevices(const ModelServices& svc,
                                                                        std::string_view site,
                                                                        std::string_view scope,
                                                                        std::string_view account);
platform::Status RevokeTrustedDevice(const ModelServices& svc, std::string_view site,
                                     std::string_view scope, std::string_view account,
                                     std::string_view tokenHash);
platform::Status RevokeAllTrustedDevices(const ModelServices& svc, std::string_view site,
                                         std::string_view scope, std::string_view account);
platform::Result<std::vector<std::string>> GenerateRecoveryCodes(const ModelServices& svc,
                                                                 std::string_view site,
                                                                 std::string_view scope,
                                                                 std::string_view account);
platform::Status ConsumeRecoveryCode(const ModelServices& svc, std::string_view site,
                                     std::string_view scope, std::string_view account,
                                     std::string_view code);
platform::Result<int> CountRecoveryCodes(const ModelServices& svc, std::string_view site,
                                         std::string_view scope, std::string_view account);
// Deletes the codes and every spent mark (a failed delete is returned).
platform::Status DeleteRecoveryCodes(const ModelServices& svc, std::string_view site,
                                     std::string_view scope, std::string_view account);

bool SecondFactorMoved(std::string_view storedType, std::string_view newType,
                       const kitbag::Secret& storedSecret, const kitbag::Secret& newSecret);
bool secondFactorNeedsReset(const platform::Error& loadErr, std::string_view storedType,
                            std::string_view newType, const kitbag::Secret& storedSecret,
                            const kitbag::Secret& newSecret);
platform::Status syncSecondFactor(const ModelServices& svc, std::string_view site,
                                  std::string_view scope, std::string_view account,
                                  const platform::Error& loadErr, std::string_view storedType,
                                  std::string_view newType, const kitbag::Secret& storedSecret,
                                  const kitbag::Secret& newSecret);
platform::Status resetSecondFactorArtifacts(const ModelServices& svc, std::string_view site,
                                            std::string_view scope, std::string_view account);

// ---- the same with the store and the clock passed in ---------------------

using Clock = std::chrono::system_clock;

platform::Status verifyAndConsumeTOTP(TOTPWatermarkStore& store, std::string_view site,
                                      std::string_view scope, std::string_view account,
                                      std::string_view secret, std::string_view code,
                                      Clock::time_point now);
platform::Result<std::string> trustDevice(TrustedDeviceStore& store, std::string_view site,
                                          std::string_view scope, std::string_view account,
                                          int days, std::string_view label, Clock::time_point now);
bool checkTrustedDevice(TrustedDeviceStore& store, std::string_view site, std::string_view scope,
                        std::string_view account, std::string_view token, Clock::time_point now);
// Replaces the account's codes; then the store drops the spent marks of the
// earlier codes, and a failure of that is returned (the new codes, never
// shown, are replaced by the next call).
platform::Result<std::vector<std::string>> generateRecoveryCodes(RecoveryCodeStore& store,
                                                                 std::string_view site,
                                                                 std::string_view scope,
                                                                 std::string_view account);
platform::Status consumeRecoveryCode(RecoveryCodeStore& store, std::string_view site,
                                     std::string_view scope, std::string_view account,
                                     std::string_view code);

}  // namespace kxshared::model
