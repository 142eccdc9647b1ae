#include "kx-shared/util/pubkey.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kxshared::util {
namespace {

using platform::Fail;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

platform::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {};
  ERR_error_string_n(code, buf, sizeof buf);
  return platform::errors::Errorf("%s: %s", what, code ? buf : "unknown error");
}

}  // namespace

platform::Result<std::string> MarshalPublicKey(EVP_PKEY* key) {
  if (key == nullptr) return Fail(platform::errors::New("no public key"));
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
    return Fail(OpenSSLError("encode the public key"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

platform::Result<PKeyPtr> ParsePublicKey(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    ERR_clear_error();
    return Fail(platform::errors::New("invalid public key"));
  }
  const unsigned char* p = der;
  PKeyPtr key(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!key) return Fail(OpenSSLError("parse the public key"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return Fail(platform::errors::New("invalid public key format"));
  }
  return key;
}

}  // namespace kxshared::util
