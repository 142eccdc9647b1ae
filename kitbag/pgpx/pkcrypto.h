// Public-key operations the facade does itself with OpenSSL, on key and
// signature values read by the packet layer: streaming message digests,
// checking a signature over a digest, and Ed25519 signing.
//
// They serve the keys the OpenPGP library will not use (lone key packets
// without self-signatures): the check of their signatures, and the
// throwaway certifier that lets the library encrypt to them.
//
// Thread-safety: a Hasher belongs to one thread; functions are pure.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/pgpx/packet.h"

namespace kitbag::pgpx::pkcrypto {

// Curve OIDs as they appear in key packets.
inline constexpr std::string_view kOidEd25519 = "\x2B\x06\x01\x04\x01\xDA\x47\x0F\x01";
inline constexpr std::string_view kOidCurve25519 = "\x2B\x06\x01\x04\x01\x97\x55\x01\x05\x01";

// A digest computed piece by piece with an OpenPGP hash id.
class Hasher {
 public:
  explicit Hasher(int hashAlg);
  // False for an unknown or unavailable algorithm.
  bool Valid() const { return ctx_ != nullptr; }
  void Update(std::string_view data);
  // The digest of everything so far plus tail; the hasher keeps its state.
  std::string FinalWith(std::string_view tail) const;

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Checks sig's values over digest with key's public values. Supports RSA,
// DSA, ECDSA (NIST and brainpool curves), EdDSA on Ed25519 and native
// Ed25519.
Status VerifyDigest(const packet::Key& key, const packet::Signature& sig, std::string_view digest);

// An Ed25519 key pair whose secret never leaves memory.
class Ed25519Signer {
 public:
  static Result<Ed25519Signer> Generate();
  // The 32 raw public bytes.
  const std::string& Public() const { return pub_; }
  // r and s of the signature over digest, each 32 bytes.
  Result<std::pair<std::string, std::string>> Sign(std::string_view digest) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::string pub_;
};

}  // namespace kitbag::pgpx::pkcrypto
