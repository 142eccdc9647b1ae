#include "kitbag/pgpx/ops.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/ascii.h"
#include "platform/hex.h"

namespace kitbag::pgpx::internal {

using platform::Fail;
using platform::Ok;
namespace errors = platform::errors;

Result<OpenedInput> openInput(Reader& r) {
  OpenedInput in;
  auto* given = dynamic_cast<BufReader*>(&r);
  if (given && given->Size() >= BufReader::kDefaultSize) {
    in.buf = given;
  } else {
    in.ownedBuf = std::make_unique<BufReader>(r, BufReader::kDefaultSize);
    in.buf = in.ownedBuf.get();
  }
  auto bom = in.buf->Peek(3);
  if (!bom) return Fail(bom.error());
  if (*bom == "\xEF\xBB\xBF") in.buf->Discard(3);
  auto first = in.buf->Peek(1);
  if (!first) return Fail(first.error());
  if (first->empty()) return Fail(errors::New("the input is empty"));
  if (uint8_t((*first)[0]) & 0x80) return in;
  auto head = in.buf->Peek(4096);
  if (!head) return Fail(head.error());
  if (head->find(kClearBegin) != std::string_view::npos) {
    in.type = "PGP SIGNED MESSAGE";
    return in;
  }
  auto block = ArmorReader::Next(*in.buf);
  if (!block) return Fail(errors::Errorf("invalid ASCII armor: %w", block.error()));
  if (!*block) {
    return Fail(errors::New("the input is neither binary OpenPGP data nor ASCII armored"));
  }
  in.armor = std::move(**block);
  in.type = in.armor->Type();
  return in;
}

Status expectMessage(std::string_view type) {
  if (type.empty() || type == "PGP MESSAGE" || type == "Message") return Ok();
  if (type == "PGP SIGNATURE") {
    return Fail(errors::New(
        "the input is a detached signature, not a message; verify it against the signed data "
        "instead"));
  }
  if (type == "PGP SIGNED MESSAGE") {
    return Fail(errors::New(
        "the input is a cleartext signed message, not an encrypted one; verify it instead"));
  }
  if (type == "PGP PUBLIC KEY BLOCK" || type == "PGP PRIVATE KEY BLOCK") {
    return Fail(errors::New("the input is a key, not a message"));
  }
  return Fail(
      errors::Errorf("unexpected armor type %q, expected %q", std::string(type), "PGP MESSAGE"));
}

std::string signatureIssuer(const packet::Signature& sig) {
  if (sig.issuer) return packet::KeyIDText(*sig.issuer);
  if (sig.issuerFingerprint.size() >= 8) {
    uint64_t id = 0;
    for (char c :
         std::string_view(sig.issuerFingerprint).substr(sig.issuerFingerprint.size() - 8)) {
      id = (id << 8) | uint8_t(c);
    }
    return packet::KeyIDText(id);
  }
  return {};
}

std::string describeKeys(const KeyList& keys) {
  if (keys.empty()) return "none";
  std::string out;
  for (const Key* k : keys) {
    if (!out.empty()) out += "; ";
    if (!k) {
      out += "missing key";
      continue;
    }
    out += k->String();
    auto ids = k->keyIDs();
    if (ids.size() > 1) {
      out += " with subkey ";
      for (size_t i = 1; i < ids.size(); ++i) {
        if (i > 1) out += ", ";
        out += ids[i];
      }
    }
  }
  return out;
}

const Key* keyOwning(const KeyList& keys, std::string_view id) {
  for (const Key* k : keys) {
    if (!k) continue;
    auto ids = k->keyIDs();
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return k;
  }
  return nullptr;
}

const Key* Ring::OwnerOf(std::string_view fingerprint) const {
  for (const auto& e : entries) {
    if (platform::EqualFoldASCII(e.fingerprint, fingerprint)) return e.key;
  }
  return nullptr;
}

rnpx::KeyHandle Ring::HandleOf(const Key* key) const {
  for (const auto& e : entries) {
    if (e.key == key) return rnpx::Locate(ffi.get(), e.fingerprint);
  }
  return nullptr;
}

Result<Ring> entityList(const KeyList& secretKeys, const KeyList& publicKeys,
                        bool forVerification) {
  Ring ring;
  auto ffi = rnpx::NewFfi();
  if (!ffi) return Fail(ffi.error());
  ring.ffi = std::move(*ffi);
  auto add = [&](const Key* k, bool secret) -> Status {
    if (!k) return Ok();
    if (!secret && forVerification && k->Legacy()) return Ok();
    // A key given twice (or loaded twice) is imported once, with its
    // private part when one of the copies brings it: secret keys come first.
    for (const auto& e : ring.entries) {
      if (e.key->Fingerprint() == k->Fingerprint()) {
        ring.entries.push_back({k, e.fingerprint});
        return Ok();
      }
    }
    auto m = k->opMaterial(secret);
    if (!m) return Fail(m.error());
    auto imp = rnpx::Import(ring.ffi.get(), m->data);
    if (secret) rnpx::Wipe(m->data);
    if (!imp) return Fail(imp.error());
    ring.entries.push_back({k, m->fingerprint});
    return Ok();
  };
  for (const Key* k : secretKeys) {
    if (auto st = add(k, true); !st) return Fail(st.error());
  }
  for (const Key* k : publicKeys) {
    if (auto st = add(k, false); !st) return Fail(st.error());
  }
  return ring;
}

std::string plainName(const Key& key) {
  std::string id = "0x" + key.KeyID();
  auto uids = key.UserIDs();
  if (uids.empty()) return "key " + id;
  return platform::Sprintf("key %s (%s)", id, uids.front());
}

Error explainSignatureError(const Error& err, const Key* signer) {
  std::string name = signer ? plainName(*signer) : std::string("the signing key");
  if (err.Is(ErrKeyExpired))
    return errors::Errorf("the signature is by %s, which has expired", name);
  if (err.Is(ErrKeyRevoked)) {
    return errors::Errorf("the signature is by %s, which has been revoked", name);
  }
  if (err.Is(ErrSignatureExpired)) return errors::Errorf("the signature by %s has expired", name);
  return errors::Errorf(
      "the signature is not valid: the data was changed after signing, or it was signed by "
      "another key (%w)",
      err);
}

namespace {

// The signature packet the library read, parsed by us.
std::optional<packet::Signature> RawSignature(rnp_op_verify_signature_t s) {
  rnp_signature_handle_t raw = nullptr;
  if (rnp_op_verify_signature_get_handle(s, &raw) != RNP_SUCCESS || !raw) return std::nullopt;
  rnpx::SigHandle h(raw);
  char* json = nullptr;
  if (rnp_signature_packet_to_json(h.get(), RNP_JSON_DUMP_RAW, &json) != RNP_SUCCESS) {
    return std::nullopt;
  }
  auto j = nlohmann::json::parse(rnpx::Take(json), nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty() || !j[0].contains("raw")) return std::nullopt;
  auto body = platform::HexDecode(j[0]["raw"].get<std::string>());
  if (!body) return std::nullopt;
  auto sig = packet::ParseSignature(*body);
  if (!sig) return std::nullopt;
  return *sig;
}

std::string PrimaryFingerprintOf(rnp_key_handle_t k) {
  if (rnpx::Flag(rnp_key_is_primary, k)) return rnpx::Fingerprint(k);
  char* fp = nullptr;
  if (rnp_key_get_primary_fprint(k, &fp) != RNP_SUCCESS) return {};
  return platform::ToUpperASCII(rnpx::Take(fp));
}

rnpx::KeyHandle PrimaryOf(rnp_ffi_t ffi, rnp_key_handle_t k) {
  return rnpx::Locate(ffi, PrimaryFingerprintOf(k));
}

}  // namespace

SignatureCheck checkSignature(rnp_op_verify_signature_t s, const Ring& ring) {
  SignatureCheck c;
  if (auto sig = RawSignature(s)) {
    c.parsed = true;
    c.sig = std::move(*sig);
    c.issuer = signatureIssuer(c.sig);
    c.created = uint32_t(c.sig.created);
  }
  uint32_t created = 0, expires = 0;
  if (rnp_op_verify_signature_get_times(s, &created, &expires) == RNP_SUCCESS && created) {
    c.created = created;
  }
  rnp_result_t status = rnp_op_verify_signature_get_status(s);
  rnp_key_handle_t raw = nullptr;
  if (rnp_op_verify_signature_get_key(s, &raw) != RNP_SUCCESS) raw = nullptr;
  rnpx::KeyHandle key(raw);
  if (!key || status == RNP_ERROR_KEY_NOT_FOUND) {
    c.err = ErrUnknownIssuer;
    return c;
  }
  std::string fp = PrimaryFingerprintOf(key.get());
  const Key* owner = ring.OwnerOf(fp);
  bool sub = !rnpx::Flag(rnp_key_is_primary, key.get());
  std::string keyID = rnpx::KeyID(key.get());
  if (status == RNP_SUCCESS) {
    // A subkey whose binding carries no key flags never signs.
    if (sub && owner && owner->isFlaglessSubkey(keyID)) {
      c.err = ErrUnknownIssuer;
      return c;
    }
    c.signer = owner;
    c.signerFingerprint = fp;
    return c;
  }
  if (status == RNP_ERROR_SIGNATURE_EXPIRED) {
    c.signer = owner;
    c.signerFingerprint = fp;
    c.err = ErrSignatureExpired;
    return c;
  }
  auto prim = PrimaryOf(ring.ffi.get(), key.get());
  bool revoked = rnpx::Flag(rnp_key_is_revoked, key.get()) ||
                 (prim && rnpx::Flag(rnp_key_is_revoked, prim.get()));
  auto expiredKey = [&](rnp_key_handle_t k) {
    uint64_t till = rnpx::ValidTill(k);
    return till != 0 && till != UINT64_MAX && uint64_t(c.created) >= till;
  };
  bool expired = expiredKey(key.get()) || (prim && expiredKey(prim.get()));
  if (revoked) {
    c.signer = owner;
    c.err = ErrKeyRevoked;
  } else if (expired) {
    c.signer = owner;
    c.err = ErrKeyExpired;
  } else if (!rnpx::AllowsUsage(key.get(), "sign") || !rnpx::Flag(rnp_key_is_valid, key.get()) ||
             (sub && owner && owner->isFlaglessSubkey(keyID))) {
    // A key the ring does not offer for signing: the issuer is unknown.
    c.err = ErrUnknownIssuer;
  } else {
    c.signer = owner;
    c.err = rnpx::Err(status);
  }
  return c;
}

// ------------------------------------------------------------ LegacyDigests

namespace {
constexpr int kLegacyHashes[] = {packet::kSHA256, packet::kSHA512, packet::kSHA384, packet::kSHA224,
                                 packet::kSHA1};
}

LegacyDigests::LegacyDigests() {
  for (int h : kLegacyHashes) {
    binary_.emplace_back(h, std::make_unique<pkcrypto::Hasher>(h));
    text_.emplace_back(h, std::make_unique<pkcrypto::Hasher>(h));
  }
}

void LegacyDigests::Update(std::string_view data) {
  for (auto& [h, hasher] : binary_) hasher->Update(data);
  // Canonical text: every line feed not preceded by a carriage return gets one.
  std::string canon;
  canon.reserve(data.size() + data.size() / 32);
  for (char c : data) {
    if (c == '\n' && !lastCR_) canon.push_back('\r');
    canon.push_back(c);
    lastCR_ = c == '\r';
  }
  for (auto& [h, hasher] : text_) hasher->Update(canon);
}

std::string LegacyDigests::DigestFor(const packet::Signature& sig) const {
  const auto* set = sig.type == 0x00 ? &binary_ : sig.type == 0x01 ? &text_ : nullptr;
  if (!set) return {};
  for (const auto& [h, hasher] : *set) {
    if (h == sig.hashAlg && hasher->Valid()) return hasher->FinalWith(packet::Trailer(sig));
  }
  return {};
}

const Key* verifyWithLegacyKeys(const packet::Signature& sig, std::string_view digest,
                                const KeyList& keys) {
  if (digest.empty()) return nullptr;
  for (const Key* k : keys) {
    if (!k || !k->Legacy()) continue;
    const packet::Key* pk = k->legacyPacket();
    if (pk && pkcrypto::VerifyDigest(*pk, sig, digest)) return k;
  }
  return nullptr;
}

Time LocalTime(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  return Time::FromUnix(unix, 0, int32_t(tm.tm_gmtoff));
}

}  // namespace kitbag::pgpx::internal
