// Bytes from the cryptographic random source (OpenSSL's RAND_bytes).
//
// The source failing is not a recoverable condition for callers that mint
// tokens, nonces or keys: RandomBytes stops the process when it fails, so a
// weak value can never be handed out. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// Fills out with random bytes; stops the process if the source fails.
void RandomFill(std::span<std::byte> out);
void RandomFill(std::span<uint8_t> out);
// n random bytes as a byte string.
std::string RandomBytes(size_t n);
// A uniform integer in [0, bound); bound must be above 0.
uint64_t RandomBelow(uint64_t bound);

}  // namespace platform
