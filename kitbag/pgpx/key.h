// OpenPGP keys: reading them from armoured or binary data, describing them,
// explaining why one cannot encrypt or sign, exporting them as armoured
// blocks and generating new ones.
//
// A Key holds one transferable key (primary key, user ids, subkeys and
// their signatures), public only or with its private parts, inside an
// OpenPGP library instance of its own. A key read from a lone key packet
// (no user id, no self-signature) is a legacy key: it certifies and signs as
// its primary key and encrypts as its own subkey, whenever its algorithm
// allows.
//
// Thread-safety: the reading methods of one Key may run at the same time;
// Unlock changes the key and must not overlap any other use of it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/pgpx/io.h"
#include "platform/timeval.h"

namespace kitbag::pgpx {

using platform::Time;

class Key;
namespace packet {
struct Key;
}
using TimePoint = std::chrono::system_clock::time_point;

// The public-key algorithm's name for an OpenPGP algorithm id: "RSA" (1, 2,
// 3), "ElGamal" (16), "DSA" (17), "ECDH" (18), "ECDSA" (19), "EdDSA" (22),
// "X25519" (25), "X448" (26), "Ed25519" (27), "Ed448" (28), else
// "algorithm <id>".
std::string AlgorithmName(int id);

// Reads the keys of data and refuses data that holds two or more distinct
// keys ("the input holds %d keys; load each key from its own file or
// string"). With a non-empty passphrase the key is unlocked.
Result<Key> ReadKey(std::string_view data, std::string_view passphrase);

// The first key of data and how many distinct keys data held. With a
// non-empty passphrase the first key is unlocked; the others are neither
// unlocked nor returned.
struct FirstKey;
Result<FirstKey> ReadFirstKey(std::string_view data, std::string_view passphrase);

// A new key: a primary key that certifies and signs and one encryption
// subkey. algorithm: "" or "rsa" (bits 0 means 4096; 2048 to 16384), or
// "x25519", "cv25519", "ed25519", "curve25519" (EdDSA and ECDH on
// Curve25519; bits ignored). A lifetime of zero never expires.
Result<Key> GenerateKey(std::string_view name, std::string_view comment, std::string_view email,
                        std::string_view algorithm, int bits, std::chrono::nanoseconds lifetime);

class Key {
 public:
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Decrypts the locked private parts in place. A key that is not locked is
  // left as it is. Failure: "cannot unlock the private part of %s: wrong
  // passphrase or damaged key"; parts that could not be decrypted stay
  // locked.
  Status Unlock(std::string_view passphrase);

  // The primary key's fingerprint, upper-case hexadecimal (40 digits for a
  // version 4 key).
  std::string Fingerprint() const;
  // The primary key's 64-bit key id as 16 upper-case hexadecimal digits.
  std::string KeyID() const;
  // The primary key's id, then each subkey's in order, leaving out a subkey
  // id equal to the primary's.
  std::vector<std::string> keyIDs() const;
  // text without surrounding white space, blanks, colons, tabs and one
  // leading "0X" (any case) is non-empty and equal to Fingerprint().
  bool MatchesFingerprint(std::string_view text) const;
  // The primary user id first, then the other non-empty ones in ascending
  // byte order; empty for a legacy key.
  std::vector<std::string> UserIDs() const;
  std::string Algorithm() const;
  // The primary key's size in bits; 0 when unknown.
  int Bits() const;
  Time Created() const;
  // The expiry from the primary self-signature's key lifetime; nullopt when
  // the key never expires.
  std::optional<Time> Expires() const;
  bool Expired() const;
  bool Revoked() const;
  // An encryption key (subkey or primary) is valid now.
  bool CanEncrypt() const;
  // A signing key is valid now, whether or not its private part is here.
  bool CanSign() const;
  // A private part (not a stub) is present for the primary key or a subkey.
  bool HasPrivate() const;
  // A present private part is still encrypted.
  bool Locked() const;
  bool Legacy() const;
  // "legacy key 0x<id>", "key 0x<id>" (no user id) or "key 0x<id> (<uid>)".
  std::string String() const;

  // Why the key cannot encrypt or sign at now; success when it can.
  Status encryptionProblem(TimePoint now) const;
  Status signingProblem(TimePoint now) const;

  // The public key as an armoured "PGP PUBLIC KEY BLOCK".
  Result<std::string> ArmorPublic() const;
  // The private key as an armoured "PGP PRIVATE KEY BLOCK", protected with
  // passphrase when one is given. The key itself does not change.
  Result<std::string> ArmorPrivate(std::string_view passphrase) const;
  // The binary private key.
  Result<std::string> serializePrivate() const;
  // An independent copy made from the private form.
  Result<Key> clonePrivate() const;

  // Writes ArmorPublic() to path (permission bits 0666) through a temporary
  // file.
  Status SavePublic(const std::string& path) const;
  // Writes ArmorPrivate(passphrase) to path with permission bits 0600, set
  // again on the target afterwards.
  Status SavePrivate(const std::string& path, std::string_view passphrase) const;

  // ------------------------------------------------------------------
  // For the message and signature operations of this package.

  struct State;
  // The key's material for a library instance of an operation, binary:
  // its public form (a legacy key: the encryption certificate of legacy.h),
  // or with withSecret its private form where there is one (an unlocked
  // legacy key that can sign: a copy self-signed by the key for a
  // placeholder user id, which the library requires of signing keys; it
  // never leaves the package). fingerprint names the primary key to select
  // in that instance.
  struct OpMaterial {
    std::string data;
    std::string fingerprint;
  };
  Result<OpMaterial> opMaterial(bool withSecret) const;
  // The key id text of the key that signs at now (see signingProblem);
  // empty when there is none.
  std::string signingKeyID(TimePoint now) const;
  // Whether keyID names a subkey whose binding signature carries no key
  // flags: such a subkey encrypts when its algorithm can, and never signs.
  bool isFlaglessSubkey(std::string_view keyID) const;
  // The lone key packet as read (legacy keys only, else null).
  const packet::Key* legacyPacket() const;

  // Made by this package only (State is private to it).
  explicit Key(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> s_;
};

struct FirstKey {
  Key key;
  int64_t count = 0;
};

namespace internal {
// The keys of data in order of first appearance, de-duplicated by
// fingerprint (a later copy with a private part replaces one without).
Result<std::vector<Key>> readKeyInput(std::string_view data);
// The keys of one binary block: a key ring, else a legacy key.
Result<std::vector<Key>> parseKeys(std::string_view data);
// generateKey: compat lifts the RSA size bounds; single makes one RSA key
// that certifies, signs and encrypts.
Result<Key> generateKey(bool compat, std::string_view name, std::string_view comment,
                        std::string_view email, std::string_view algorithm, int bits,
                        std::chrono::nanoseconds lifetime, bool single);
// "cannot encrypt to ..."/"cannot sign with ..." date form: YYYY-MM-DD (UTC).
std::string DateText(const Time& t);
}  // namespace internal

}  // namespace kitbag::pgpx
