#include "kitbag/pgpx/legacy.h"

#include <algorithm>
#include <chrono>

#include "kitbag/pgpx/pkcrypto.h"
#include "platform/hex.h"

namespace kitbag::pgpx::legacy {

using platform::Fail;
namespace errors = platform::errors;

Result<packet::Key> ReadLone(std::string_view data) {
  StringReader sr(data);
  packet::PacketReader pr(sr);
  auto h = pr.Next();
  if (!h) return Fail(h.error());
  if (!*h) return Fail(errors::New("the first packet is not a key"));
  int tag = (*h)->tag;
  if (tag == packet::kPublicSubkey || tag == packet::kSecretSubkey) {
    return Fail(errors::New("the first packet is a subkey"));
  }
  if (tag != packet::kPublicKey && tag != packet::kSecretKey) {
    return Fail(errors::New("the first packet is not a key"));
  }
  auto body = pr.ReadBody(data.size());
  if (!body) return Fail(body.error());
  auto key = packet::ParseKey(tag, *body);
  if (!key) return Fail(key.error());
  auto next = pr.Next();
  if (!next || *next) return Fail(errors::New("more than one packet follows"));
  return key;
}

namespace {

// A version 4 signature by the Ed25519 key signer (public part primary)
// over covered followed by the signature's own hashed part.
Result<std::string> Certify(const pkcrypto::Ed25519Signer& signer, const packet::Key& primary,
                            int type, uint32_t created, uint32_t flags, std::string_view covered) {
  std::string hashed = packet::EncodeSubpacket(packet::kSubCreationTime, packet::BE32(created));
  hashed += packet::EncodeSubpacket(packet::kSubKeyFlags, std::string(1, char(flags)));
  hashed += packet::EncodeSubpacket(packet::kSubIssuerFingerprint,
                                    std::string(1, '\x04') + primary.fingerprint);
  std::string unhashed =
      packet::EncodeSubpacket(packet::kSubIssuer, std::string_view(primary.fingerprint).substr(12));
  packet::Signature sig;
  sig.version = 4;
  sig.hashedPart = std::string{'\x04', char(type), char(packet::kEdDSA), char(packet::kSHA256)};
  sig.hashedPart += packet::BE16(uint16_t(hashed.size()));
  sig.hashedPart += hashed;
  std::string digest = packet::Digest(packet::kSHA256, std::string(covered) + packet::Trailer(sig));
  auto rs = signer.Sign(digest);
  if (!rs) return Fail(rs.error());
  std::string body = sig.hashedPart;
  body += packet::BE16(uint16_t(unhashed.size()));
  body += unhashed;
  body += digest.substr(0, 2);
  body += packet::EncodeMPI(rs->first);
  body += packet::EncodeMPI(rs->second);
  return packet::EncodePacket(packet::kSignature, body);
}

}  // namespace

Result<Wrapper> EncryptionWrapper(const packet::Key& key) {
  if (key.version != 4) {
    return Fail(errors::Errorf("a version %d key cannot be used this way", key.version));
  }
  auto signer = pkcrypto::Ed25519Signer::Generate();
  if (!signer) return Fail(signer.error());
  uint32_t now = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
  uint32_t created = uint32_t(std::min<int64_t>(key.created, now));
  uint32_t signedAt = std::max<uint32_t>(now, uint32_t(key.created));

  std::string body{'\x04'};
  body += packet::BE32(created);
  body.push_back(char(packet::kEdDSA));
  body.push_back(char(pkcrypto::kOidEd25519.size()));
  body += pkcrypto::kOidEd25519;
  body += packet::EncodeMPI(std::string(1, '\x40') + signer->Public());
  auto primary = packet::ParseKey(packet::kPublicKey, body);
  if (!primary) return Fail(primary.error());

  const std::string uid = "legacy key";
  auto uidSig = Certify(*signer, *primary, 0x13, signedAt, packet::kFlagCertify,
                        packet::KeyHashPrefix(*primary) + packet::UserIDHashPrefix(uid));
  if (!uidSig) return Fail(uidSig.error());

  packet::Key sub = key;
  sub.tag = packet::kPublicSubkey;
  auto binding = Certify(*signer, *primary, 0x18, signedAt,
                         packet::kFlagEncryptCommunications | packet::kFlagEncryptStorage,
                         packet::KeyHashPrefix(*primary) + packet::KeyHashPrefix(sub));
  if (!binding) return Fail(binding.error());

  Wrapper w;
  w.certificate = packet::EncodePacket(packet::kPublicKey, primary->publicBody);
  w.certificate += packet::EncodePacket(packet::kUserID, uid);
  w.certificate += *uidSig;
  w.certificate += packet::EncodePacket(packet::kPublicSubkey, key.publicBody);
  w.certificate += *binding;
  w.primaryFingerprint = platform::HexEncode(primary->fingerprint, platform::HexCase::Upper);
  return w;
}

}  // namespace kitbag::pgpx::legacy
