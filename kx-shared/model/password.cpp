#include "kx-shared/model/password.h"

#include <argon2.h>
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <climits>
#include <memory>

#include "kx-shared/model/services.h"
#include "kx-shared/model/textutil.h"
#include "kx-shared/model/unicode_class.h"
#include "platform/base64.h"
#include "platform/hex.h"
#include "platform/random.h"
#include "platform/utf8.h"

namespace kxshared::model {
namespace {

namespace pv = password_version;
using platform::Error;
using platform::Fail;
using platform::errors::Errorf;
using platform::errors::New;

constexpr std::string_view kSvc = "Users";

struct ModeInfo {
  std::string_view name;
  const EVP_MD* (*md)();
  int64_t iter;
};

ModeInfo ModeOf(std::string_view mode) {
  if (mode == storage_mode::kStrong) return {storage_mode::kStrong, EVP_sha512, 600000};
  if (mode == storage_mode::kFips140Sha256) {
    return {storage_mode::kFips140Sha256, EVP_sha256, 600000};
  }
  if (mode == storage_mode::kFips140Sha512) {
    return {storage_mode::kFips140Sha512, EVP_sha512, 210000};
  }
  return {storage_mode::kDefault, EVP_sha512, 210000};
}

// PBKDF2-HMAC; an iteration count below 1 runs one round, the least PBKDF2
// defines. Counts that do not fit the primitive fail.
platform::Result<std::string> Pbkdf2(const EVP_MD* md, std::string_view password,
                                     std::string_view salt, int64_t iter, int64_t keyLen) {
  if (iter < 1) iter = 1;
  if (iter > INT_MAX || keyLen < 1 || keyLen > INT_MAX) {
    return Fail(New("pbkdf2 parameters out of range"));
  }
  std::string out(static_cast<size_t>(keyLen), '\0');
  static const char kEmpty = 0;
  if (PKCS5_PBKDF2_HMAC(
          password.empty() ? &kEmpty : password.data(), static_cast<int>(password.size()),
          reinterpret_cast<const unsigned char*>(salt.empty() ? &kEmpty : salt.data()),
          static_cast<int>(salt.size()), static_cast<int>(iter), md, static_cast<int>(keyLen),
          reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return Fail(New("pbkdf2 derivation failed"));
  }
  return out;
}

std::string Digest(const EVP_MD* md, std::string_view a, std::string_view b) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &n) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

const EVP_MD* HashByName(std::string_view name) {
  if (name == "sha1") return EVP_sha1();
  if (name == "sha256") return EVP_sha256();
  if (name == "sha512") return EVP_sha512();
  return nullptr;
}

Error Pbkdf2OverCap() {
  return Errorf("PBKDF2 iteration count above the accepted maximum of %d", kMaxPBKDF2Iterations);
}

// The cost of a "$2x$NN$..." hash; -1 when it is not written so (libcrypt
// then refuses the hash).
int BcryptCost(std::string_view hash) {
  if (hash.size() < 7 || hash[0] != '$' || hash[3] != '$' || hash[6] != '$') return -1;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return -1;
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

// The candidate is simply wrong (as opposed to a hash that cannot be used).
const Error ErrBcryptMismatch =
    Error::Sentinel("bcrypt: the hash is not the hash of the given password");

// bcrypt through libcrypt. Returns (matched, why not): ErrBcryptMismatch,
// or the reason the comparison could not be made.
std::pair<bool, Error> BcryptCompare(std::string_view hash, std::string_view password) {
  // Passwords longer than bcrypt's 72-byte input, or holding a NUL byte,
  // would be silently cut by the primitive: they never verify.
  if (password.size() > 72) return {false, New("bcrypt: password length exceeds 72 bytes")};
  if (password.find('\0') != std::string_view::npos) {
    return {false, New("bcrypt: password holds a NUL byte")};
  }
  if (hash.size() < 59 || hash.find('\0') != std::string_view::npos) {
    return {false, New("bcrypt: the hash is too short to be a bcrypt hash")};
  }
  // "$2b$NN$...": a cost above the cap is never run.
  if (int cost = BcryptCost(hash); cost > kMaxBcryptCost) {
    return {false,
            Errorf("bcrypt: cost %d above the accepted maximum of %d", cost, kMaxBcryptCost)};
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') {
    return {false, New("bcrypt: malformed bcrypt hash")};
  }
  if (!ConstantTimeEqual(out, hash)) {
    return {false, ErrBcryptMismatch};
  }
  return {true, Error()};
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- ImportedHashSpec ------------------------------------------------------

platform::Result<int> ImportedHashSpec::hashSize() const {
  if (HashFunc == "sha1") return 20;
  if (HashFunc == "sha256") return 32;
  if (HashFunc == "sha512") return 64;
  return Fail(Errorf("unsupported imported hash function '%s'", HashFunc));
}

platform::Status ImportedHashSpec::validate() const {
  if (SaltMode != "append" && SaltMode != "prepend" && SaltMode != "standard") {
    return Fail(Errorf("unsupported imported salt mode '%s'", SaltMode));
  }
  if (KDF == "digest") {
    if (auto h = hashSize(); !h) return Fail(h.error());
    if (SaltMode == "standard") {
      return Fail(
          New("a salted digest has to concatenate its salt, in the prepend or the append mode"));
    }
    if (Rounds >= 2)
      return Fail(New("a salted digest is a single pass, it has no iteration count"));
    return {};
  }
  if (KDF == "pbkdf2") {
    if (auto h = hashSize(); !h) return Fail(h.error());
    if (Rounds <= 0) return Fail(New("PBKDF2 requires a positive iteration count"));
    if (Rounds > kMaxPBKDF2Iterations) return Fail(Pbkdf2OverCap());
    if (KeyLen <= 0) return Fail(New("PBKDF2 requires a positive derived key length"));
    if (KeyLen > kMaxImportedKeyLen) {
      return Fail(Errorf("imported derived key length above the accepted maximum of %d bytes",
                         kMaxImportedKeyLen));
    }
    return {};
  }
  if (KDF == "argon2id") {
    constexpr int64_t kU32 = 4294967295LL;
    if (!HashFunc.empty()) {
      return Fail(Errorf("Argon2id is not keyed by a hash function, but '%s' was named", HashFunc));
    }
    if (SaltMode != "standard") {
      return Fail(New(
          "Argon2id takes the salt as its own parameter, the concatenation modes do not apply"));
    }
    if (Rounds < 1 || Rounds > kU32) {
      return Fail(New("Argon2id requires a time cost between 1 and 4294967295"));
    }
    if (Memory < 1 || Memory > kU32) {
      return Fail(New("Argon2id requires a memory cost, in kibibytes, between 1 and 4294967295"));
    }
    if (Parallelism < 1 || Parallelism > 255) {
      return Fail(New("Argon2id requires a parallelism between 1 and 255"));
    }
    if (KeyLen < 1 || KeyLen > kU32) {
      return Fail(New("Argon2id requires a positive derived key length"));
    }
    // Bounds of this system: a sign-in attempt must not be able to demand
    // unbounded memory or time.
    if (Memory > kMaxImportedArgon2MemoryKiB) {
      return Fail(Errorf("Argon2id memory cost above the accepted maximum of %d KiB",
                         kMaxImportedArgon2MemoryKiB));
    }
    if (Rounds > kMaxImportedArgon2TimeCost) {
      return Fail(Errorf("Argon2id time cost above the accepted maximum of %d",
                         kMaxImportedArgon2TimeCost));
    }
    if (KeyLen > kMaxImportedKeyLen) {
      return Fail(Errorf("imported derived key length above the accepted maximum of %d bytes",
                         kMaxImportedKeyLen));
    }
    return {};
  }
  return Fail(Errorf("unsupported imported KDF '%s'", KDF));
}

platform::Result<std::string> ImportedHashSpec::derive(std::string_view password,
                                                       std::string_view salt) const {
  if (KDF == "argon2id") {
    if (auto v = validate(); !v) return Fail(v.error());
    // Argon2 works with at least 8 KiB per lane: a smaller memory cost is
    // raised to that minimum, as the hashes of such specs were made (libargon2
    // itself would refuse the cost).
    int64_t memory = std::max<int64_t>(Memory, 8 * Parallelism);
    std::string out(static_cast<size_t>(KeyLen), '\0');
    int rc = argon2id_hash_raw(static_cast<uint32_t>(Rounds), static_cast<uint32_t>(memory),
                               static_cast<uint32_t>(Parallelism), password.data(), password.size(),
                               salt.data(), salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) return Fail(Errorf("argon2id: %s", argon2_error_message(rc)));
    return out;
  }
  if (KDF != "digest" && KDF != "pbkdf2") return Fail(Errorf("unsupported imported KDF '%s'", KDF));
  auto size = hashSize();
  if (!size) return Fail(size.error());
  const EVP_MD* md = HashByName(HashFunc);
  std::string input;
  if (SaltMode == "prepend") {
    input = std::string(salt) + std::string(password);
  } else if (SaltMode == "append") {
    input = std::string(password) + std::string(salt);
  } else {
    input = std::string(password);
  }
  if (KDF == "digest") {
    std::string d = Digest(md, input, {});
    if (d.empty()) return Fail(New("digest failed"));
    return d;
  }
  if (Rounds > kMaxPBKDF2Iterations) return Fail(Pbkdf2OverCap());
  int64_t keyLen = KeyLen > 0 ? KeyLen : *size;
  if (keyLen > kMaxImportedKeyLen) {
    return Fail(Errorf("imported derived key length above the accepted maximum of %d bytes",
                       kMaxImportedKeyLen));
  }
  return Pbkdf2(md, input, salt, Rounds, keyLen);
}

// ---- PasswordType ----------------------------------------------------------

void PasswordType::Set(std::string_view password, std::string_view mode) {
  ModeInfo m = ModeOf(mode);
  StorageMode = std::string(m.name);
  Iter = m.iter;
  Salt.clear();
  BinarySalt = platform::RandomBytes(16);
  Version = std::string(pv::kPBKDF2);
  auto key = Pbkdf2(m.md(), password, BinarySalt, Iter, 64);
  // The parameters are fixed and valid; a failure here is a broken crypto
  // library, which must not leave a usable-looking record behind.
  Payload = key ? platform::Base64Encode(*key) : std::string();
  Imported.reset();
}

bool PasswordType::checkImported(std::string_view password) const {
  if (!Imported) return false;
  auto d = Imported->derive(password, BinarySalt);
  if (!d) return false;
  return ConstantTimeEqual(platform::Base64Encode(*d), Payload);
}

bool PasswordType::Check(const ModelServices& svc, std::string_view password) const {
  const LogSink& log = svc.log;
  const bool trace = static_cast<bool>(log);
  const auto start = std::chrono::steady_clock::now();
  if (trace) LogWithCallback(log, "Trace", kSvc, Error(), "+ password.Check");
  auto done = [&](bool ok) {
    if (trace) {
      LogWithCallback(log, "Trace", kSvc, Error(), "- password.Check (%s)",
                      std::chrono::steady_clock::now() - start);
    }
    return ok;
  };
  if (Payload.empty()) return done(false);
  const bool known = Version == pv::kPlain || Version == pv::kBCrypt || Version == pv::kLegacy ||
                     Version == pv::kV4Plus || Version == pv::kPBKDF2 || Version == pv::kImported;
  if (!known) return done(false);
  if (trace) LogWithCallback(log, "Trace", kSvc, Error(), "password.Check: type is %s", Version);

  if (Version == pv::kPlain) return done(ConstantTimeEqual(password, Payload));
  if (Version == pv::kBCrypt) {
    auto [ok, err] = BcryptCompare(Payload, password);
    if (!ok) {
      bool mismatch = err.Is(ErrBcryptMismatch);
      LogWithCallback(log, mismatch ? "Debug" : "Error", kSvc, err,
                      "password.Check: bcrypt comparison failed: %v", err);
    }
    return done(ok);
  }
  if (Version == pv::kLegacy) {
    return done(
        ConstantTimeEqual(platform::HexEncode(Digest(EVP_sha1(), Salt, password)), Payload));
  }
  if (Version == pv::kV4Plus) {
    return done(
        ConstantTimeEqual(platform::HexEncode(Digest(EVP_sha512(), Salt, password)), Payload));
  }
  if (Version == pv::kPBKDF2) {
    if (Iter > kMaxPBKDF2Iterations) {
      LogWithCallback(log, "Error", kSvc, Error(),
                      "password.Check: PBKDF2 iteration count %d above the accepted maximum of %d",
                      Iter, kMaxPBKDF2Iterations);
      return done(false);
    }
    auto key = Pbkdf2(ModeOf(StorageMode).md(), password, BinarySalt, Iter, 64);
    if (!key) return done(false);
    return done(ConstantTimeEqual(platform::Base64Encode(*key), Payload));
  }
  return done(checkImported(password));
}

bool PasswordType::IsValid() const {
  if (Salt.empty() && (Version == pv::kLegacy || Version == pv::kV4Plus)) return false;
  if (Version.empty()) return false;
  if (Version == pv::kLegacy) return Payload.size() == 40;
  if (Version == pv::kV4Plus) return Payload.size() == 128;
  if (Version == pv::kImported) {
    return Imported.has_value() && Imported->validate().has_value() && !BinarySalt.empty();
  }
  return true;
}

bool PasswordType::NeedsRehash(std::string_view mode) const {
  if (Version != pv::kPBKDF2) return !(Version == pv::kNone || Version == pv::kRedacted);
  ModeInfo m = ModeOf(mode);
  if (StorageMode != m.name) return true;
  return Iter < m.iter;
}

bool PasswordType::ChangesCredential(const PasswordType& stored) const {
  if (Version.empty()) return false;
  if (Version == pv::kPlain) return !Payload.empty();
  if (Version == pv::kRedacted) return false;
  return Version != stored.Version || Payload != stored.Payload || Salt != stored.Salt;
}

platform::Status PasswordType::SetImported(const ImportedHashSpec& spec, std::string_view salt,
                                           std::string_view hash) {
  if (hash.empty()) return Fail(New("an imported password hash cannot be empty"));
  if (salt.empty()) return Fail(New("an imported password hash must carry its salt"));
  if (auto v = spec.validate(); !v) return v;
  ImportedHashSpec completed = spec;
  if (completed.KDF == "digest") completed.KeyLen = *completed.hashSize();
  if (static_cast<int64_t>(hash.size()) != completed.KeyLen) {
    return Fail(Errorf("imported hash is %d bytes but the spec describes %d", hash.size(),
                       completed.KeyLen));
  }
  Version = std::string(pv::kImported);
  Imported = completed;
  BinarySalt = std::string(salt);
  Payload = platform::Base64Encode(hash);
  Salt.clear();
  Iter = 0;
  StorageMode.clear();
  return {};
}

void PasswordType::Redact() {
  Version = std::string(pv::kRedacted);
  Salt.clear();
  Payload.clear();
  BinarySalt.clear();
  Imported.reset();
}

void PasswordType::SetToNone() {
  Version = std::string(pv::kNone);
  Salt.clear();
  Payload.clear();
  MustChange = false;
  ChangedAt = Time();
  Imported.reset();
}

// ---- PasswordComplexity ----------------------------------------------------

bool PasswordComplexity::IsCompliant(std::string_view password) const {
  if (static_cast<int64_t>(password.size()) < MinLength) return false;
  bool upper = false, lower = false, number = false, special = false;
  std::string_view rest = password;
  while (!rest.empty()) {
    auto [cp, n] = platform::DecodeRune(rest);
    rest.remove_prefix(n);
    switch (ClassOf(cp)) {
      case UnicodeClass::kLu:
        upper = true;
        break;
      case UnicodeClass::kLl:
        lower = true;
        break;
      case UnicodeClass::kN:
        number = true;
        break;
      case UnicodeClass::kS:
      case UnicodeClass::kM:
      case UnicodeClass::kP:
        special = true;
        break;
      default:
        break;
    }
  }
  return (!RequireUpper || upper) && (!RequireLower || lower) && (!RequireNumber || number) &&
         (!RequireSpecial || special);
}

std::string PasswordComplexity::String() const {
  std::string s = platform::Sprintf("password must be at least %d character long", MinLength);
  if (RequireLower) s += ", must contain at least one lowercase character";
  if (RequireUpper) s += ", must contain at least one uppercase character";
  if (RequireSpecial) s += ", must contain at least one special character";
  if (RequireNumber) s += ", must contain at least one number";
  return s;
}

PasswordStorageMode PasswordStorageModeFromVsite(const ModelServices& svc, std::string_view site) {
  auto cfg = LoadSiteAccountSettings(svc, site);
  if (!cfg) return std::string(storage_mode::kDefault);
  return cfg->passStorageMode;
}

// ---- JSON ------------------------------------------------------------------

void to_json(Doc& j, const PasswordType& p) {
  WriteRecordFields(j, p);
  j["binarySalt"] = p.BinarySalt.empty() ? Doc(nullptr) : Doc(platform::Base64Encode(p.BinarySalt));
}

void from_json(const Doc& j, PasswordType& p) {
  if (j.is_null()) return;
  RequireObject(j, "a password");
  ReadRecordFields(j, p);
  // The table read the base64 text into BinarySalt; it holds the bytes.
  if (const Doc* m = platform::JsonMember(j, "binarySalt"); m && !m->is_null()) {
    auto raw = platform::Base64Decode(m->get<std::string>());
    if (!raw) throw Doc::type_error::create(302, "binarySalt: " + raw.error().Message(), m);
    p.BinarySalt = *raw;
  }
}

}  // namespace kxshared::model
