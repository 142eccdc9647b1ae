// Passphrase boxes: a secret text sealed under a key derived from a
// passphrase with Argon2id, stored with everything needed to derive the key
// again, so the box can be kept as a JSON record and opened later with the
// passphrase alone.
//
// JSON: {"kdf":"argon2id","salt":"<unpadded std base64>","time":3,"memory":65536,
//        "threads":4,"payload":"<EncryptStringK output>"}
// The key is Argon2id (RFC 9106) over the passphrase's bytes with the
// decoded salt, the box's time, memory (KiB) and threads, 32 bytes: the
// AES-256 key of kitbag's EncryptStringK / DecryptStringK.
//
// Every seal and open runs one derivation with the box's parameters: a new
// box costs 3 passes over 64 MiB on 4 lanes; what a stored box may ask for
// is capped at 16 passes over 1 GiB on 16 lanes.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kitbag/keyring.h"
#include "platform/errors.h"

namespace logweave::syshelp {

inline constexpr size_t kMinPassphraseLength = 12;  // in code points
inline constexpr uint32_t kMaxBoxTime = 16;
inline constexpr uint32_t kMinBoxMemory = 8;
inline constexpr uint32_t kMaxBoxMemory = 1048576;  // KiB: 1 GiB
inline constexpr uint32_t kMaxBoxThreads = 16;
inline constexpr size_t kMaxSaltText = 64;

// "a passphrase is required"
extern const platform::Error ErrPassphraseRequired;
// "the passphrase must be at least 12 characters long"
extern const platform::Error ErrPassphraseTooShort;
// "refusing to seal an empty value"
extern const platform::Error ErrEmptyValue;
// "the passphrase does not open this payload": a wrong passphrase and a
// damaged box are not told apart.
extern const platform::Error ErrPassphraseMismatch;
// "this box holds nothing to open"
extern const platform::Error ErrEmptyBox;
// "the key derivation salt is implausibly long"
extern const platform::Error ErrSaltTooLong;

struct PassphraseBox {
  std::string KDF;      // "argon2id"
  std::string Salt;     // unpadded standard base64
  uint32_t Time = 0;    // passes
  uint32_t Memory = 0;  // KiB
  uint8_t Threads = 0;  // lanes
  std::string Payload;  // the sealed value

  // The value, after validate; ErrPassphraseMismatch when the key does not
  // open the payload (or the salt does not decode).
  platform::Result<std::string> Open(std::string_view passphrase) const;
  // Both Payload and Salt are set.
  bool IsSealed() const { return !Payload.empty() && !Salt.empty(); }
  // The checks Open makes before deriving a key (first failure wins): an
  // empty box, a KDF other than "argon2id", time, memory or threads outside
  // the accepted ranges, a salt text longer than 64 characters.
  platform::Status validate() const;
};

// A new box: Argon2id, time 3, memory 65536 KiB, threads 4, a 16-byte random
// salt. Refuses an empty passphrase, one of fewer than 12 code points, and
// an empty value.
platform::Result<PassphraseBox> SealWithPassphrase(std::string_view value,
                                                   std::string_view passphrase);

// The 32-byte Argon2id key; fails when Argon2 refuses the parameters (a
// salt shorter than 8 bytes, memory below 8 KiB per lane).
platform::Result<kitbag::SecretKey> derivePassphraseKey(std::string_view passphrase,
                                                        std::string_view salt, uint32_t time,
                                                        uint32_t memory, uint8_t threads);

// JSON form (keys above). Reading refuses numbers outside the fields' types.
void to_json(nlohmann::json& j, const PassphraseBox& b);
void to_json(nlohmann::ordered_json& j, const PassphraseBox& b);
void from_json(const nlohmann::json& j, PassphraseBox& b);

}  // namespace logweave::syshelp
