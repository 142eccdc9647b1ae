#include "kitbag/secret.h"

#include <openssl/sha.h>

#include "platform/hex.h"

namespace kitbag {

namespace ss = secret_status;

// Behaviour by status ("other" is any other text, the empty one included):
//
//   status, payload    Encrypt            Decrypt              Get              Redact
//   Encrypted, any     no change          empty: error; else   empty: ""; else  empty: none; else
//                                         open -> Plain        open             empty, Redacted
//   Blank, any         -> Blank, ""       none                 ""               none
//   Plain, empty       -> Blank           none                 ""               none
//   Plain, text        seal -> Encrypted  none                 payload          empty, Redacted
//   Redacted, any      error              error                error            empty payload
//   other, empty       error              error                ""               none
//   other, text        seal -> Encrypted  open -> Plain        open             empty, Redacted

bool Secret::IsBlank() const { return Status == ss::kBlank || (Status.empty() && Payload.empty()); }
bool Secret::IsPlain() const { return Status == ss::kPlain; }
bool Secret::IsEncrypted() const { return Status == ss::kEncrypted; }
bool Secret::IsRedacted() const { return Status == ss::kRedacted; }

void Secret::BlankOut() {
  Status = std::string(ss::kBlank);
  Payload.clear();
}

namespace {

// Seals text under the current key.
Result<std::string> SealCurrent(std::string_view clear) {
  auto key = internal::CurrentSecretKey();
  if (!key) return platform::Fail(key.error());
  return EncryptStringK(clear, *key);
}

}  // namespace

platform::Status Secret::Set(std::string_view clear) {
  if (clear.empty()) {
    BlankOut();
    return platform::Ok();
  }
  // Seal before touching the record so that a failure leaves it as it was.
  auto sealed = SealCurrent(clear);
  if (!sealed) return platform::Fail(sealed.error());
  Status = std::string(ss::kEncrypted);
  Payload = std::move(*sealed);
  return platform::Ok();
}

platform::Status Secret::Encrypt() {
  if (Status == ss::kEncrypted) return platform::Ok();
  if (Status == ss::kBlank || (Status == ss::kPlain && Payload.empty())) {
    BlankOut();
    return platform::Ok();
  }
  if (Status == ss::kRedacted || Payload.empty()) return platform::Fail(ErrCannotEncryptSecret);
  auto sealed = SealCurrent(Payload);
  if (!sealed) return platform::Fail(sealed.error());
  Status = std::string(ss::kEncrypted);
  Payload = std::move(*sealed);
  return platform::Ok();
}

platform::Status Secret::Decrypt() {
  if (Status == ss::kBlank || Status == ss::kPlain) return platform::Ok();
  if (Status == ss::kRedacted || Payload.empty()) return platform::Fail(ErrCannotDecryptSecret);
  auto clear = internal::DecryptWithAnyKey(Payload);
  if (!clear) return platform::Fail(clear.error());
  Status = std::string(ss::kPlain);
  Payload = std::move(*clear);
  return platform::Ok();
}

Result<bool> Secret::ReEncrypt() {
  if (Status != ss::kEncrypted || Payload.empty()) return false;
  auto clear = internal::DecryptWithAnyKey(Payload);
  if (!clear) return platform::Fail(clear.error());
  auto key = internal::CurrentSecretKey();
  if (!key) return platform::Fail(key.error());
  auto sealed = EncryptStringK(*clear, *key);
  if (!sealed) return platform::Fail(sealed.error());
  bool wasOtherKey = !DecryptStringK(Payload, *key).has_value();
  Payload = std::move(*sealed);
  return wasOtherKey;
}

Result<std::string> Secret::Get() const {
  if (Status == ss::kRedacted) return platform::Fail(ErrReadRedactedSecret);
  if (Status == ss::kBlank) return std::string();
  if (Status == ss::kPlain) return Payload;
  if (Payload.empty()) return std::string();
  return internal::DecryptWithAnyKey(Payload);
}

void Secret::Redact() {
  if (Status == ss::kBlank || Payload.empty()) return;
  Payload.clear();
  if (Status != ss::kRedacted) Status = std::string(ss::kRedacted);
}

std::string RedactSecret(std::string_view text) {
  if (text.empty()) return "(empty)";
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return "fp:" + platform::HexEncode(std::span<const uint8_t>(d, 4));
}

}  // namespace kitbag
