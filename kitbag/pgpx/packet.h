// The packet layer of OpenPGP data (RFC 4880 with the key and signature
// forms of its successors) that the facade reads and builds itself:
// packet framing (old and new headers, partial body lengths), the fields of
// session-key, one-pass, signature and key packets that inspection and the
// explanations need, key ids and fingerprints, and the byte forms that
// signatures are computed over.
//
// Thread-safety: functions are pure; a PacketReader belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/pgpx/io.h"

namespace kitbag::pgpx::packet {

enum Tag : int {
  kPublicKeyEncryptedSessionKey = 1,
  kSignature = 2,
  kSymmetricKeyEncryptedSessionKey = 3,
  kOnePassSignature = 4,
  kSecretKey = 5,
  kPublicKey = 6,
  kSecretSubkey = 7,
  kCompressedData = 8,
  kSymmetricallyEncryptedData = 9,
  kMarker = 10,
  kLiteralData = 11,
  kTrust = 12,
  kUserID = 13,
  kPublicSubkey = 14,
  kUserAttribute = 17,
  kSymEncryptedIntegrityProtectedData = 18,
  kModificationDetectionCode = 19,
  kAEADEncryptedData = 20,
};

// Public-key algorithm ids.
enum Alg : int {
  kRSA = 1,
  kRSAEncryptOnly = 2,
  kRSASignOnly = 3,
  kElGamal = 16,
  kDSA = 17,
  kECDH = 18,
  kECDSA = 19,
  kElGamalSignOrEncrypt = 20,
  kEdDSA = 22,
  kX25519 = 25,
  kX448 = 26,
  kEd25519 = 27,
  kEd448 = 28,
};

// Hash algorithm ids.
enum Hash : int {
  kMD5 = 1,
  kSHA1 = 2,
  kRIPEMD160 = 3,
  kSHA256 = 8,
  kSHA384 = 9,
  kSHA512 = 10,
  kSHA224 = 11,
};

// Signature subpacket types read or written here.
enum Subpacket : int {
  kSubCreationTime = 2,
  kSubKeyLifetime = 9,
  kSubPreferredCiphers = 11,
  kSubIssuer = 16,
  kSubPreferredHashes = 21,
  kSubPreferredCompression = 22,
  kSubPrimaryUserID = 25,
  kSubKeyFlags = 27,
  kSubIssuerFingerprint = 33,
};

// Key flags.
inline constexpr uint32_t kFlagCertify = 0x01;
inline constexpr uint32_t kFlagSign = 0x02;
inline constexpr uint32_t kFlagEncryptCommunications = 0x04;
inline constexpr uint32_t kFlagEncryptStorage = 0x08;

// Algorithms that can make signatures, and those that can encrypt.
bool AlgCanSign(int alg);
bool AlgCanEncrypt(int alg);

// The 64-bit key id as 16 upper-case hexadecimal digits.
std::string KeyIDText(uint64_t id);

// The error every malformed packet reports; wrapped with details.
inline const Error ErrStructural = Error::Sentinel("invalid OpenPGP packet");

struct Header {
  int tag = 0;
  bool newFormat = false;
};

// Reads packets one after another from a stream. Next skips whatever the
// caller left unread of the previous body.
class PacketReader {
 public:
  // r must outlive the reader.
  explicit PacketReader(Reader& r);
  ~PacketReader();
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // The next packet's header; nullopt at a clean end of input.
  Result<std::optional<Header>> Next();
  // The current packet's body (partial lengths joined); ends with ErrEOF.
  Reader& Body();
  // The current body read whole, refusing more than limit bytes.
  Result<std::string> ReadBody(size_t limit);

 private:
  class BodyReader;
  Reader& r_;
  std::unique_ptr<BodyReader> body_;
};

// The packets of a byte string, each with its tag and whole body.
struct RawPacket {
  int tag = 0;
  std::string body;
};
Result<std::vector<RawPacket>> SplitPackets(std::string_view data);

// A public-key encrypted session key: the recipient's key id (0 for an
// anonymous recipient).
Result<uint64_t> ParsePKESKKeyID(std::string_view body);

struct OnePassSignature {
  int type = 0;
  int hashAlg = 0;
  int pubAlg = 0;
  uint64_t keyID = 0;
};
Result<OnePassSignature> ParseOnePassSignature(std::string_view body);

struct Signature {
  int version = 0;
  int type = 0;
  int pubAlg = 0;
  int hashAlg = 0;
  int64_t created = 0;                  // seconds since the epoch, 0 when absent
  std::optional<uint64_t> issuer;       // issuer key id
  std::string issuerFingerprint;        // raw bytes, empty when absent
  std::optional<uint32_t> keyFlags;     // hashed key flags, absent when not carried
  std::optional<uint32_t> keyLifetime;  // hashed key lifetime in seconds
  std::string hashedPart;               // the bytes hashed after the data (see Trailer)
  std::string left16;                   // the first two bytes of the digest
  std::vector<std::string> mpis;        // signature values, big-endian without length
};
Result<Signature> ParseSignature(std::string_view body);
// What follows the signed data in the digest: for version 4 and later the
// hashed part, 0x04 0xFF (or the version) and the big-endian length of the
// hashed part; for version 3 the type and creation time.
std::string Trailer(const Signature& sig);

struct Key {
  int tag = 0;
  int version = 0;
  int64_t created = 0;
  int alg = 0;
  std::string publicBody;   // the public part: what the fingerprint covers
  std::string fingerprint;  // raw bytes
  uint64_t keyID = 0;
  std::string oid;                // curve OID bytes for elliptic-curve keys
  std::vector<std::string> mpis;  // public values (a native key's bytes as one entry)
  // Secret keys only: what follows the public part (protection and secret
  // values).
  std::string secretPart;

  bool IsSecret() const { return tag == kSecretKey || tag == kSecretSubkey; }
};
Result<Key> ParseKey(int tag, std::string_view body);

// ---------------------------------------------------------------- building

// A new-format packet with a definite length.
std::string EncodePacket(int tag, std::string_view body);
// A multiprecision integer from big-endian bytes (leading zeros dropped).
std::string EncodeMPI(std::string_view bigEndian);
// One signature subpacket.
std::string EncodeSubpacket(int type, std::string_view data);
std::string BE32(uint32_t v);
std::string BE16(uint16_t v);

// What a certification or binding signature covers for a key: 0x99, the
// two-byte length and the public part (version 4 keys).
std::string KeyHashPrefix(const Key& key);
// What a certification covers for a user id: 0xB4, the four-byte length and
// the text.
std::string UserIDHashPrefix(std::string_view uid);

// A message digest of the given OpenPGP hash id over data; empty when the
// id is unknown.
std::string Digest(int hashAlg, std::string_view data);

}  // namespace kitbag::pgpx::packet
