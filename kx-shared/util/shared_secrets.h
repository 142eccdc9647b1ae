// The two values every copy of the product shares, as settings of the
// program: the password of the database account kxserver that an
// installation falls back to when its own credential is refused, and the
// passphrase of the default secret key under which stored secrets are sealed
// until the installation has a key of its own.
//
// Each is read from its environment variable and, when that is unset or
// empty, is the built-in default, which is written down once, in
// shared_secrets.cpp. Every program of one installation must see the same
// values: a different fallback password does not open the database the
// installer set up, and a different default passphrase leaves the secrets
// sealed under the default key unreadable.
//
// Anyone who can read the program knows both defaults. An installation with
// its own database credential (db_credential.h) and its own installation key
// (installation_key.h) depends on neither.
//
// Thread-safety: safe for concurrent use; the environment is read on every
// call.
#pragma once

#include <string>
#include <string_view>

namespace kxshared::util {

// The database account of the product's services.
inline constexpr std::string_view kDBUsername = "kxserver";

inline constexpr std::string_view kFallbackDBPasswordEnv = "KX_DB_FALLBACK_PASSWORD";
inline constexpr std::string_view kDefaultSecretPassphraseEnv = "KX_DEFAULT_SECRET_PASSPHRASE";

// KX_DB_FALLBACK_PASSWORD, else the built-in 64 hexadecimal digits.
std::string FallbackDBPassword();
// KX_DEFAULT_SECRET_PASSPHRASE, else the built-in 34 characters.
std::string DefaultSecretPassphrase();

// Makes the default secret key (the SHA-256 of DefaultSecretPassphrase())
// the current key of the process key ring; the start of every program that
// reads or writes stored secrets calls it before the installation key is
// loaded.
void ApplyDefaultSecretKey();

}  // namespace kxshared::util
