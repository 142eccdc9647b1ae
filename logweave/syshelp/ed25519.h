// Ed25519 checks of detached signatures (RFC 8032, plain: no context, no
// pre-hashing) and the key-pair file.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace logweave::syshelp {

// "invalid ed25519 public key size"
extern const platform::Error ErrEd25519KeySize;
// "invalid signature"
extern const platform::Error ErrInvalidSignature;

// No error when sig is a valid Ed25519 signature of the whole message under
// the 32-byte public key; ErrEd25519KeySize for a key of another length,
// ErrInvalidSignature for anything else (a signature of the wrong length
// included).
platform::Status Ed25519VerifyBytes(std::string_view publicKey, std::string_view message,
                                    std::string_view signature);
// The same with the key in padded standard base64; a key text that does not
// decode gives the decoder's error.
platform::Status Ed25519VerifyBytesB64(std::string_view publicKeyB64, std::string_view message,
                                       std::string_view signature);

// A key pair as stored in a file: {"comment":"...","private_key":"<base64>",
// "public_key":"<base64>"} (padded standard base64).
struct Ed25519Keys {
  std::string Comment;
  std::string PrivateKey;  // raw bytes
  std::string PublicKey;   // raw bytes

  // Writes the JSON form to path, mode 0600, replacing the file whole (see
  // platform::WriteFileAtomic).
  platform::Status SaveToFile(const std::string& path) const;
};

void to_json(nlohmann::ordered_json& j, const Ed25519Keys& k);
void to_json(nlohmann::json& j, const Ed25519Keys& k);

}  // namespace logweave::syshelp
