// bcrypt password hashes through the system's crypt library ("$2b$" when
// hashing; every standard version prefix, "$2y$" included, when comparing).
//
// Thread-safety: safe for concurrent use (no shared state).
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace quillasrv::server {

inline constexpr int kBcryptCost = 12;

// A new hash of password at the cost. Passwords longer than 72 bytes, or
// holding a zero byte, are refused.
platform::Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptCost);

// Whether password matches hash; false for a malformed hash or a password
// bcrypt refuses. The final comparison takes constant time.
bool BcryptCompare(std::string_view hash, std::string_view password);

}  // namespace quillasrv::server
