// Routines shared by the message and signature operations: opening an
// input, the library instance of one operation, reading what the library
// concluded about a signature, and the sentences that explain failures.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/pgpx/armor.h"
#include "kitbag/pgpx/cleartext.h"
#include "kitbag/pgpx/io.h"
#include "kitbag/pgpx/key.h"
#include "kitbag/pgpx/message.h"
#include "kitbag/pgpx/packet.h"
#include "kitbag/pgpx/pkcrypto.h"
#include "kitbag/pgpx/rnpx.h"

namespace kitbag::pgpx::internal {

using KeyList = std::vector<const Key*>;

// An input made ready for packet reading: binary data as it is, armoured
// data decoded, a clear-signed text undecoded.
struct OpenedInput {
  std::unique_ptr<BufReader> ownedBuf;
  BufReader* buf = nullptr;
  std::unique_ptr<ArmorReader> armor;
  std::string type;  // the armour type; empty for binary data
  Reader& Packets() { return armor ? static_cast<Reader&>(*armor) : *buf; }
};
Result<OpenedInput> openInput(Reader& r);

// Only a message may be opened: refusals for signatures, clear-signed
// texts, keys and unknown armour types.
Status expectMessage(std::string_view type);

// The key id text of a signature's issuer (from the issuer fingerprint when
// the issuer key id is missing); empty when it names none.
std::string signatureIssuer(const packet::Signature& sig);
// "none", or each key's display text (with " with subkey " and its subkey
// ids when it has any) joined by "; ".
std::string describeKeys(const KeyList& keys);
// The first key whose keyIDs() contain id.
const Key* keyOwning(const KeyList& keys, std::string_view id);

// The library instance of one operation holding the given keys.
struct Ring {
  rnpx::Ffi ffi;
  struct Entry {
    const Key* key;
    std::string fingerprint;  // the primary to select in ffi
  };
  std::vector<Entry> entries;
  // The key whose primary has this fingerprint, or null.
  const Key* OwnerOf(std::string_view fingerprint) const;
  // The handle of a key's primary in this instance.
  rnpx::KeyHandle HandleOf(const Key* key) const;
};
// secretKeys come with their private parts, publicKeys without; legacy keys
// among publicKeys are left out when forVerification is set (their
// signatures are checked by the package itself).
Result<Ring> entityList(const KeyList& secretKeys, const KeyList& publicKeys, bool forVerification);

// The display text of a key as if it were not a legacy key.
std::string plainName(const Key& key);
Error explainSignatureError(const Error& err, const Key* signer);

// What the library concluded about one signature.
struct SignatureCheck {
  bool parsed = false;
  packet::Signature sig;        // the signature packet as read
  std::string issuer;           // signatureIssuer of it
  const Key* signer = nullptr;  // the key that made it, when it is in the ring
  std::string signerFingerprint;
  uint32_t created = 0;
  // None when the signature checked out; else ErrUnknownIssuer (signer not
  // in the ring, or not valid for signing), ErrKeyExpired, ErrKeyRevoked,
  // ErrSignatureExpired, or the library's error.
  Error err;
};
SignatureCheck checkSignature(rnp_op_verify_signature_t s, const Ring& ring);

// Digests of data as it streams by, for every hash a signature may use, in
// binary and canonical-text form; for checking signatures of legacy keys.
class LegacyDigests {
 public:
  LegacyDigests();
  void Update(std::string_view data);
  // The digest a signature of type 0x00 or 0x01 covers; empty when the
  // type or hash is not one of these.
  std::string DigestFor(const packet::Signature& sig) const;

 private:
  std::vector<std::pair<int, std::unique_ptr<pkcrypto::Hasher>>> binary_, text_;
  bool lastCR_ = false;
};

// Checks sig with each legacy key among keys in order; the key that made it.
const Key* verifyWithLegacyKeys(const packet::Signature& sig, std::string_view digest,
                                const KeyList& keys);

// A unix time in the local zone.
Time LocalTime(int64_t unix);

}  // namespace kitbag::pgpx::internal
