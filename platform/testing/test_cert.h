// Throwaway certificates for tests: an ECDSA P-256 key and a certificate
// valid from an hour ago for a day, with the given common name and subject
// alternative names ("DNS:a.test", "IP:127.0.0.1"). Self-signed unless an
// issuer is given. Header-only so that any component's tests can use it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace platform::testing {

struct TestCert {
  std::string certPEM;
  std::string keyPEM;
};

namespace detail {
inline std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}
}  // namespace detail

// Makes a certificate for commonName with the given alternative names.
// isCA marks it as a certificate authority that may sign others. With an
// issuer (a certificate made here, with isCA), it is signed by that issuer.
inline TestCert MakeTestCert(const std::string& commonName,
                             const std::vector<std::string>& altNames, bool isCA = false,
                             const TestCert* issuer = nullptr) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  X509* x = X509_new();
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);

  X509* issuerCert = nullptr;
  EVP_PKEY* issuerKey = nullptr;
  if (issuer) {
    BIO* cb = BIO_new_mem_buf(issuer->certPEM.data(), static_cast<int>(issuer->certPEM.size()));
    issuerCert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(issuer->keyPEM.data(), static_cast<int>(issuer->keyPEM.size()));
    issuerKey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!issuerCert || !issuerKey) throw std::runtime_error("bad issuer");
    X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  } else {
    X509_set_issuer_name(x, name);
  }

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuerCert ? issuerCert : x, x, nullptr, nullptr, 0);
  auto addExt = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension " + value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (isCA) {
    addExt(NID_basic_constraints, "critical,CA:TRUE");
    addExt(NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  }
  if (!altNames.empty()) {
    std::string san;
    for (const std::string& a : altNames) san += (san.empty() ? "" : ",") + a;
    addExt(NID_subject_alt_name, san);
  }
  X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());

  TestCert out;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  out.certPEM = detail::BioText(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPEM = detail::BioText(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  X509_free(issuerCert);
  EVP_PKEY_free(issuerKey);
  return out;
}

}  // namespace platform::testing
