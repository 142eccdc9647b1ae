// OpenPGP messages: encryption to public keys or a passphrase (optionally
// signed, compressed and armoured), decryption with private keys or a
// passphrase that can insist on a signature by given keys, and inspection
// of unknown OpenPGP data without opening it.
//
// Every refusal of keys and arguments comes before any output is written.
// Failures of the OpenPGP library are explained in sentences that name the
// key ids and keys involved; the library's own error stays reachable as the
// cause.
//
// Thread-safety: calls are independent and may run in parallel; a Key used
// by several calls at once must not be unlocked at the same time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/pgpx/io.h"
#include "kitbag/pgpx/key.h"

namespace kitbag::pgpx {

// "the message is protected by a passphrase; supply it to decrypt"
inline const Error errPassphraseRequired =
    Error::Sentinel("the message is protected by a passphrase; supply it to decrypt");

// Library conditions the explanations tell apart; each is the cause of the
// explaining error.
inline const Error ErrIncorrectKey = Error::Sentinel("no key given can open the session key");
inline const Error ErrUnknownIssuer = Error::Sentinel("signature made by unknown entity");
inline const Error ErrKeyExpired = Error::Sentinel("signing key expired");
inline const Error ErrKeyRevoked = Error::Sentinel("signing key revoked");
inline const Error ErrSignatureExpired = Error::Sentinel("signature expired");
inline const Error ErrIntegrity = Error::Sentinel("modification detected");
inline const Error ErrUnsupported = Error::Sentinel("unsupported feature");

enum ArmorHeaderStyle : int { ArmorAuto = 0, ArmorStandard = 1, ArmorLegacy = 2 };

struct EncryptOptions {
  // The public keys to encrypt to (null entries are refused), or
  std::vector<const Key*> Recipients;
  // the passphrase to encrypt to; exactly one of the two is given.
  std::string Passphrase;
  // Signs inside the encrypted message (only with recipients); may be null.
  const Key* Signer = nullptr;
  bool Armor = false;
  ArmorHeaderStyle ArmorStyle = ArmorAuto;
  // Recorded in the message.
  std::string FileName;
  Time ModTime;  // the zero time records none
  // ZLIB compression before encryption.
  bool Compress = false;

  // "PGP MESSAGE", or "Message" for ArmorLegacy, and for ArmorAuto when
  // every one of at least one recipient is a legacy key.
  std::string armorType() const;
};

// What Decrypt and the verifications report.
struct MessageInfo {
  bool Encrypted = false;
  // Key id text of the key (primary or subkey) that opened the message;
  // empty for a passphrase or an unencrypted message.
  std::string DecryptedWith;
  std::string FileName;
  // In local time with seconds precision; zero when the message records 0.
  Time ModTime;
  bool Signed = false;
  // The issuer's key id text as the message states it; empty when unsigned.
  std::string SignerKeyID;
  // The signature is correct and was made by one of the verification keys.
  bool SignatureValid = false;
  // The primary fingerprint of that verification key; empty unless valid.
  std::string SignerFingerprint;
  // The valid signature's creation time; zero unless valid.
  Time SignedAt;
};

// A result that can carry both: Decrypt returns the MessageInfo with an
// error when content was written before the failure; on earlier failures
// Info is empty.
struct [[nodiscard]] MessageResult {
  std::optional<MessageInfo> Info;
  Error Err;
  explicit operator bool() const { return !Err; }
};

// What Inspect reports.
struct Info {
  std::string Kind;  // "message", "signature", "publickey", "privatekey" or "cleartext"
  bool Armored = false;
  bool LegacyArmor = false;  // the armour type was "Message"
  bool Encrypted = false;
  bool PassphraseEncrypted = false;
  std::vector<std::string> RecipientKeyIDs;
  bool Signed = false;
  std::vector<std::string> SignerKeyIDs;
};

// Encrypts r into w.
Status Encrypt(Writer& w, Reader& r, const EncryptOptions& opts);

// Decrypts r into w with the decryption keys or the passphrase; with
// verification keys a valid signature by one of them is required (the
// content is written before that is known).
MessageResult Decrypt(Writer& w, Reader& r, const std::vector<const Key*>& decryptionKeys,
                      std::string_view passphrase, const std::vector<const Key*>& verificationKeys);

// Tells what a piece of OpenPGP data is.
Result<Info> Inspect(Reader& r);

}  // namespace kitbag::pgpx
