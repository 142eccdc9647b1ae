#include "kx-shared/model/secondfactor.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "kitbag/hashes.h"
#include "kitbag/human_code.h"
#include "kitbag/totp.h"
#include "kx-shared/model/jsontime.h"
#include "kx-shared/model/password.h"
#include "kx-shared/model/services.h"
#include "kx-shared/model/textutil.h"
#include "platform/ascii.h"
#include "platform/utf8.h"

namespace kxshared::model {
namespace {

using platform::Fail;
using platform::errors::Errorf;

constexpr std::string_view kTOTPColl = "TOTPReplay";
constexpr std::string_view kDevicesColl = "TrustedDevices";
constexpr std::string_view kCodesColl = "RecoveryCodes";

kitbag::TimeStamp Stamp(Clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

// Serialises the read-change-write of one account's lists inside this
// process (striped by account id).
std::mutex& AccountLock(std::string_view db, std::string_view id) {
  static std::array<std::mutex, 64> locks;
  size_t h = std::hash<std::string>{}(std::string(db) + "\n" + std::string(id));
  return locks[h % locks.size()];
}

std::string spentCodeID(std::string_view scopedID, std::string_view hash) {
  return "spent#" + std::string(scopedID) + "#" + std::string(hash);
}

// The list under member of the account's record; no record gives an empty
// list.
template <class T>
platform::Result<std::vector<T>> LoadList(const ModelServices& svc, std::string_view db,
                                          std::string_view coll, std::string_view id,
                                          std::string_view member) {
  auto d = KVGet(svc, db, coll, id);
  if (!d) {
    if (IsDocumentNotFound(d.error())) return std::vector<T>{};
    return Fail(d.error());
  }
  std::vector<T> out;
  try {
    ReadMember(*d, member, out);
  } catch (const std::exception& e) {
    return Fail(platform::errors::New(e.what()));
  }
  return out;
}

std::string CutLabel(std::string_view label) {
  if (label.size() <= kMaxTrustedDeviceLabelBytes) return std::string(label);
  size_t n = kMaxTrustedDeviceLabelBytes;
  // Do not split a character.
  while (n > 0 && (static_cast<unsigned char>(label[n]) & 0xC0) == 0x80) --n;
  return std::string(label.substr(0, n));
}

}  // namespace

std::string accountScopedID(std::string_view scope, std::string_view account) {
  return std::string(scope) + "_" + platform::ToLowerASCII(TrimSpace(account));
}

std::string accountScopedDB(std::string_view site) {
  return site.empty() ? std::string("KXMetadata") : SiteDB(site);
}

std::string totpSpentID(std::string_view scopedID, int64_t counter) {
  return "spent#" + std::string(scopedID) + "#" + std::to_string(counter);
}

std::string totpSpentSweepPrefix(std::string_view scopedID) {
  return "spent#" + std::string(scopedID) + "#";
}

std::string normalizeRecoveryCode(std::string_view code) {
  std::string out;
  for (char c : platform::ToUpperASCII(TrimSpace(code))) {
    if (c == '-' || c == ' ') continue;
    out.push_back(c);
  }
  return out;
}

// ---- key-value stores ------------------------------------------------------

platform::Result<bool> KVTOTPWatermarkStore::claim(std::string_view db, std::string_view id,
                                                   int64_t counter) {
  Doc d = {
      {"_id", totpSpentID(id, counter)}, {"lastCounter", counter}, {"updatedAt", Time::NowUTC()}};
  auto st = kvInsert(svc_, db, kTOTPColl, d["_id"].get<std::string>(), d, true);
  if (st) return true;
  if (IsQuillaInsertConflict(st.error())) return false;
  return Fail(st.error());
}

platform::Status KVTOTPWatermarkStore::dropSpentSteps(std::string_view db, std::string_view id,
                                                      int64_t upTo) {
  auto docs = KVGetByIDPrefix(svc_, db, kTOTPColl, totpSpentSweepPrefix(id));
  if (!docs) return IsDocumentNotFound(docs.error()) ? platform::Status() : Fail(docs.error());
  for (const auto& d : *docs) {
    int64_t c = 0;
    ReadMember(d, "lastCounter", c);
    if (c > upTo) continue;
    auto st = KVDelete(svc_, db, kTOTPColl, d.value("_id", std::string()));
    if (!st && !IsDocumentNotFound(st.error())) return st;
  }
  return {};
}

platform::Result<std::pair<int64_t, bool>> KVTOTPWatermarkStore::load(std::string_view db,
                                                                      std::string_view id) {
  auto d = KVGet(svc_, db, kTOTPColl, id);
  if (!d) {
    if (IsDocumentNotFound(d.error())) return std::pair<int64_t, bool>{0, false};
    return Fail(d.error());
  }
  int64_t c = 0;
  try {
    ReadMember(*d, "lastCounter", c);
  } catch (const std::exception& e) {
    return Fail(platform::errors::New(e.what()));
  }
  return std::pair<int64_t, bool>{c, true};
}

platform::Status KVTOTPWatermarkStore::save(std::string_view db, std::string_view id,
                                            int64_t counter) {
  Doc d = {{"_id", id}, {"lastCounter", counter}, {"updatedAt", Time::NowUTC()}};
  return KVUpsert(svc_, db, kTOTPColl, id, d);
}

platform::Result<std::vector<kitbag::TrustedDevice>> KVTrustedDeviceStore::load(
    std::string_view db, std::string_view id) {
  return LoadList<kitbag::TrustedDevice>(svc_, db, kDevicesColl, id, "devices");
}

platform::Status KVTrustedDeviceStore::save(std::string_view db, std::string_view id,
                                            const std::vector<kitbag::TrustedDevice>& devices) {
  Doc d = {{"_id", id}, {"devices", Doc::array()}};
  for (const auto& dev : devices) d["devices"].push_back(dev);
  return KVUpsert(svc_, db, kDevicesColl, id, d);
}

platform::Result<std::vector<std::string>> KVRecoveryCodeStore::load(std::string_view db,
                                                                     std::string_view id) {
  return LoadList<std::string>(svc_, db, kCodesColl, id, "hashes");
}

platform::Status KVRecoveryCodeStore::save(std::string_view db, std::string_view id,
                                           const std::vector<std::string>& hashes) {
  Doc d = {{"_id", id}, {"hashes", hashes}};
  return KVUpsert(svc_, db, kCodesColl, id, d);
}

platform::Result<bool> KVRecoveryCodeStore::claim(std::string_view db, std::string_view id,
                                                  std::string_view hash) {
  std::string key = spentCodeID(id, hash);
  Doc d = {{"_id", key}, {"spentAt", Time::NowUTC()}};
  auto st = kvInsert(svc_, db, kCodesColl, key, d, true);
  if (st) return true;
  if (IsQuillaInsertConflict(st.error())) return false;
  return Fail(st.error());
}

platform::Status KVRecoveryCodeStore::dropSpentClaims(std::string_view db, std::string_view id) {
  auto docs = KVGetByIDPrefix(svc_, db, kCodesColl, "spent#" + std::string(id) + "#");
  if (!docs) return IsDocumentNotFound(docs.error()) ? platform::Status() : Fail(docs.error());
  platform::Error first;
  for (const auto& d : *docs) {
    auto st = KVDelete(svc_, db, kCodesColl, d.value("_id", std::string()));
    if (!st && !IsDocumentNotFound(st.error()) && !first) first = st.error();
  }
  if (first) return Fail(first);
  return {};
}

// ---- TOTP ------------------------------------------------------------------

platform::Status verifyAndConsumeTOTP(TOTPWatermarkStore& store, std::string_view site,
                                      std::string_view scope, std::string_view account,
                                      std::string_view secret, std::string_view code,
                                      Clock::time_point now) {
  std::string_view s = TrimSpace(secret);
  if (s.empty()) return Fail(ErrNoAuthenticatorEnrolled);
  kitbag::TOTPCheck check = kitbag::VerifyTOTPCounterAt(s, code, now, 1);
  if (!check.OK) return Fail(ErrInvalidOneTimeCode);
  std::string db = accountScopedDB(site);
  std::string id = accountScopedID(scope, account);
  auto wm = store.load(db, id);
  if (!wm) return Fail(Errorf("read totp watermark: %w", wm.error()));
  if (wm->second && wm->first >= check.Counter) return Fail(ErrOneTimeCodeUsed);
  auto claimed = store.claim(db, id, check.Counter);
  if (!claimed) return Fail(Errorf("claim totp step: %w", claimed.error()));
  if (!*claimed) return Fail(ErrOneTimeCodeUsed);
  if (auto st = store.save(db, id, check.Counter); !st) {
    return Fail(Errorf("record totp watermark: %w", st.error()));
  }
  // The code is spent and recorded; spent-step documents the sweep misses
  // stay until a later accepted code sweeps them again.
  (void)store.dropSpentSteps(db, id, check.Counter - 3);
  return {};
}

platform::Status VerifyAndConsumeTOTP(const ModelServices& svc, std::string_view site,
                                      std::string_view scope, std::string_view account,
                                      std::string_view secret, std::string_view code) {
  KVTOTPWatermarkStore store(svc);
  return verifyAndConsumeTOTP(store, site, scope, account, secret, code, Clock::now());
}

// ---- trusted devices -------------------------------------------------------

platform::Result<std::string> trustDevice(TrustedDeviceStore& store, std::string_view site,
                                          std::string_view scope, std::string_view account,
                                          int days, std::string_view label, Clock::time_point now) {
  if (days <= 0) return Fail(ErrTrustingDevicesNotAllowed);
  auto made = kitbag::NewTrustedDevice(CutLabel(label), std::chrono::hours(24) * days);
  if (!made) return Fail(made.error());
  std::string db = accountScopedDB(site);
  std::string id = accountScopedID(scope, account);
  std::lock_guard lk(AccountLock(db, id));
  auto devices = store.load(db, id);
  if (!devices) return Fail(Errorf("read trusted devices: %w", devices.error()));
  auto list = kitbag::PruneTrustedDevices(std::move(*devices), Stamp(now));
  list.push_back(made->Device);
  if (list.size() > kMaxTrustedDevices) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.CreatedOn < b.CreatedOn; });
    list.erase(list.begin(), list.end() - kMaxTrustedDevices);
  }
  if (auto st = store.save(db, id, list); !st) {
    return Fail(Errorf("record trusted device: %w", st.error()));
  }
  return made->Token;
}

platform::Result<std::string> TrustDevice(const ModelServices& svc, std::string_view site,
                                          std::string_view scope, std::string_view account,
                                          int days, std::string_view label) {
  KVTrustedDeviceStore store(svc);
  return trustDevice(store, site, scope, account, days, label, Clock::now());
}

bool checkTrustedDevice(TrustedDeviceStore& store, std::string_view site, std::string_view scope,
                        std::string_view account, std::string_view token, Clock::time_point now) {
  if (TrimSpace(token).empty()) return false;
  std::string db = accountScopedDB(site);
  std::string id = accountScopedID(scope, account);
  std::lock_guard lk(AccountLock(db, id));
  auto devices = store.load(db, id);
  if (!devices) return false;
  auto match = kitbag::MatchTrustedDevice(std::move(*devices), token, Stamp(now));
  if (!match.Matched) return false;
  // The device matched; a failed write only loses the last-use stamp and
  // the pruning, which the next write of the list repeats.
  (void)store.save(db, id, match.Devices);
  return true;
}

bool CheckTrustedDevice(const ModelServices& svc, std::string_view site, std::string_view scope,
                        std::string_view account, std::string_view token) {
  KVTrustedDeviceStore store(svc);
  return checkTrustedDevice(store, site, scope, account, token, Clock::now());
}

platform::Result<std::vector<kitbag::TrustedDevice>> ListTrustedDevices(const ModelServices& svc,
                                                                        std::string_view site,
                                                                        std::string_view scope,
                                                                        std::string_view account) {
  auto devices =
      KVTrustedDeviceStore(svc).load(accountScopedDB(site), accountScopedID(scope, account));
  if (!devices) return Fail(devices.error());
  auto list = kitbag::PruneTrustedDevices(std::move(*devices), Stamp(Clock::now()));
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.CreatedOn > b.CreatedOn; });
  return list;
}

platform::Status RevokeTrustedDevice(const ModelServices& svc, std::string_view site,
                                     std::string_view scope, std::string_view account,
                                     std::string_view tokenHash) {
  KVTrustedDeviceStore store(svc);
  std::string db = accountScopedDB(site);
  std::string id = accountScopedID(scope, account);
  std::lock_guard lk(AccountLock(db, id));
  auto devices = store.load(db, id);
  if (!devices) return Fail(devices.error());
  auto list = kitbag::PruneTrustedDevices(std::move(*devices), Stamp(Clock::now()));
  std::erase_if(list, [&](const auto& d) { return d.TokenHash == tokenHash; });
  return store.save(db, id, list);
}

platform::Status RevokeAllTrustedDevices(const ModelServices& svc, std::string_view site,
                                         std::string_view scope, std::string_view account) {
  auto st = KVDelete(svc, accountScopedDB(site), kDevicesColl, accountScopedID(scope, account));
  if (!st && IsDocumentNotFound(st.error())) return {};
  return st;
}

// ---- recovery codes ----------------------------------------------------------

platform::Result<std::vector<std::string>> generateRecoveryCodes(RecoveryCodeStore& store,
                                                                 std::string_view site,
                                                                 std::string_view scope,
                                                                 std::string_view account) {
  std::vector<std::string> codes, hashes;
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    codes.push_back(kitbag::RandomHumanCode(4, 5));
    hashes.push_back(kitbag::SHA256Hex(normalizeRecoveryCode(codes.back())));
  }
  std::string db = accountScopedDB(site);
  std::string id = accountScopedID(scope, account);
  std::lock_guard lk(AccountLock(db, id));
  if (auto st = store.save(db, id, hashes); !st) {
    return Fail(Errorf("store recovery codes: %w", st.error()));
  }
  if (auto st = store.dropSpentClaims(db, id); !st) {
    return Fail(Errorf("drop the spent marks of earlier recovery codes: %w", st.error()));
  }
  return codes;
}

platform::Result<std::vector<std::string>> GenerateRecoveryCodes(const ModelServices& svc,
                                                                 std::string_view site,
                                                                 std::string_view scope,
                                                                 std::string_view account) {
  KVRecoveryCodeStore store(svc);
  return generateRecoveryCodes(store, site, scope, account);
}

platform::Status consumeRecoveryCode(RecoveryCodeStore& store, std::string_view site,
                                     std::string_view scope, std::string_view account,
                                     std::string_view code) {
  std::string norm = normalizeRecoveryCode(code);
  if (norm.empty()) return Fail(ErrInvalidRecoveryCode);
  std::string db = accountScopedDB(site);
  std::string id = accountScopedID(scope, account);
  std::lock_guard lk(AccountLock(db, id));
  auto hashes = store.load(db, id);
  if (!hashes) return Fail(Errorf("read recovery codes: %w", hashes.error()));
  if (hashes->empty()) return Fail(ErrNoRecoveryCodes);
  std::string h = kitbag::SHA256Hex(norm);
  int found = -1;
  for (size_t i = 0; i < hashes->size(); ++i) {
    if (ConstantTimeEqual((*hashes)[i], h)) found = static_cast<int>(i);
  }
  if (found < 0) return Fail(ErrInvalidRecoveryCode);
  // The claim makes the spend single even across processes sharing the
  // database: only one caller inserts the marker.
  auto claimed = store.claim(db, id, h);
  if (!claimed) return Fail(Errorf("spend recovery code: %w", claimed.error()));
  if (!*claimed) return Fail(ErrInvalidRecoveryCode);
  hashes->erase(hashes->begin() + found);
  if (auto st = store.save(db, id, *hashes); !st) {
    return Fail(Errorf("spend recovery code: %w", st.error()));
  }
  return {};
}

platform::Status ConsumeRecoveryCode(const ModelServices& svc, std::string_view site,
                                     std::string_view scope, std::string_view account,
                                     std::string_view code) {
  KVRecoveryCodeStore store(svc);
  return consumeRecoveryCode(store, site, scope, account, code);
}

platform::Result<int> CountRecoveryCodes(const ModelServices& svc, std::string_view site,
                                         std::string_view scope, std::string_view account) {
  auto hashes =
      KVRecoveryCodeStore(svc).load(accountScopedDB(site), accountScopedID(scope, account));
  if (!hashes) return Fail(hashes.error());
  return static_cast<int>(hashes->size());
}

platform::Status DeleteRecoveryCodes(const ModelServices& svc, std::string_view site,
                                     std::string_view scope, std::string_view account) {
  std::string db = accountScopedDB(site);
  std::string id = accountScopedID(scope, account);
  auto st = KVDelete(svc, db, kCodesColl, id);
  if (!st && !IsDocumentNotFound(st.error())) return st;
  if (auto swept = KVRecoveryCodeStore(svc).dropSpentClaims(db, id); !swept) {
    return Fail(Errorf("drop the spent marks of recovery codes: %w", swept.error()));
  }
  return {};
}

// ---- authenticator changes -------------------------------------------------

bool SecondFactorMoved(std::string_view storedType, std::string_view newType,
                       const kitbag::Secret& storedSecret, const kitbag::Secret& newSecret) {
  if (storedType != newType) return true;
  if (storedType == "NoAuthenticator") return false;
  auto a = storedSecret.Get();
  auto b = newSecret.Get();
  if (a && b && ConstantTimeEqual(*a, *b)) return false;
  return true;
}

bool secondFactorNeedsReset(const platform::Error& loadErr, std::string_view storedType,
                            std::string_view newType, const kitbag::Secret& storedSecret,
                            const kitbag::Secret& newSecret) {
  if (loadErr) return !IsDocumentNotFound(loadErr);
  return SecondFactorMoved(storedType, newType, storedSecret, newSecret);
}

platform::Status resetSecondFactorArtifacts(const ModelServices& svc, std::string_view site,
                                            std::string_view scope, std::string_view account) {
  if (auto st = RevokeAllTrustedDevices(svc, site, scope, account); !st) {
    return Fail(Errorf("revoke trusted devices after second factor change: %w", st.error()));
  }
  if (auto st = DeleteRecoveryCodes(svc, site, scope, account); !st) {
    return Fail(Errorf("drop recovery codes after second factor change: %w", st.error()));
  }
  return {};
}

platform::Status syncSecondFactor(const ModelServices& svc, std::string_view site,
                                  std::string_view scope, std::string_view account,
                                  const platform::Error& loadErr, std::string_view storedType,
                                  std::string_view newType, const kitbag::Secret& storedSecret,
                                  const kitbag::Secret& newSecret) {
  if (!secondFactorNeedsReset(loadErr, storedType, newType, storedSecret, newSecret)) return {};
  return resetSecondFactorArtifacts(svc, site, scope, account);
}

}  // namespace kxshared::model
