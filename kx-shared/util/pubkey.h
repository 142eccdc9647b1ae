// Public keys in PEM: what a node hands its peers to check its signatures.
//
// Thread-safety: pure functions.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kxshared::util {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The key as PKIX (SubjectPublicKeyInfo) DER in a PEM block "PUBLIC KEY".
platform::Result<std::string> MarshalPublicKey(EVP_PKEY* key);

// The ECDSA public key of the first PEM block of text. Fails with "invalid
// public key" when there is no block, with the PKIX parser's failure, or
// with "invalid public key format" for a key of another algorithm.
platform::Result<PKeyPtr> ParsePublicKey(std::string_view pem);

}  // namespace kxshared::util
