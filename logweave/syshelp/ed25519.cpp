#include "logweave/syshelp/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "kitbag/jsonx.h"
#include "platform/base64.h"
#include "platform/fileio.h"

namespace logweave::syshelp {

const platform::Error ErrEd25519KeySize =
    platform::Error::Sentinel("invalid ed25519 public key size");
const platform::Error ErrInvalidSignature = platform::Error::Sentinel("invalid signature");

namespace {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;

template <class J>
void WriteKeys(J& j, const Ed25519Keys& k) {
  j = J::object();
  j["comment"] = k.Comment;
  j["private_key"] = platform::Base64Encode(k.PrivateKey);
  j["public_key"] = platform::Base64Encode(k.PublicKey);
}

}  // namespace

platform::Status Ed25519VerifyBytes(std::string_view publicKey, std::string_view message,
                                    std::string_view signature) {
  if (publicKey.size() != kPublicKeySize) return platform::Fail(ErrEd25519KeySize);
  if (signature.size() != kSignatureSize) return platform::Fail(ErrInvalidSignature);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return platform::Fail(ErrInvalidSignature);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
    ERR_clear_error();  // the refusal is the answer; nothing stays queued
    return platform::Fail(ErrInvalidSignature);
  }
  return platform::Ok();
}

platform::Status Ed25519VerifyBytesB64(std::string_view publicKeyB64, std::string_view message,
                                       std::string_view signature) {
  auto key = platform::Base64Decode(publicKeyB64);
  if (!key) return platform::Fail(key.error());
  return Ed25519VerifyBytes(*key, message, signature);
}

platform::Status Ed25519Keys::SaveToFile(const std::string& path) const {
  auto text = kitbag::EncodeJSON(*this);
  if (!text) return platform::Fail(text.error());
  return platform::WriteFileAtomic(path, *text, 0600);
}

void to_json(nlohmann::ordered_json& j, const Ed25519Keys& k) { WriteKeys(j, k); }
void to_json(nlohmann::json& j, const Ed25519Keys& k) { WriteKeys(j, k); }

}  // namespace logweave::syshelp
