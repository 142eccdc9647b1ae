#include "kx-shared/util/shared_secrets.h"

#include <cstdlib>

#include "kitbag/keyring.h"

namespace kxshared::util {
namespace {

// The built-in defaults: the only place these values are written.
constexpr std::string_view kBuiltInFallbackDBPassword =
    "7109befc8e336d5d9ff195182fe17ff9d89896f738755478902c68cf190779ca";
constexpr std::string_view kBuiltInDefaultSecretPassphrase = "wFm7gjaSkw25LxOIa6mSupsJ50J8u9u8eE";

std::string Setting(std::string_view env, std::string_view builtIn) {
  const char* v = std::getenv(std::string(env).c_str());
  if (v != nullptr && *v != '\0') return v;
  return std::string(builtIn);
}

}  // namespace

std::string FallbackDBPassword() {
  return Setting(kFallbackDBPasswordEnv, kBuiltInFallbackDBPassword);
}

std::string DefaultSecretPassphrase() {
  return Setting(kDefaultSecretPassphraseEnv, kBuiltInDefaultSecretPassphrase);
}

void ApplyDefaultSecretKey() { kitbag::SetSecretKey(DefaultSecretPassphrase()); }

}  // namespace kxshared::util
