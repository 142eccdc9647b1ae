// The process-wide key ring under which stored secrets are sealed, and the
// AES-256-GCM sealing helpers that work under an explicit key.
//
// Sealed form: a 12-byte random nonce, the ciphertext (as long as the clear
// text) and the 16-byte GCM tag, no additional authenticated data. The raw
// form is those bytes; the text form is their standard base64 ("+", "/", "="
// padding). Sealing the same text twice gives different results.
//
// The ring holds one current key (SHA-256 of the passphrase given to
// SetSecretKey) and an ordered list of extra keys for reading older records.
// It starts empty: until SetSecretKey runs, every sealing and opening under
// the ring fails with ErrSecretKeyNotSet. Keys are never removed.
//
// Thread-safety: every function here is safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kitbag {

using platform::Error;
using platform::Result;
using platform::Status;

// A 32-byte AES-256 key.
using SecretKey = std::array<uint8_t, 32>;

// Returned (by identity) by every ring operation before SetSecretKey.
inline const Error ErrSecretKeyNotSet =
    Error::Sentinel("secret key not set: call kitbag.SetSecretKey at startup");
// Sealed bytes shorter than the nonce.
inline const Error ErrMalformedCiphertext = Error::Sentinel("malformed ciphertext");
// The GCM tag did not verify: wrong key or altered sealed text.
inline const Error ErrMessageAuthFailed = Error::Sentinel("cipher: message authentication failed");

// Makes SHA-256(passphrase) the current key. The previous current key is not
// kept; add it with AddSecretDecryptionKey if older records still need it.
void SetSecretKey(std::string_view passphrase);
// Appends SHA-256(passphrase) to the extra read keys unless already listed.
void AddSecretDecryptionKey(std::string_view passphrase);

// SHA-256 of a passphrase, the way the ring derives its keys.
SecretKey SecretKeyFromPassphrase(std::string_view passphrase);

// Seals clear bytes under key; returns the base64 text form.
Result<std::string> EncryptStringK(std::string_view clear, const SecretKey& key);
// Opens the base64 text form (platform::Base64Form::Std). Errors: invalid
// base64 (the decoder's text), ErrMalformedCiphertext, ErrMessageAuthFailed.
Result<std::string> DecryptStringK(std::string_view sealed, const SecretKey& key);
// The raw forms, without the base64 step.
Result<std::string> EncryptBytesK(std::span<const uint8_t> clear, const SecretKey& key);
Result<std::string> DecryptBytesK(std::span<const uint8_t> sealed, const SecretKey& key);

namespace internal {
// The current key, or ErrSecretKeyNotSet.
Result<SecretKey> CurrentSecretKey();
// The current key first, then the extra keys in the order added; fails with
// ErrSecretKeyNotSet while no current key is set, even if extra keys exist.
Result<std::vector<SecretKey>> SecretReadKeys();
// Opens sealed text with each read key in order; on total failure returns
// the error of the first attempt (the current key's).
Result<std::string> DecryptWithAnyKey(std::string_view sealed);
// Empties the ring. For tests only: the process never clears its ring.
void ResetSecretRingForTest();
}  // namespace internal

}  // namespace kitbag
