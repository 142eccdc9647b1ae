// PasswordType: the one stored form of every password (account sign-in
// passwords, share-link passwords, app-password secrets), with verification
// (Check), hashing of new passwords (Set, always PBKDF2), re-hash decisions,
// imported foreign hashes (ImportedHashSpec) and the site's complexity rules
// (PasswordComplexity).
//
// Verification never reports an error: every problem answers false. Every
// comparison of a credential runs in constant time over equal lengths.
//
// Work factors are bounded (kMaxPBKDF2Iterations, kMaxBcryptCost,
// kMaxImportedArgon2MemoryKiB and the other kMaxImported* limits) so that a
// restored or imported record cannot make a sign-in attempt allocate or
// compute without bound: an imported spec above a bound is refused at
// import, and a record above one never verifies.
//
// Thread-safety: plain values; the holder of the record serialises changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kx-shared/model/jsontime.h"
#include "kx-shared/model/record_json.h"
#include "platform/errors.h"

namespace kxshared::model {

struct ModelServices;

namespace password_version {
inline constexpr std::string_view kPlain = "Plain";
inline constexpr std::string_view kBCrypt = "BCrypt";
inline constexpr std::string_view kLegacy = "Legacy";
inline constexpr std::string_view kV4Plus = "V4Plus";
inline constexpr std::string_view kPBKDF2 = "PBKDF2";
inline constexpr std::string_view kImported = "Imported";
inline constexpr std::string_view kNone = "None";
inline constexpr std::string_view kRedacted = "Redacted";
}  // namespace password_version

// The hash settings of new PBKDF2 passwords: "default", "strong",
// "fips140sha256", "fips140sha512"; anything else reads as "default".
using PasswordStorageMode = std::string;
namespace storage_mode {
inline constexpr std::string_view kDefault = "default";
inline constexpr std::string_view kStrong = "strong";
inline constexpr std::string_view kFips140Sha256 = "fips140sha256";
inline constexpr std::string_view kFips140Sha512 = "fips140sha512";
}  // namespace storage_mode

// Upper bounds on imported Argon2id parameters (see the header comment).
inline constexpr int64_t kMaxImportedArgon2MemoryKiB = 1 << 20;  // 1 GiB
inline constexpr int64_t kMaxImportedArgon2TimeCost = 64;
inline constexpr int64_t kMaxImportedArgon2Parallelism = 64;
// Upper bound on any derived key length of an imported spec, in bytes.
inline constexpr int64_t kMaxImportedKeyLen = 1024;
// Upper bounds on the PBKDF2 iteration count (stored "PBKDF2" records and
// imported "pbkdf2" specs) and on the bcrypt cost, far above any setting in
// real use (600000 iterations, cost 14): a record over a bound never
// verifies, and an imported spec over it is refused.
inline constexpr int64_t kMaxPBKDF2Iterations = 10000000;
inline constexpr int kMaxBcryptCost = 16;

// How an "Imported" payload was derived.
struct ImportedHashSpec {
  std::string KDF;       // "digest", "pbkdf2" or "argon2id"
  std::string HashFunc;  // "sha1", "sha256", "sha512"; empty for argon2id
  int64_t Rounds = 0;    // PBKDF2 iterations, Argon2id time cost
  int64_t KeyLen = 0;    // bytes of the derived value
  std::string SaltMode;  // "prepend", "append" or "standard"
  int64_t Memory = 0;    // Argon2id memory in KiB (omitted from JSON when 0)
  int64_t Parallelism = 0;

  // First failing rule wins; the messages are the system's texts.
  platform::Status validate() const;
  // The derived bytes for a password and salt.
  platform::Result<std::string> derive(std::string_view password, std::string_view salt) const;
  // The size of the spec's hash function ("sha1" 20, "sha256" 32,
  // "sha512" 64), or "unsupported imported hash function '<name>'".
  platform::Result<int> hashSize() const;

  bool operator==(const ImportedHashSpec&) const = default;
};
KX_RECORD_FIELDS(ImportedHashSpec, jsonrec::F("kdf", &ImportedHashSpec::KDF),
                 jsonrec::F("hashFunc", &ImportedHashSpec::HashFunc),
                 jsonrec::F("rounds", &ImportedHashSpec::Rounds),
                 jsonrec::F("keyLen", &ImportedHashSpec::KeyLen),
                 jsonrec::F("saltMode", &ImportedHashSpec::SaltMode),
                 jsonrec::F("memory", &ImportedHashSpec::Memory, jsonrec::kOmitEmpty),
                 jsonrec::F("parallelism", &ImportedHashSpec::Parallelism, jsonrec::kOmitEmpty))

struct PasswordType {
  std::string Version;
  std::string Salt;
  std::string Payload;
  bool MustChange = false;
  Time ChangedAt;  // zero: unset, left out of the JSON
  int64_t Iter = 0;
  std::string BinarySalt;  // raw bytes; base64 in JSON, null when empty
  PasswordStorageMode StorageMode;
  std::optional<ImportedHashSpec> Imported;

  // Stores the password as "PBKDF2" under the mode (unknown: "default").
  void Set(std::string_view password, std::string_view mode);
  // Logs its trace lines and a failed bcrypt comparison to svc.log.
  bool Check(const ModelServices& svc, std::string_view password) const;
  bool IsValid() const;
  bool NeedsRehash(std::string_view mode) const;
  // Called on the incoming value with the stored one: whether writing the
  // incoming value over the stored one changes the credential.
  bool ChangesCredential(const PasswordType& stored) const;
  platform::Status SetImported(const ImportedHashSpec& spec, std::string_view salt,
                               std::string_view hash);
  void Redact();
  void SetToNone();
  void ClearMustChange() { MustChange = false; }

  bool IsEmpty() const { return Payload.empty(); }
  bool IsNone() const { return Version == password_version::kNone; }
  bool IsRedacted() const { return Version == password_version::kRedacted; }
  bool IsPlain() const { return Version == password_version::kPlain; }
  bool IsBCrypt() const { return Version == password_version::kBCrypt; }
  bool IsLegacy() const { return Version == password_version::kLegacy; }
  bool IsV4Plus() const { return Version == password_version::kV4Plus; }
  bool IsPbkdf2() const { return Version == password_version::kPBKDF2; }
  bool IsImported() const { return Version == password_version::kImported; }

  bool checkImported(std::string_view password) const;

  bool operator==(const PasswordType&) const = default;
};
// "binarySalt" holds the salt's standard base64 text, null when empty (the
// hand-written part of to_json/from_json).
KX_RECORD_FIELDS(PasswordType, jsonrec::F("version", &PasswordType::Version),
                 jsonrec::F("salt", &PasswordType::Salt),
                 jsonrec::F("payload", &PasswordType::Payload),
                 jsonrec::F("mustChange", &PasswordType::MustChange),
                 jsonrec::F("changedAt", &PasswordType::ChangedAt, jsonrec::kOmitEmpty),
                 jsonrec::F("iter", &PasswordType::Iter),
                 jsonrec::F("binarySalt", &PasswordType::BinarySalt),
                 jsonrec::F("storageMode", &PasswordType::StorageMode),
                 jsonrec::F("imported", &PasswordType::Imported))

// A site's rules for new passwords.
struct PasswordComplexity {
  int64_t MinLength = 0;  // bytes of the UTF-8 text
  bool RequireUpper = false;
  bool RequireLower = false;
  bool RequireNumber = false;
  bool RequireSpecial = false;

  bool IsCompliant(std::string_view password) const;
  std::string String() const;

  bool operator==(const PasswordComplexity&) const = default;
};
KX_RECORD_FIELDS(PasswordComplexity, jsonrec::F("minLength", &PasswordComplexity::MinLength),
                 jsonrec::F("requireUpper", &PasswordComplexity::RequireUpper),
                 jsonrec::F("requireLower", &PasswordComplexity::RequireLower),
                 jsonrec::F("requireNumber", &PasswordComplexity::RequireNumber),
                 jsonrec::F("requireSpecial", &PasswordComplexity::RequireSpecial))

// The site's "passStorageMode", or "default" when the site configuration
// cannot be loaded (svc.siteConfig).
PasswordStorageMode PasswordStorageModeFromVsite(const ModelServices& svc, std::string_view site);

// Equal lengths and equal bytes, decided only after every byte was seen.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

void to_json(Doc& j, const PasswordType& p);
void from_json(const Doc& j, PasswordType& p);

}  // namespace kxshared::model
