#include "kitbag/pgpx/pkcrypto.h"

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace kitbag::pgpx::pkcrypto {

using platform::Fail;
using platform::Ok;
namespace errors = platform::errors;

namespace {

const Error ErrBadSignature = Error::Sentinel("signature check failed");

const EVP_MD* MdOf(int hashAlg) {
  switch (hashAlg) {
    case packet::kMD5:
      return EVP_md5();
    case packet::kSHA1:
      return EVP_sha1();
    case packet::kRIPEMD160:
      return EVP_ripemd160();
    case packet::kSHA256:
      return EVP_sha256();
    case packet::kSHA384:
      return EVP_sha384();
    case packet::kSHA512:
      return EVP_sha512();
    case packet::kSHA224:
      return EVP_sha224();
    case 12:
      return EVP_sha3_256();
    case 14:
      return EVP_sha3_512();
    default:
      return nullptr;
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn ToBn(std::string_view v) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(v.data()), int(v.size()), nullptr));
}

// A public key from named big numbers (and an optional group name and
// point) through the provider interface.
Pkey FromParams(const char* type, const std::vector<std::pair<const char*, std::string_view>>& bns,
                const char* group = nullptr, std::string_view point = {}) {
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  std::vector<Bn> keep;
  for (auto& [name, v] : bns) {
    keep.push_back(ToBn(v));
    if (!keep.back() || !OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get())) return nullptr;
  }
  if (group && !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0)) {
    return nullptr;
  }
  if (!point.empty() && !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                          point.data(), point.size())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  return Pkey(k);
}

const char* GroupOf(std::string_view oid) {
  if (oid == std::string_view("\x2A\x86\x48\xCE\x3D\x03\x01\x07", 8)) return "prime256v1";
  if (oid == std::string_view("\x2B\x81\x04\x00\x22", 5)) return "secp384r1";
  if (oid == std::string_view("\x2B\x81\x04\x00\x23", 5)) return "secp521r1";
  if (oid == std::string_view("\x2B\x81\x04\x00\x0A", 5)) return "secp256k1";
  if (oid == std::string_view("\x2B\x24\x03\x03\x02\x08\x01\x01\x07", 9)) return "brainpoolP256r1";
  if (oid == std::string_view("\x2B\x24\x03\x03\x02\x08\x01\x01\x0B", 9)) return "brainpoolP384r1";
  if (oid == std::string_view("\x2B\x24\x03\x03\x02\x08\x01\x01\x0D", 9)) return "brainpoolP512r1";
  return nullptr;
}

// DER of a DSA or ECDSA signature (r, s).
std::string DerRS(std::string_view r, std::string_view s) {
  auto der = [](std::string_view v) {
    while (!v.empty() && v[0] == 0) v.remove_prefix(1);
    std::string i;
    if (v.empty() || (uint8_t(v[0]) & 0x80)) i.push_back('\0');
    i += v;
    std::string out;
    out.push_back(0x02);
    if (i.size() < 128) {
      out.push_back(char(i.size()));
    } else {
      out.push_back(char(0x81));
      out.push_back(char(i.size()));
    }
    return out + i;
  };
  std::string body = der(r) + der(s);
  std::string out;
  out.push_back(0x30);
  if (body.size() < 128) {
    out.push_back(char(body.size()));
  } else if (body.size() < 256) {
    out.push_back(char(0x81));
    out.push_back(char(body.size()));
  } else {
    out.push_back(char(0x82));
    out.push_back(char(body.size() >> 8));
    out.push_back(char(body.size() & 0xFF));
  }
  return out + body;
}

std::string LeftPad(std::string_view v, size_t n) {
  while (v.size() > n && v[0] == 0) v.remove_prefix(1);
  if (v.size() >= n) return std::string(v);
  return std::string(n - v.size(), '\0') + std::string(v);
}

Status VerifyWithCtx(EVP_PKEY* pkey, std::string_view sig, std::string_view digest,
                     const EVP_MD* rsaMd) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return Fail(ErrBadSignature);
  if (rsaMd) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), rsaMd) <= 0) {
      return Fail(ErrBadSignature);
    }
  }
  int ok =
      EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  if (ok != 1) return Fail(ErrBadSignature);
  return Ok();
}

Status VerifyEd25519(std::string_view pub, std::string_view sig64, std::string_view digest) {
  if (pub.size() != 32 || sig64.size() != 64) return Fail(ErrBadSignature);
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(pub.data()), 32));
  if (!k) return Fail(ErrBadSignature);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, k.get()) <= 0) {
    return Fail(ErrBadSignature);
  }
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig64.data()), 64,
                            reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  if (ok != 1) return Fail(ErrBadSignature);
  return Ok();
}

}  // namespace

Hasher::Hasher(int hashAlg) {
  const EVP_MD* md = MdOf(hashAlg);
  if (!md) return;
  ctx_.reset(EVP_MD_CTX_new());
  if (ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) ctx_.reset();
}

void Hasher::Update(std::string_view data) {
  if (ctx_) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

std::string Hasher::FinalWith(std::string_view tail) const {
  if (!ctx_) return {};
  std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1) return {};
  EVP_DigestUpdate(copy.get(), tail.data(), tail.size());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy.get(), out, &len) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

Status VerifyDigest(const packet::Key& key, const packet::Signature& sig, std::string_view digest) {
  if (digest.empty()) return Fail(errors::Errorf("%w: unsupported hash", ErrBadSignature));
  if (sig.pubAlg != key.alg && !(key.alg == packet::kRSA && (sig.pubAlg == packet::kRSASignOnly)) &&
      !(key.alg == packet::kRSASignOnly && sig.pubAlg == packet::kRSA)) {
    return Fail(
        errors::Errorf("%w: the key and the signature use different algorithms", ErrBadSignature));
  }
  const auto& m = key.mpis;
  const auto& s = sig.mpis;
  switch (key.alg) {
    case packet::kRSA:
    case packet::kRSASignOnly: {
      const EVP_MD* md = MdOf(sig.hashAlg);
      if (m.size() < 2 || s.empty() || !md) return Fail(ErrBadSignature);
      Pkey k = FromParams("RSA", {{OSSL_PKEY_PARAM_RSA_N, m[0]}, {OSSL_PKEY_PARAM_RSA_E, m[1]}});
      if (!k) return Fail(ErrBadSignature);
      std::string n(m[0]);
      size_t nlen = n.size();
      while (nlen > 0 && n[n.size() - nlen] == 0) --nlen;
      return VerifyWithCtx(k.get(), LeftPad(s[0], nlen), digest, md);
    }
    case packet::kDSA: {
      if (m.size() < 4 || s.size() < 2) return Fail(ErrBadSignature);
      Pkey k = FromParams("DSA", {{OSSL_PKEY_PARAM_FFC_P, m[0]},
                                  {OSSL_PKEY_PARAM_FFC_Q, m[1]},
                                  {OSSL_PKEY_PARAM_FFC_G, m[2]},
                                  {OSSL_PKEY_PARAM_PUB_KEY, m[3]}});
      if (!k) return Fail(ErrBadSignature);
      return VerifyWithCtx(k.get(), DerRS(s[0], s[1]), digest, nullptr);
    }
    case packet::kECDSA: {
      const char* group = GroupOf(key.oid);
      if (!group || m.empty() || s.size() < 2) return Fail(ErrBadSignature);
      Pkey k = FromParams("EC", {}, group, m[0]);
      if (!k) return Fail(ErrBadSignature);
      return VerifyWithCtx(k.get(), DerRS(s[0], s[1]), digest, nullptr);
    }
    case packet::kEdDSA: {
      if (key.oid != kOidEd25519 || m.empty() || s.size() < 2) return Fail(ErrBadSignature);
      std::string_view point = m[0];
      if (point.size() != 33 || uint8_t(point[0]) != 0x40) return Fail(ErrBadSignature);
      return VerifyEd25519(point.substr(1), LeftPad(s[0], 32) + LeftPad(s[1], 32), digest);
    }
    case packet::kEd25519:
      if (m.empty() || s.empty()) return Fail(ErrBadSignature);
      return VerifyEd25519(m[0], s[0], digest);
    default:
      return Fail(
          errors::Errorf("%w: unsupported public key algorithm %d", ErrBadSignature, key.alg));
  }
}

Result<Ed25519Signer> Ed25519Signer::Generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) return Fail(errors::New("cannot generate an Ed25519 key"));
  Ed25519Signer s;
  s.key_ = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(k, pub, &len) != 1 || len != 32) {
    return Fail(errors::New("cannot read an Ed25519 public key"));
  }
  s.pub_.assign(reinterpret_cast<char*>(pub), len);
  return s;
}

Result<std::pair<std::string, std::string>> Ed25519Signer::Sign(std::string_view digest) const {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) <= 0 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(digest.data()),
                     digest.size()) <= 0 ||
      len != 64) {
    return Fail(errors::New("cannot make an Ed25519 signature"));
  }
  std::string all(reinterpret_cast<char*>(sig), 64);
  return std::make_pair(all.substr(0, 32), all.substr(32));
}

}  // namespace kitbag::pgpx::pkcrypto
