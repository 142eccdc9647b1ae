// Secret: how the configuration stores every password, key and token. A
// status and a payload; the payload is empty, the clear text, or the text
// sealed under the process key ring (kitbag/keyring.h).
//
// JSON: {"status": ..., "payload": ...}, both keys always written; reading
// matches the keys case-insensitively when there is no exact match.
//
// A Secret carries no lock: its owner serialises access to one record.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kitbag/keyring.h"
#include "platform/json_member.h"

namespace kitbag {

// The status texts, compared exactly.
namespace secret_status {
inline constexpr std::string_view kBlank = "Blank";
inline constexpr std::string_view kPlain = "Plain";
inline constexpr std::string_view kEncrypted = "Encrypted";
inline constexpr std::string_view kRedacted = "Redacted";
}  // namespace secret_status

using SecretStatus = std::string;

inline const Error ErrCannotEncryptSecret =
    Error::Sentinel("cannot encrypt an empty, redacted, or blank secret");
inline const Error ErrCannotDecryptSecret =
    Error::Sentinel("cannot decrypt an empty or redacted secret");
inline const Error ErrReadRedactedSecret = Error::Sentinel("cannot read a redacted secret");

struct Secret {
  SecretStatus Status;
  std::string Payload;

  // Status "Blank", or status and payload both empty.
  bool IsBlank() const;
  bool IsPlain() const;
  bool IsEncrypted() const;
  bool IsRedacted() const;

  // Status "Blank", payload empty.
  void BlankOut();

  // Stores clear text sealed under the current key. Empty text blanks the
  // record. When sealing fails the error is returned and the record is left
  // exactly as it was before the call: a record that failed to seal never
  // holds the new clear text, so saving it after an ignored error cannot
  // write the secret in the clear.
  platform::Status Set(std::string_view clear);

  // Seals a clear payload under the current key; see the status table in
  // secret.cpp. Failures leave the record unchanged.
  platform::Status Encrypt();
  // Opens a sealed payload with any ring key and stores the clear text.
  platform::Status Decrypt();
  // Re-seals an "Encrypted" payload under the current key. Returns true when
  // the payload had been sealed under another key. The payload changes (new
  // nonce) on every successful run.
  Result<bool> ReEncrypt();
  // The clear text, without changing the record.
  Result<std::string> Get() const;
  // Drops the payload of a non-blank record.
  void Redact();

  bool operator==(const Secret&) const = default;
};

// A printable fingerprint for logs: "(empty)" for an empty text, otherwise
// "fp:" and the first 4 bytes of its SHA-256 in lower-case hex.
std::string RedactSecret(std::string_view text);

// Works with nlohmann::json and nlohmann::ordered_json (which keeps the
// declaration order "status", "payload").
template <class BasicJson>
void to_json(BasicJson& j, const Secret& s) {
  j = BasicJson::object();
  j["status"] = s.Status;
  j["payload"] = s.Payload;
}

// A JSON null leaves the record unchanged; a missing key leaves its field.
template <class BasicJson>
void from_json(const BasicJson& j, Secret& s) {
  if (j.is_null()) return;
  if (!j.is_object()) {
    throw BasicJson::type_error::create(302, "a secret must be a JSON object", &j);
  }
  if (auto* m = platform::JsonMember(j, "status"); m && !m->is_null()) {
    s.Status = m->template get<std::string>();
  }
  if (auto* m = platform::JsonMember(j, "payload"); m && !m->is_null()) {
    s.Payload = m->template get<std::string>();
  }
}

}  // namespace kitbag
