#include "quillasrv/server/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

namespace quillasrv::server {
namespace {

bool Acceptable(std::string_view password) {
  return password.size() <= 72 && password.find('\0') == std::string_view::npos;
}

}  // namespace

platform::Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.size() > 72) {
    return platform::Fail(platform::errors::New("bcrypt: password length exceeds 72 bytes"));
  }
  if (!Acceptable(password)) {
    return platform::Fail(platform::errors::New("bcrypt: password contains a zero byte"));
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof(salt)) ==
      nullptr) {
    return platform::Fail(platform::errors::New("bcrypt: cannot make a salt"));
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') {
    return platform::Fail(platform::errors::New("bcrypt: hashing failed"));
  }
  return std::string(out);
}

bool BcryptCompare(std::string_view hash, std::string_view password) {
  if (!Acceptable(password) || !hash.starts_with("$2")) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), h(hash);
  const char* out = crypt_rn(pw.c_str(), h.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  std::string_view got(out);
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), got.size()) == 0;
}

}  // namespace quillasrv::server
