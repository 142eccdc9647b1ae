#include "logweave/syshelp/passphrase_box.h"

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <limits>

#include "platform/base64.h"
#include "platform/json_member.h"
#include "platform/utf8.h"

namespace logweave::syshelp {

const platform::Error ErrPassphraseRequired = platform::Error::Sentinel("a passphrase is required");
const platform::Error ErrPassphraseTooShort = platform::errors::Errorf(
    "the passphrase must be at least %d characters long", kMinPassphraseLength);
const platform::Error ErrEmptyValue = platform::Error::Sentinel("refusing to seal an empty value");
const platform::Error ErrPassphraseMismatch =
    platform::Error::Sentinel("the passphrase does not open this payload");
const platform::Error ErrEmptyBox = platform::Error::Sentinel("this box holds nothing to open");
const platform::Error ErrSaltTooLong =
    platform::Error::Sentinel("the key derivation salt is implausibly long");

namespace {

constexpr std::string_view kKDF = "argon2id";
constexpr uint32_t kNewTime = 3;
constexpr uint32_t kNewMemory = 65536;
constexpr uint8_t kNewThreads = 4;
constexpr size_t kSaltBytes = 16;

template <class J>
void WriteBox(J& j, const PassphraseBox& b) {
  j = J::object();
  j["kdf"] = b.KDF;
  j["salt"] = b.Salt;
  j["time"] = b.Time;
  j["memory"] = b.Memory;
  j["threads"] = b.Threads;
  j["payload"] = b.Payload;
}

// An unsigned member that must fit T; absent or null leaves out unchanged.
template <class T>
void ReadUnsigned(const nlohmann::json& j, std::string_view key, T& out) {
  const nlohmann::json* m = platform::JsonMember(j, key);
  if (!m || m->is_null()) return;
  if (!m->is_number_unsigned() || m->get<uint64_t>() > std::numeric_limits<T>::max()) {
    throw nlohmann::json::type_error::create(
        302, "passphrase box member \"" + std::string(key) + "\" is not a number in range",
        nullptr);
  }
  out = static_cast<T>(m->get<uint64_t>());
}

void ReadText(const nlohmann::json& j, std::string_view key, std::string& out) {
  const nlohmann::json* m = platform::JsonMember(j, key);
  if (m && !m->is_null()) m->get_to(out);
}

}  // namespace

platform::Result<kitbag::SecretKey> derivePassphraseKey(std::string_view passphrase,
                                                        std::string_view salt, uint32_t time,
                                                        uint32_t memory, uint8_t threads) {
  kitbag::SecretKey key{};
  int r = argon2id_hash_raw(time, memory, threads, passphrase.data(), passphrase.size(),
                            salt.data(), salt.size(), key.data(), key.size());
  if (r != ARGON2_OK) {
    return platform::Fail(platform::errors::Errorf("argon2id: %s", argon2_error_message(r)));
  }
  return key;
}

platform::Result<PassphraseBox> SealWithPassphrase(std::string_view value,
                                                   std::string_view passphrase) {
  if (passphrase.empty()) return platform::Fail(ErrPassphraseRequired);
  if (platform::Utf8Count(passphrase) < kMinPassphraseLength) {
    return platform::Fail(ErrPassphraseTooShort);
  }
  if (value.empty()) return platform::Fail(ErrEmptyValue);
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    char why[256];
    ERR_error_string_n(ERR_get_error(), why, sizeof why);
    return platform::Fail(
        platform::errors::Errorf("generate the passphrase salt: %w", platform::errors::New(why)));
  }
  std::string_view saltBytes(reinterpret_cast<const char*>(salt), sizeof salt);
  PassphraseBox b;
  b.KDF = kKDF;
  b.Salt = platform::Base64Encode(saltBytes, platform::Base64Form::RawStd);
  b.Time = kNewTime;
  b.Memory = kNewMemory;
  b.Threads = kNewThreads;
  auto key = derivePassphraseKey(passphrase, saltBytes, b.Time, b.Memory, b.Threads);
  if (!key) return platform::Fail(key.error());
  auto sealed = kitbag::EncryptStringK(value, *key);
  if (!sealed) return platform::Fail(sealed.error());
  b.Payload = std::move(*sealed);
  return b;
}

platform::Status PassphraseBox::validate() const {
  if (Payload.empty() || Salt.empty()) return platform::Fail(ErrEmptyBox);
  if (KDF != kKDF) {
    return platform::Fail(platform::errors::Errorf(
        "unsupported key derivation %q, this build understands %q", KDF, kKDF));
  }
  if (Time == 0 || Time > kMaxBoxTime) {
    return platform::Fail(platform::errors::Errorf(
        "the key derivation cost %d is outside the accepted range 1 to %d", Time, kMaxBoxTime));
  }
  if (Memory < kMinBoxMemory || Memory > kMaxBoxMemory) {
    return platform::Fail(platform::errors::Errorf(
        "the key derivation memory %d KiB is outside the accepted range 8 to %d", Memory,
        kMaxBoxMemory));
  }
  if (Threads == 0 || Threads > kMaxBoxThreads) {
    return platform::Fail(platform::errors::Errorf(
        "the key derivation parallelism %d is outside the accepted range 1 to %d",
        static_cast<unsigned>(Threads), kMaxBoxThreads));
  }
  if (Salt.size() > kMaxSaltText) return platform::Fail(ErrSaltTooLong);
  return platform::Ok();
}

platform::Result<std::string> PassphraseBox::Open(std::string_view passphrase) const {
  if (passphrase.empty()) return platform::Fail(ErrPassphraseRequired);
  if (auto st = validate(); !st) return platform::Fail(st.error());
  auto salt = platform::Base64Decode(Salt, platform::Base64Form::RawStd);
  if (!salt) return platform::Fail(ErrPassphraseMismatch);
  auto key = derivePassphraseKey(passphrase, *salt, Time, Memory, Threads);
  if (!key) return platform::Fail(ErrPassphraseMismatch);
  auto value = kitbag::DecryptStringK(Payload, *key);
  if (!value) return platform::Fail(ErrPassphraseMismatch);
  return value;
}

void to_json(nlohmann::json& j, const PassphraseBox& b) { WriteBox(j, b); }
void to_json(nlohmann::ordered_json& j, const PassphraseBox& b) { WriteBox(j, b); }

void from_json(const nlohmann::json& j, PassphraseBox& b) {
  ReadText(j, "kdf", b.KDF);
  ReadText(j, "salt", b.Salt);
  ReadUnsigned(j, "time", b.Time);
  ReadUnsigned(j, "memory", b.Memory);
  ReadUnsigned(j, "threads", b.Threads);
  ReadText(j, "payload", b.Payload);
}

}  // namespace logweave::syshelp
