#include "kitbag/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace kitbag {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::errors::Errorf;
using platform::errors::New;

namespace {

// The first queued OpenSSL error as an error text; clears the queue.
Error OpenSSLError(std::string_view fallback) {
  unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    if (r) text = r;
  }
  ERR_clear_error();
  if (text.empty()) text = fallback;
  return New(std::move(text));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemBio(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A PEM block without headers.
std::string PEMBlock(const char* type, const unsigned char* der, size_t len) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio(out.get(), type, "", der, static_cast<long>(len));
  return BioText(out.get());
}

struct PEMRead {
  std::string name;
  std::string header;
  std::vector<uint8_t> data;
};

// The next PEM block of bio, or nullopt at the end of the input.
std::optional<PEMRead> NextPEM(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PEMRead r{name, header ? header : "", std::vector<uint8_t>(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return r;
}

platform::X509Ref ParseDERCert(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return nullptr;
  if (p != der.data() + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return platform::AdoptX509(x);
}

bool AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool AddSANs(X509* x, const std::vector<std::string>& dns, const std::vector<IPAddr>& ips) {
  if (dns.empty() && ips.empty()) return true;
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  bool ok = names != nullptr;
  for (const std::string& d : dns) {
    if (!ok) break;
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ok = g && s && ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) == 1;
    if (ok) {
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      ok = sk_GENERAL_NAME_push(names, g) > 0;
      if (!ok) GENERAL_NAME_free(g);
    } else {
      GENERAL_NAME_free(g);
      ASN1_IA5STRING_free(s);
    }
  }
  for (const IPAddr& ip : ips) {
    if (!ok) break;
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    std::array<uint8_t, 4> v4 = ip.To4();
    const unsigned char* bytes = ip.Has4() ? v4.data() : ip.bytes.data();
    int len = ip.Has4() ? 4 : 16;
    ok = g && s && ASN1_OCTET_STRING_set(s, bytes, len) == 1;
    if (ok) {
      GENERAL_NAME_set0_value(g, GEN_IPADD, s);
      ok = sk_GENERAL_NAME_push(names, g) > 0;
      if (!ok) GENERAL_NAME_free(g);
    } else {
      GENERAL_NAME_free(g);
      ASN1_OCTET_STRING_free(s);
    }
  }
  if (ok) ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

// Sets t to now + d (d may be negative).
bool AdjustTime(ASN1_TIME* t, time_t now, std::chrono::seconds d) {
  const long long secs = d.count();
  return ASN1_TIME_adj(t, now, static_cast<int>(secs / 86400), static_cast<long>(secs % 86400)) !=
         nullptr;
}

bool AddSubject(X509_NAME* name, const std::vector<NameAttribute>& attrs, bool printable) {
  for (const NameAttribute& a : attrs) {
    const auto* value = reinterpret_cast<const unsigned char*>(a.Value.data());
    const int len = static_cast<int>(a.Value.size());
    const int ok =
        printable
            // As given, bypassing the attribute table's minimum lengths.
            ? X509_NAME_add_entry_by_txt(name, a.Type.c_str(), V_ASN1_PRINTABLESTRING, value, len,
                                         -1, 0)
            : X509_NAME_add_entry_by_txt(name, a.Type.c_str(), MBSTRING_UTF8, value, len, -1, 0);
    if (ok != 1) return false;
  }
  return true;
}

// Appends a minimal DER length.
void PutLength(std::vector<uint8_t>& out, size_t n) {
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t buf[8];
  int k = 0;
  for (size_t v = n; v > 0; v >>= 8) buf[k++] = static_cast<uint8_t>(v & 0xff);
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k > 0) out.push_back(buf[--k]);
}

}  // namespace

// ----------------------------------------------------------- self-signed

Result<SelfSignedCert> GenerateSelfSignedCert(std::string_view commonName,
                                              const std::vector<std::string>& dnsNames,
                                              const std::vector<IPAddr>& ips,
                                              std::chrono::seconds validity) {
  SelfSignedOptions opts;
  opts.Subject = {{"CN", std::string(commonName)}};
  opts.DNSNames = dnsNames;
  opts.IPs = ips;
  opts.Backdate = std::chrono::minutes(5);
  opts.Validity = validity;
  opts.KeyForm = KeyPEMForm::SEC1;
  return BuildSelfSignedCert(opts);
}

Result<SelfSignedCert> BuildSelfSignedCert(const SelfSignedOptions& opts) {
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Fail(Errorf("generate key: %w", OpenSSLError("cannot generate an EC key")));

  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1)
    return Fail(Errorf("generate serial: %w", OpenSSLError("random source failed")));

  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  auto failCreate = [] {
    return Fail(Errorf("create certificate: %w", OpenSSLError("cannot build the certificate")));
  };
  if (!x) return failCreate();
  BIGNUM* bn = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  if (!ok)
    return Fail(Errorf("generate serial: %w", OpenSSLError("cannot encode the serial number")));

  time_t now = std::time(nullptr);
  ok = X509_set_version(x.get(), 2) == 1 &&
       AdjustTime(X509_getm_notBefore(x.get()), now, -opts.Backdate) &&
       AdjustTime(X509_getm_notAfter(x.get()), now, opts.Validity) &&
       X509_set_pubkey(x.get(), key.get()) == 1 &&
       AddSubject(X509_get_subject_name(x.get()), opts.Subject, opts.PrintableNames) &&
       X509_set_issuer_name(x.get(), X509_get_subject_name(x.get())) == 1 &&
       AddExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       AddExt(x.get(), NID_ext_key_usage, "serverAuth") &&
       AddExt(x.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       AddSANs(x.get(), opts.DNSNames, opts.IPs) && X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return failCreate();

  unsigned char* certDER = nullptr;
  int certLen = i2d_X509(x.get(), &certDER);
  if (certLen <= 0) return failCreate();
  SelfSignedCert out;
  out.CertPEM = PEMBlock("CERTIFICATE", certDER, static_cast<size_t>(certLen));
  OPENSSL_free(certDER);

  // SEC 1 (RFC 5915) ECPrivateKey is the key's "type-specific" structure;
  // PKCS #8 its "PrivateKeyInfo".
  const bool pkcs8 = opts.KeyForm == KeyPEMForm::PKCS8;
  OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(
      key.get(), EVP_PKEY_KEYPAIR, "DER", pkcs8 ? "PrivateKeyInfo" : "type-specific", nullptr);
  unsigned char* keyDER = nullptr;
  size_t keyLen = 0;
  ok = enc && OSSL_ENCODER_CTX_get_num_encoders(enc) > 0 &&
       OSSL_ENCODER_to_data(enc, &keyDER, &keyLen) == 1;
  OSSL_ENCODER_CTX_free(enc);
  if (!ok) return Fail(Errorf("marshal key: %w", OpenSSLError("cannot encode the EC key")));
  out.KeyPEM = PEMBlock(pkcs8 ? "PRIVATE KEY" : "EC PRIVATE KEY", keyDER, keyLen);
  OPENSSL_free(keyDER);
  return out;
}

// ------------------------------------------------------------- CA pool

Result<std::shared_ptr<platform::CertPool>> CertPoolFromPEM(std::string_view pem) {
  auto pool = std::make_shared<platform::CertPool>();
  BioPtr bio = MemBio(pem);
  while (auto block = NextPEM(bio.get())) {
    if (block->name != "CERTIFICATE" || !block->header.empty()) continue;
    if (auto cert = ParseDERCert(block->data)) pool->Add(std::move(cert));
  }
  if (pool->Certs().empty())
    return Fail(New("certificate authority: the PEM input contains no usable certificate"));
  return pool;
}

VerifiedPeer VerifyChainToCA(std::span<const uint8_t> der, const platform::CertPool& pool) {
  VerifiedPeer out;
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!raw) {
    out.Err = Errorf("parse peer certificate: %w", OpenSSLError("malformed certificate"));
    return out;
  }
  if (p != der.data() + der.size()) {
    X509_free(raw);
    out.Err = Errorf("parse peer certificate: %w", New("trailing data after the certificate"));
    return out;
  }
  out.Cert = platform::AdoptX509(raw);
  if (X509_cmp_current_time(X509_get0_notBefore(raw)) >= 0 ||
      X509_cmp_current_time(X509_get0_notAfter(raw)) <= 0) {
    out.Err = New("peer certificate is not valid yet or has expired");
    return out;
  }
  X509_STORE* store = X509_STORE_new();
  for (const platform::X509Ref& c : pool.Certs()) X509_STORE_add_cert(store, c.get());
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  int verified = 0;
  int code = X509_V_ERR_UNSPECIFIED;
  if (ctx && X509_STORE_CTX_init(ctx, store, raw, nullptr) == 1) {
    verified = X509_verify_cert(ctx);
    code = X509_STORE_CTX_get_error(ctx);
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  if (verified != 1)
    out.Err = Errorf("peer certificate was not issued by a known CA: %w",
                     New(X509_verify_cert_error_string(code)));
  return out;
}

// ---------------------------------------------------------- lenient keys

namespace detail {

Result<DERElement> readDERElement(std::span<const uint8_t> data) {
  if (data.size() < 2) return Fail(New("truncated element"));
  const uint8_t tag = data[0];
  if ((tag & 0x1f) == 0x1f) return Fail(New("multi octet tags are not supported"));
  size_t header = 2;
  size_t length = 0;
  const uint8_t lb = data[1];
  if (lb < 0x80) {
    length = lb;
  } else if (lb == 0x80) {
    return Fail(New("indefinite length is not DER"));
  } else {
    size_t count = lb & 0x7f;
    if (count > 4 || data.size() < 2 + count) return Fail(New("length is too long or truncated"));
    for (size_t i = 0; i < count; ++i) length = length << 8 | data[2 + i];
    header = 2 + count;
  }
  if (length > data.size() - header) return Fail(New("content is truncated"));
  return DERElement{tag, data.subspan(header, length), data.subspan(header + length)};
}

}  // namespace detail

Result<std::vector<uint8_t>> NormalizePKCS1PrivateKeyDER(std::span<const uint8_t> der) {
  auto outer = detail::readDERElement(der);
  if (!outer) return Fail(outer.error());
  if (outer->tag != 0x30) return Fail(New("not a SEQUENCE"));
  if (!outer->rest.empty()) return Fail(New("trailing data after the SEQUENCE"));
  std::vector<uint8_t> body;
  std::span<const uint8_t> in = outer->content;
  while (!in.empty()) {
    auto el = detail::readDERElement(in);
    if (!el) return Fail(el.error());
    std::span<const uint8_t> content = el->content;
    if (el->tag == 0x02) {
      while (content.size() > 1 && ((content[0] == 0x00 && content[1] < 0x80) ||
                                    (content[0] == 0xff && content[1] >= 0x80)))
        content = content.subspan(1);
    }
    body.push_back(el->tag);
    PutLength(body, content.size());
    body.insert(body.end(), content.begin(), content.end());
    in = el->rest;
  }
  std::vector<uint8_t> out;
  out.push_back(0x30);
  PutLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<LenientRSAKey> ParseRSAPrivateKeyPEMLenient(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  auto block = NextPEM(bio.get());
  if (!block) return Fail(New("no PEM block found"));
  if (block->name != "RSA PRIVATE KEY")
    return Fail(Errorf("PEM block is %q, not an RSA PRIVATE KEY", block->name));
  auto der = NormalizePKCS1PrivateKeyDER(block->data);
  if (!der) return Fail(Errorf("normalize the key encoding: %w", der.error()));

  // Strictly PKCS#1 ("type-specific"), not PKCS#8 or any other structure.
  ERR_clear_error();
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* dec = OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA",
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const unsigned char* p = der->data();
  size_t left = der->size();
  bool ok = dec && OSSL_DECODER_from_data(dec, &p, &left) == 1 && raw && left == 0;
  OSSL_DECODER_CTX_free(dec);
  if (!ok) {
    EVP_PKEY_free(raw);
    // The parser's failure is returned as it is.
    return Fail(OpenSSLError("malformed PKCS#1 private key"));
  }
  platform::PKeyRef key = platform::AdoptPKey(raw);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(raw, nullptr);
  ok = check && EVP_PKEY_private_check(check) == 1 && EVP_PKEY_pairwise_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!ok)
    return Fail(OpenSSLError("the key's values do not belong together"));
  return LenientRSAKey{std::move(key), PEMBlock("RSA PRIVATE KEY", der->data(), der->size())};
}

}  // namespace kitbag
