#include "kitbag/keyring.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/base64.h"
#include "platform/random.h"

namespace kitbag {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct Ring {
  std::shared_mutex mu;
  SecretKey current{};
  bool isSet = false;
  std::vector<SecretKey> decryptionKeys;
};

Ring& TheRing() {
  static Ring* ring = new Ring();  // lives as long as the process
  return *ring;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error CipherError(const char* what) {
  return platform::errors::New(std::string("cipher: ") + what);
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

SecretKey SecretKeyFromPassphrase(std::string_view passphrase) {
  SecretKey k;
  SHA256(Bytes(passphrase), passphrase.size(), k.data());
  return k;
}

void SetSecretKey(std::string_view passphrase) {
  SecretKey k = SecretKeyFromPassphrase(passphrase);
  Ring& r = TheRing();
  std::unique_lock lock(r.mu);
  r.current = k;
  r.isSet = true;
}

void AddSecretDecryptionKey(std::string_view passphrase) {
  SecretKey k = SecretKeyFromPassphrase(passphrase);
  Ring& r = TheRing();
  std::unique_lock lock(r.mu);
  if (std::find(r.decryptionKeys.begin(), r.decryptionKeys.end(), k) == r.decryptionKeys.end()) {
    r.decryptionKeys.push_back(k);
  }
}

Result<std::string> EncryptBytesK(std::span<const uint8_t> clear, const SecretKey& key) {
  std::string out(kNonceSize + clear.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  platform::RandomFill(std::span<uint8_t>(p, kNonceSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return platform::Fail(CipherError("cannot allocate a cipher context"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), p) != 1) {
    return platform::Fail(CipherError("cannot set up AES-256-GCM"));
  }
  int n = 0;
  size_t off = kNonceSize;
  // EVP_EncryptUpdate takes int lengths: feed large inputs in slices.
  for (size_t done = 0; done < clear.size();) {
    int chunk = static_cast<int>(std::min<size_t>(clear.size() - done, 1 << 30));
    if (EVP_EncryptUpdate(ctx.get(), p + off, &n, clear.data() + done, chunk) != 1) {
      return platform::Fail(CipherError("encryption failed"));
    }
    off += static_cast<size_t>(n);
    done += static_cast<size_t>(chunk);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), p + off, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, p + off + n) != 1) {
    return platform::Fail(CipherError("encryption failed"));
  }
  return out;
}

Result<std::string> DecryptBytesK(std::span<const uint8_t> sealed, const SecretKey& key) {
  if (sealed.size() < kNonceSize) return platform::Fail(ErrMalformedCiphertext);
  // A text shorter than nonce plus tag cannot carry a valid tag.
  if (sealed.size() < kNonceSize + kTagSize) return platform::Fail(ErrMessageAuthFailed);
  const uint8_t* nonce = sealed.data();
  const uint8_t* ct = sealed.data() + kNonceSize;
  size_t ctLen = sealed.size() - kNonceSize - kTagSize;
  uint8_t tag[kTagSize];
  std::copy_n(ct + ctLen, kTagSize, tag);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return platform::Fail(CipherError("cannot allocate a cipher context"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return platform::Fail(CipherError("cannot set up AES-256-GCM"));
  }
  std::string out(ctLen, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  size_t off = 0;
  int n = 0;
  for (size_t done = 0; done < ctLen;) {
    int chunk = static_cast<int>(std::min<size_t>(ctLen - done, 1 << 30));
    if (EVP_DecryptUpdate(ctx.get(), p + off, &n, ct + done, chunk) != 1) {
      return platform::Fail(ErrMessageAuthFailed);
    }
    off += static_cast<size_t>(n);
    done += static_cast<size_t>(chunk);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), p + off, &n) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return platform::Fail(ErrMessageAuthFailed);
  }
  return out;
}

Result<std::string> EncryptStringK(std::string_view clear, const SecretKey& key) {
  auto sealed = EncryptBytesK(std::span<const uint8_t>(Bytes(clear), clear.size()), key);
  if (!sealed) return platform::Fail(sealed.error());
  return platform::Base64Encode(*sealed);
}

Result<std::string> DecryptStringK(std::string_view sealed, const SecretKey& key) {
  auto raw = platform::Base64Decode(sealed);
  if (!raw) return platform::Fail(raw.error());
  return DecryptBytesK(std::span<const uint8_t>(Bytes(*raw), raw->size()), key);
}

namespace internal {

Result<SecretKey> CurrentSecretKey() {
  Ring& r = TheRing();
  std::shared_lock lock(r.mu);
  if (!r.isSet) return platform::Fail(ErrSecretKeyNotSet);
  return r.current;
}

Result<std::vector<SecretKey>> SecretReadKeys() {
  Ring& r = TheRing();
  std::shared_lock lock(r.mu);
  if (!r.isSet) return platform::Fail(ErrSecretKeyNotSet);
  std::vector<SecretKey> keys;
  keys.reserve(1 + r.decryptionKeys.size());
  keys.push_back(r.current);
  keys.insert(keys.end(), r.decryptionKeys.begin(), r.decryptionKeys.end());
  return keys;
}

Result<std::string> DecryptWithAnyKey(std::string_view sealed) {
  auto keys = SecretReadKeys();
  if (!keys) return platform::Fail(keys.error());
  Error first;
  for (const SecretKey& k : *keys) {
    auto clear = DecryptStringK(sealed, k);
    if (clear) return clear;
    if (!first) first = clear.error();
  }
  return platform::Fail(first);
}

void ResetSecretRingForTest() {
  Ring& r = TheRing();
  std::unique_lock lock(r.mu);
  r.current = SecretKey{};
  r.isSet = false;
  r.decryptionKeys.clear();
}

}  // namespace internal

}  // namespace kitbag
