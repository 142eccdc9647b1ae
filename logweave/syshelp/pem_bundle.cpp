#include "logweave/syshelp/pem_bundle.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace logweave::syshelp {
namespace {

std::string OpenSSLReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "malformed certificate";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "malformed certificate";
}

}  // namespace

platform::Result<std::vector<platform::X509Ref>> ParsePEMCertificates(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::vector<platform::X509Ref> certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();  // the end of the blocks (or an unreadable one)
      break;
    }
    std::unique_ptr<char, void (*)(void*)> n(name, [](void* p) { OPENSSL_free(p); });
    std::unique_ptr<char, void (*)(void*)> h(header, [](void* p) { OPENSSL_free(p); });
    std::unique_ptr<unsigned char, void (*)(void*)> d(data, [](void* p) { OPENSSL_free(p); });
    if (std::strcmp(name, "CERTIFICATE") != 0) continue;
    const unsigned char* p = data;
    X509* cert = d2i_X509(nullptr, &p, len);
    if (!cert || p != data + len) {
      X509_free(cert);
      return platform::Fail(platform::errors::Errorf("parse certificate: %w",
                                                     platform::errors::New(OpenSSLReason())));
    }
    certs.push_back(platform::AdoptX509(cert));
  }
  if (certs.empty()) {
    return platform::Fail(
        platform::errors::New("certificate bundle: the PEM input contains no usable certificate"));
  }
  return certs;
}

}  // namespace logweave::syshelp
