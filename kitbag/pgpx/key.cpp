#include "kitbag/pgpx/key.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "kitbag/pgpx/armor.h"
#include "kitbag/pgpx/key_state.h"
#include "kitbag/pgpx/legacy.h"
#include "kitbag/pgpx/text.h"
#include "platform/ascii.h"
#include "platform/hex.h"

namespace kitbag::pgpx {

using platform::Fail;
using platform::Ok;
namespace errors = platform::errors;

namespace {

constexpr size_t kMaxKeyInput = 16 * 1024 * 1024;

int64_t UnixOf(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// True when a subkey binding signature carries hashed key flags.
bool HasKeyFlags(rnp_signature_handle_t sig) {
  char* json = nullptr;
  if (rnp_signature_packet_to_json(sig, 0, &json) != RNP_SUCCESS) return true;
  auto j = nlohmann::json::parse(rnpx::Take(json), nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty()) return true;
  const auto& pkt = j[0];
  if (!pkt.contains("subpackets")) return false;
  for (const auto& sp : pkt["subpackets"]) {
    if (sp.value("type", 0) == 27 && sp.value("hashed", false)) return true;
  }
  return false;
}

std::string SigType(rnp_signature_handle_t sig) {
  char* s = nullptr;
  if (rnp_signature_get_type(sig, &s) != RNP_SUCCESS) return {};
  return rnpx::Take(s);
}

uint32_t SigCreation(rnp_signature_handle_t sig) {
  uint32_t v = 0;
  if (rnp_signature_get_creation(sig, &v) != RNP_SUCCESS) return 0;
  return v;
}

// The key ids of subkeys whose newest valid binding signature carries no
// key flags.
std::set<std::string> FlaglessSubkeys(rnp_key_handle_t primary) {
  std::set<std::string> out;
  size_t n = 0;
  if (rnp_key_get_subkey_count(primary, &n) != RNP_SUCCESS) return out;
  for (size_t i = 0; i < n; ++i) {
    rnp_key_handle_t raw = nullptr;
    if (rnp_key_get_subkey_at(primary, i, &raw) != RNP_SUCCESS) continue;
    rnpx::KeyHandle sub(raw);
    size_t sigs = 0;
    if (rnp_key_get_signature_count(sub.get(), &sigs) != RNP_SUCCESS) continue;
    rnpx::SigHandle best;
    uint32_t bestAt = 0;
    for (size_t k = 0; k < sigs; ++k) {
      rnp_signature_handle_t sraw = nullptr;
      if (rnp_key_get_signature_at(sub.get(), k, &sraw) != RNP_SUCCESS) continue;
      rnpx::SigHandle sig(sraw);
      if (SigType(sig.get()) != "subkey binding") continue;
      if (rnp_signature_is_valid(sig.get(), 0) != RNP_SUCCESS) continue;
      uint32_t at = SigCreation(sig.get());
      if (!best || at >= bestAt) {
        best = std::move(sig);
        bestAt = at;
      }
    }
    if (best && !HasKeyFlags(best.get())) out.insert(rnpx::KeyID(sub.get()));
  }
  return out;
}

std::string StripForMatch(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      continue;
    }
    out.push_back(platform::ToUpperASCII(c));
  }
  if (out.starts_with("0X")) out.erase(0, 2);
  return out;
}

}  // namespace

std::string AlgorithmName(int id) {
  switch (id) {
    case 1:
    case 2:
    case 3:
      return "RSA";
    case 16:
      return "ElGamal";
    case 17:
      return "DSA";
    case 18:
      return "ECDH";
    case 19:
      return "ECDSA";
    case 22:
      return "EdDSA";
    case 25:
      return "X25519";
    case 26:
      return "X448";
    case 27:
      return "Ed25519";
    case 28:
      return "Ed448";
    default:
      return platform::Sprintf("algorithm %d", id);
  }
}

namespace internal {

std::string DateText(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace internal

// ------------------------------------------------------------- Key::State

Result<std::unique_ptr<Key::State>> Key::State::Load(std::string_view data, bool legacy) {
  auto st = std::make_unique<State>();
  auto ffi = rnpx::NewFfi();
  if (!ffi) return Fail(ffi.error());
  st->ffi = std::move(*ffi);
  if (auto imp = rnpx::Import(st->ffi.get(), data); !imp) return Fail(imp.error());
  auto packets = packet::SplitPackets(data);
  if (!packets) return Fail(packets.error());
  bool first = true;
  for (const auto& p : *packets) {
    bool isKey = p.tag == packet::kPublicKey || p.tag == packet::kSecretKey ||
                 p.tag == packet::kPublicSubkey || p.tag == packet::kSecretSubkey;
    if (!isKey) continue;
    auto k = packet::ParseKey(p.tag, p.body);
    if (!k) return Fail(k.error());
    if (first) {
      st->primary = std::move(*k);
      first = false;
    } else {
      st->subkeyAlgs[packet::KeyIDText(k->keyID)] = k->alg;
    }
  }
  if (first) return Fail(errors::New("no key found"));
  st->fingerprint = platform::HexEncode(st->primary.fingerprint, platform::HexCase::Upper);
  st->legacy = legacy;
  auto h = rnpx::Locate(st->ffi.get(), st->fingerprint);
  if (!h) return Fail(errors::New("no key found"));
  if (!legacy) st->flagless = FlaglessSubkeys(h.get());
  return st;
}

rnpx::KeyHandle Key::State::Primary() const { return rnpx::Locate(ffi.get(), fingerprint); }

std::vector<rnpx::KeyHandle> Key::State::Subkeys(rnp_key_handle_t primaryHandle) const {
  std::vector<rnpx::KeyHandle> out;
  size_t n = 0;
  if (legacy || rnp_key_get_subkey_count(primaryHandle, &n) != RNP_SUCCESS) return out;
  for (size_t i = 0; i < n; ++i) {
    rnp_key_handle_t raw = nullptr;
    if (rnp_key_get_subkey_at(primaryHandle, i, &raw) == RNP_SUCCESS) out.emplace_back(raw);
  }
  return out;
}

namespace {

bool IsStub(rnp_key_handle_t k) {
  std::string t = rnpx::ProtectionType(k);
  return t == "GPG-None" || t == "GPG-Smartcard";
}

bool SecretPresent(rnp_key_handle_t k) { return rnpx::Flag(rnp_key_have_secret, k) && !IsStub(k); }

bool SecretEncrypted(rnp_key_handle_t k) {
  return SecretPresent(k) && rnpx::Flag(rnp_key_is_protected, k);
}

// Valid at unix time now: not revoked and within the validity the library
// worked out from the self-signatures.
bool ValidAt(rnp_key_handle_t k, int64_t now) {
  if (rnpx::Flag(rnp_key_is_revoked, k)) return false;
  uint64_t till = rnpx::ValidTill(k);
  if (till == 0) return false;
  return till == UINT64_MAX || int64_t(till) > now;
}

}  // namespace

rnpx::KeyHandle Key::State::Select(Usage usage, int64_t now) const {
  auto prim = Primary();
  if (!prim) return nullptr;
  bool sign = usage == Usage::kSign;
  if (legacy) {
    bool can = sign ? packet::AlgCanSign(primary.alg) : packet::AlgCanEncrypt(primary.alg);
    return can ? std::move(prim) : nullptr;
  }
  if (!ValidAt(prim.get(), now)) return nullptr;
  const char* use = sign ? "sign" : "encrypt";
  rnpx::KeyHandle best;
  uint32_t bestAt = 0;
  for (auto& sub : Subkeys(prim.get())) {
    std::string id = rnpx::KeyID(sub.get());
    auto alg = subkeyAlgs.find(id);
    if (alg == subkeyAlgs.end()) continue;
    bool algOk = sign ? packet::AlgCanSign(alg->second) : packet::AlgCanEncrypt(alg->second);
    if (!algOk || !rnpx::AllowsUsage(sub.get(), use) || !ValidAt(sub.get(), now)) continue;
    if (sign && flagless.count(id)) continue;
    uint32_t at = rnpx::Creation(sub.get());
    if (!best || at >= bestAt) {
      best = std::move(sub);
      bestAt = at;
    }
  }
  if (best) return best;
  bool algOk = sign ? packet::AlgCanSign(primary.alg) : packet::AlgCanEncrypt(primary.alg);
  if (algOk && rnpx::AllowsUsage(prim.get(), use)) return prim;
  return nullptr;
}

// ------------------------------------------------------------------- Key

Key::Key(std::unique_ptr<State> s) : s_(std::move(s)) {}
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
Key::~Key() = default;

std::string Key::Fingerprint() const { return s_->fingerprint; }

std::string Key::KeyID() const { return packet::KeyIDText(s_->primary.keyID); }

std::vector<std::string> Key::keyIDs() const {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> out{KeyID()};
  auto prim = s_->Primary();
  if (!prim) return out;
  for (auto& sub : s_->Subkeys(prim.get())) {
    std::string id = rnpx::KeyID(sub.get());
    if (id != out.front()) out.push_back(id);
  }
  return out;
}

bool Key::MatchesFingerprint(std::string_view text) const {
  std::string t = StripForMatch(text);
  return !t.empty() && t == Fingerprint();
}

std::vector<std::string> Key::UserIDs() const {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> out;
  if (s_->legacy) return out;
  auto prim = s_->Primary();
  if (!prim) return out;
  size_t n = 0;
  if (rnp_key_get_uid_count(prim.get(), &n) != RNP_SUCCESS) return out;
  struct Candidate {
    std::string text;
    int revocations = 0;
    bool primaryFlag = false;
    uint32_t newest = 0;
  };
  std::vector<Candidate> all;
  std::string primaryID = KeyID();
  for (size_t i = 0; i < n; ++i) {
    rnp_uid_handle_t raw = nullptr;
    if (rnp_key_get_uid_handle_at(prim.get(), i, &raw) != RNP_SUCCESS) continue;
    std::unique_ptr<rnp_uid_handle_st, decltype(&rnp_uid_handle_destroy)> uid(
        raw, rnp_uid_handle_destroy);
    uint32_t type = 0;
    if (rnp_uid_get_type(uid.get(), &type) != RNP_SUCCESS || type != RNP_USER_ID) continue;
    void* data = nullptr;
    size_t len = 0;
    if (rnp_uid_get_data(uid.get(), &data, &len) != RNP_SUCCESS) continue;
    Candidate c;
    c.text.assign(static_cast<const char*>(data), len);
    rnp_buffer_destroy(data);
    bool revoked = false;
    if (rnp_uid_is_revoked(uid.get(), &revoked) == RNP_SUCCESS && revoked) c.revocations = 1;
    bool flag = false;
    c.primaryFlag = rnp_uid_is_primary(uid.get(), &flag) == RNP_SUCCESS && flag;
    size_t sigs = 0;
    if (rnp_uid_get_signature_count(uid.get(), &sigs) == RNP_SUCCESS) {
      for (size_t k = 0; k < sigs; ++k) {
        rnp_signature_handle_t sraw = nullptr;
        if (rnp_uid_get_signature_at(uid.get(), k, &sraw) != RNP_SUCCESS) continue;
        rnpx::SigHandle sig(sraw);
        char* kid = nullptr;
        if (rnp_signature_get_keyid(sig.get(), &kid) != RNP_SUCCESS) continue;
        if (platform::ToUpperASCII(rnpx::Take(kid)) != primaryID) continue;
        c.newest = std::max(c.newest, SigCreation(sig.get()));
      }
    }
    all.push_back(std::move(c));
  }
  if (all.empty()) return out;
  const Candidate* best = &all[0];
  for (const auto& c : all) {
    if (c.revocations != best->revocations) {
      if (c.revocations < best->revocations) best = &c;
      continue;
    }
    if (c.primaryFlag != best->primaryFlag) {
      if (c.primaryFlag) best = &c;
      continue;
    }
    if (c.newest > best->newest) best = &c;
  }
  out.push_back(best->text);
  std::set<std::string> rest;
  for (const auto& c : all) {
    if (!c.text.empty() && c.text != best->text) rest.insert(c.text);
  }
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::string Key::Algorithm() const { return AlgorithmName(s_->primary.alg); }

int Key::Bits() const {
  std::lock_guard lock(s_->mu);
  auto prim = s_->Primary();
  uint32_t bits = 0;
  if (!prim || rnp_key_get_bits(prim.get(), &bits) != RNP_SUCCESS) return 0;
  return int(bits);
}

Time Key::Created() const { return Time::FromUnix(s_->primary.created); }

std::optional<Time> Key::Expires() const {
  std::lock_guard lock(s_->mu);
  if (s_->legacy) return std::nullopt;
  auto prim = s_->Primary();
  uint32_t secs = 0;
  if (!prim || rnp_key_get_expiration(prim.get(), &secs) != RNP_SUCCESS || secs == 0) {
    return std::nullopt;
  }
  return Time::FromUnix(s_->primary.created + int64_t(secs));
}

bool Key::Expired() const {
  auto e = Expires();
  return e && Time::Now().Unix() > e->Unix();
}

bool Key::Revoked() const {
  std::lock_guard lock(s_->mu);
  if (s_->legacy) return false;
  auto prim = s_->Primary();
  return prim && rnpx::Flag(rnp_key_is_revoked, prim.get());
}

bool Key::CanEncrypt() const {
  std::lock_guard lock(s_->mu);
  return s_->Select(State::Usage::kEncrypt, Time::Now().Unix()) != nullptr;
}

bool Key::CanSign() const {
  std::lock_guard lock(s_->mu);
  return s_->Select(State::Usage::kSign, Time::Now().Unix()) != nullptr;
}

bool Key::HasPrivate() const {
  std::lock_guard lock(s_->mu);
  auto prim = s_->Primary();
  if (!prim) return false;
  if (SecretPresent(prim.get())) return true;
  for (auto& sub : s_->Subkeys(prim.get())) {
    if (SecretPresent(sub.get())) return true;
  }
  return false;
}

bool Key::Locked() const {
  std::lock_guard lock(s_->mu);
  auto prim = s_->Primary();
  if (!prim) return false;
  if (SecretEncrypted(prim.get())) return true;
  for (auto& sub : s_->Subkeys(prim.get())) {
    if (SecretEncrypted(sub.get())) return true;
  }
  return false;
}

bool Key::Legacy() const { return s_->legacy; }

std::string Key::String() const {
  std::string id = "0x" + KeyID();
  if (s_->legacy) return "legacy key " + id;
  auto uids = UserIDs();
  if (uids.empty()) return "key " + id;
  return platform::Sprintf("key %s (%s)", id, uids.front());
}

Status Key::Unlock(std::string_view passphrase) {
  std::lock_guard lock(s_->mu);
  auto prim = s_->Primary();
  if (!prim) return Ok();
  std::vector<rnpx::KeyHandle> parts;
  parts.push_back(std::move(prim));
  for (auto& sub : s_->Subkeys(parts.front().get())) parts.push_back(std::move(sub));
  std::string pass(passphrase);
  bool failed = false;
  for (auto& p : parts) {
    if (!SecretEncrypted(p.get())) continue;
    if (rnp_key_unprotect(p.get(), pass.c_str()) != RNP_SUCCESS) failed = true;
  }
  rnpx::Wipe(pass);
  rnpx::Wipe(s_->certified);
  if (failed) {
    return Fail(errors::Errorf(
        "cannot unlock the private part of %s: wrong passphrase or damaged key", String()));
  }
  return Ok();
}

Status Key::encryptionProblem(TimePoint now) const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->Select(State::Usage::kEncrypt, UnixOf(now))) return Ok();
  }
  if (Revoked()) return Fail(errors::Errorf("cannot encrypt to %s: the key is revoked", String()));
  auto exp = Expires();
  if (exp && UnixOf(now) > exp->Unix()) {
    return Fail(errors::Errorf("cannot encrypt to %s: the key expired on %s", String(),
                               internal::DateText(*exp)));
  }
  return Fail(errors::Errorf(
      "cannot encrypt to %s: it has no valid encryption key (it may be a signing only key, or "
      "its encryption subkey may be expired or revoked)",
      String()));
}

Status Key::signingProblem(TimePoint now) const {
  enum { kNone, kPublicOnly, kStub, kEncrypted, kFine } state = kNone;
  {
    std::lock_guard lock(s_->mu);
    auto k = s_->Select(State::Usage::kSign, UnixOf(now));
    if (k) {
      if (!rnpx::Flag(rnp_key_have_secret, k.get())) {
        state = kPublicOnly;
      } else if (IsStub(k.get())) {
        state = kStub;
      } else if (rnpx::Flag(rnp_key_is_protected, k.get())) {
        state = kEncrypted;
      } else {
        state = kFine;
      }
    }
  }
  switch (state) {
    case kFine:
      return Ok();
    case kPublicOnly:
      return Fail(errors::Errorf(
          "cannot sign with %s: only its public part was loaded; signing needs the private key",
          String()));
    case kStub:
      return Fail(errors::Errorf(
          "cannot sign with %s: the private signing key is not present in the file (it may live "
          "on a smartcard)",
          String()));
    case kEncrypted:
      return Fail(errors::Errorf(
          "cannot sign with %s: the private key is protected by a passphrase; load it with its "
          "passphrase",
          String()));
    case kNone:
      break;
  }
  if (Revoked()) return Fail(errors::Errorf("cannot sign with %s: the key is revoked", String()));
  if (Expired()) {
    return Fail(errors::Errorf("cannot sign with %s: the key expired on %s", String(),
                               internal::DateText(*Expires())));
  }
  return Fail(errors::Errorf("cannot sign with %s: it has no valid signing key", String()));
}

Result<std::string> Key::ArmorPublic() const {
  std::string data;
  {
    std::lock_guard lock(s_->mu);
    auto prim = s_->Primary();
    if (!prim) return Fail(errors::New("cannot serialize the public key: no key"));
    uint32_t flags = RNP_KEY_EXPORT_PUBLIC | (s_->legacy ? 0 : RNP_KEY_EXPORT_SUBKEYS);
    auto d = rnpx::Export(prim.get(), flags);
    if (!d) return Fail(errors::Errorf("cannot serialize the public key: %w", d.error()));
    data = std::move(*d);
  }
  return Armor("PGP PUBLIC KEY BLOCK", data);
}

Result<std::string> Key::serializePrivate() const {
  std::lock_guard lock(s_->mu);
  auto prim = s_->Primary();
  if (!prim || !rnpx::Flag(rnp_key_have_secret, prim.get())) {
    return Fail(errors::Errorf("%s has no private part to export", String()));
  }
  uint32_t flags = RNP_KEY_EXPORT_SECRET | (s_->legacy ? 0 : RNP_KEY_EXPORT_SUBKEYS);
  auto d = rnpx::Export(prim.get(), flags);
  if (!d) return Fail(errors::Errorf("cannot serialize the private key: %w", d.error()));
  return d;
}

Result<Key> Key::clonePrivate() const {
  auto data = serializePrivate();
  if (!data) return Fail(data.error());
  auto st = State::Load(*data, s_->legacy);
  rnpx::Wipe(*data);
  if (!st) return Fail(st.error());
  return Key(std::move(*st));
}

Result<std::string> Key::ArmorPrivate(std::string_view passphrase) const {
  if (!HasPrivate()) return Fail(errors::Errorf("%s has no private part to export", String()));
  Result<std::string> data = std::string();
  if (!passphrase.empty()) {
    if (Locked()) {
      return Fail(errors::Errorf(
          "%s is locked; unlock it before protecting it with a new passphrase", String()));
    }
    if (passphrase.find('\0') != std::string_view::npos) {
      return Fail(errors::New(
          "cannot protect the private key: a passphrase cannot contain NUL characters"));
    }
    auto copy = clonePrivate();
    if (!copy) return Fail(errors::Errorf("cannot protect the private key: %w", copy.error()));
    {
      State& cs = *copy->s_;
      std::lock_guard lock(cs.mu);
      auto prim = cs.Primary();
      std::vector<rnpx::KeyHandle> parts;
      parts.push_back(std::move(prim));
      for (auto& sub : cs.Subkeys(parts.front().get())) parts.push_back(std::move(sub));
      std::string pass(passphrase);
      for (auto& p : parts) {
        if (!p || !SecretPresent(p.get())) continue;
        auto st =
            rnpx::Check(rnp_key_protect(p.get(), pass.c_str(), "AES256", nullptr, "SHA256", 0));
        if (!st) {
          rnpx::Wipe(pass);
          return Fail(errors::Errorf("cannot protect the private key: %w", st.error()));
        }
      }
      rnpx::Wipe(pass);
    }
    data = copy->serializePrivate();
  } else {
    data = serializePrivate();
  }
  if (!data) return Fail(data.error());
  std::string out = Armor("PGP PRIVATE KEY BLOCK", *data);
  rnpx::Wipe(*data);
  return out;
}

Result<Key::OpMaterial> Key::opMaterial(bool withSecret) const {
  std::lock_guard lock(s_->mu);
  auto prim = s_->Primary();
  if (!prim) return Fail(errors::New("no key"));
  OpMaterial m;
  m.fingerprint = s_->fingerprint;
  bool secret = withSecret && rnpx::Flag(rnp_key_have_secret, prim.get());
  if (!s_->legacy) {
    if (secret) {
      auto d = rnpx::Export(prim.get(), RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS);
      if (d) {
        m.data = std::move(*d);
        return m;
      }
    }
    auto d = rnpx::Export(prim.get(), RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS);
    if (!d) return Fail(d.error());
    m.data = std::move(*d);
    return m;
  }
  if (!secret) {
    auto w = legacy::EncryptionWrapper(s_->primary);
    if (!w) return Fail(w.error());
    m.data = std::move(w->certificate);
    m.fingerprint = std::move(w->primaryFingerprint);
    return m;
  }
  // A legacy private key the library can sign with needs a self-signature:
  // one is made with the key itself for a placeholder user id, in a copy
  // that lives for the operations of this key.
  if (!s_->certified.empty()) {
    m.data = s_->certified;
    return m;
  }
  auto raw = rnpx::Export(prim.get(), RNP_KEY_EXPORT_SECRET);
  if (!raw) return Fail(raw.error());
  m.data = std::move(*raw);
  if (!packet::AlgCanSign(s_->primary.alg) || rnpx::Flag(rnp_key_is_protected, prim.get())) {
    return m;
  }
  auto tmp = rnpx::NewFfi();
  if (!tmp) return m;
  if (!rnpx::Import(tmp->get(), m.data)) return m;
  auto k = rnpx::Locate(tmp->get(), s_->fingerprint);
  if (!k) return m;
  uint32_t flags = packet::kFlagCertify | packet::kFlagSign;
  if (packet::AlgCanEncrypt(s_->primary.alg)) {
    flags |= packet::kFlagEncryptCommunications | packet::kFlagEncryptStorage;
  }
  if (rnp_key_add_uid(k.get(), "legacy key", "SHA256", 0, uint8_t(flags), true) != RNP_SUCCESS) {
    return m;
  }
  auto cert = rnpx::Export(k.get(), RNP_KEY_EXPORT_SECRET);
  if (!cert) return m;
  rnpx::Wipe(m.data);
  s_->certified = *cert;
  m.data = std::move(*cert);
  return m;
}

std::string Key::signingKeyID(TimePoint now) const {
  std::lock_guard lock(s_->mu);
  auto k = s_->Select(State::Usage::kSign, UnixOf(now));
  return k ? rnpx::KeyID(k.get()) : std::string();
}

bool Key::isFlaglessSubkey(std::string_view keyID) const {
  return s_->flagless.count(std::string(keyID)) > 0;
}

const packet::Key* Key::legacyPacket() const { return s_->legacy ? &s_->primary : nullptr; }

// ------------------------------------------------------------------ reading

namespace internal {

Result<std::vector<Key>> parseKeys(std::string_view data) {
  Error ringErr;
  std::vector<std::string> fps;
  auto ffi = rnpx::NewFfi();
  if (!ffi) return Fail(ffi.error());
  auto report = rnpx::Import(ffi->get(), data);
  if (!report) {
    ringErr = report.error();
  } else {
    auto j = nlohmann::json::parse(*report, nullptr, false);
    bool uidless = false;
    if (!j.is_discarded() && j.contains("keys")) {
      for (const auto& e : j["keys"]) {
        std::string fp = platform::ToUpperASCII(e.value("fingerprint", std::string()));
        if (fp.empty() || std::find(fps.begin(), fps.end(), fp) != fps.end()) continue;
        auto h = rnpx::Locate(ffi->get(), fp);
        if (!h || !rnpx::Flag(rnp_key_is_primary, h.get())) continue;
        size_t uids = 0;
        if (rnp_key_get_uid_count(h.get(), &uids) != RNP_SUCCESS || uids == 0) {
          uidless = true;
          continue;
        }
        fps.push_back(fp);
      }
    }
    if (fps.empty() && uidless) ringErr = errors::New("a key without any user id");
  }
  std::vector<Key> out;
  if (!fps.empty()) {
    for (const auto& fp : fps) {
      auto h = rnpx::Locate(ffi->get(), fp);
      bool secret = rnpx::Flag(rnp_key_have_secret, h.get());
      auto bytes = rnpx::Export(h.get(), (secret ? RNP_KEY_EXPORT_SECRET : RNP_KEY_EXPORT_PUBLIC) |
                                             RNP_KEY_EXPORT_SUBKEYS);
      if (!bytes && secret) {
        bytes = rnpx::Export(h.get(), RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS);
      }
      if (!bytes) return Fail(errors::Errorf("cannot parse the OpenPGP key: %w", bytes.error()));
      auto st = Key::State::Load(*bytes, false);
      rnpx::Wipe(*bytes);
      if (!st) return Fail(errors::Errorf("cannot parse the OpenPGP key: %w", st.error()));
      out.emplace_back(std::move(*st));
    }
    return out;
  }
  auto lone = legacy::ReadLone(data);
  if (lone) {
    auto st = Key::State::Load(data, true);
    if (st) {
      out.emplace_back(std::move(*st));
      return out;
    }
  }
  if (ringErr) return Fail(errors::Errorf("cannot parse the OpenPGP key: %w", ringErr));
  return Fail(errors::New("cannot parse the OpenPGP key: no key found"));
}

Result<std::vector<Key>> readKeyInput(std::string_view data) {
  if (data.size() > kMaxKeyInput) return Fail(errors::New("the input is too large to be a key"));
  if (data.size() > 2 && data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  if (IsBlank(data)) {
    return Fail(errors::New("the input is empty"));
  }
  std::vector<Key> keys;
  if (uint8_t(data[0]) & 0x80) {
    auto k = parseKeys(data);
    if (!k) return Fail(k.error());
    keys = std::move(*k);
  } else {
    StringReader sr(data);
    BufReader br(sr);
    for (;;) {
      auto block = ArmorReader::Next(br);
      if (!block) {
        if (!keys.empty()) break;
        return Fail(errors::Errorf("invalid ASCII armor: %w", block.error()));
      }
      if (!*block) break;
      ArmorReader& ar = ***block;
      const std::string& type = ar.Type();
      if (type == "PGP PUBLIC KEY BLOCK" || type == "PGP PRIVATE KEY BLOCK") {
        auto body = ReadAll(ar);
        if (!body) return Fail(errors::Errorf("cannot read the key data: %w", body.error()));
        auto k = parseKeys(*body);
        rnpx::Wipe(*body);
        if (!k) return Fail(k.error());
        for (auto& key : *k) keys.push_back(std::move(key));
        continue;
      }
      if (!keys.empty()) continue;
      if (type == "Message" || type == "PGP MESSAGE" || type == "PGP SIGNED MESSAGE") {
        return Fail(errors::New("the input is a message, not a key"));
      }
      if (type == "PGP SIGNATURE") return Fail(errors::New("the input is a signature, not a key"));
      return Fail(errors::Errorf("unexpected armor type %q, expected a PGP key block", type));
    }
    if (keys.empty()) {
      return Fail(errors::New("the input is neither binary OpenPGP data nor an ASCII armored key"));
    }
  }
  // De-duplication by fingerprint, keeping the first place.
  std::vector<Key> out;
  for (auto& k : keys) {
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const Key& o) { return o.Fingerprint() == k.Fingerprint(); });
    if (same == out.end()) {
      out.push_back(std::move(k));
    } else if (!same->HasPrivate() && k.HasPrivate()) {
      *same = std::move(k);
    }
  }
  return out;
}

}  // namespace internal

Result<FirstKey> ReadFirstKey(std::string_view data, std::string_view passphrase) {
  auto keys = internal::readKeyInput(data);
  if (!keys) return Fail(keys.error());
  FirstKey fk{std::move(keys->front()), int64_t(keys->size())};
  if (!passphrase.empty()) {
    if (auto st = fk.key.Unlock(passphrase); !st) return Fail(st.error());
  }
  return fk;
}

Result<Key> ReadKey(std::string_view data, std::string_view passphrase) {
  auto fk = ReadFirstKey(data, passphrase);
  if (!fk) return Fail(fk.error());
  if (fk->count >= 2) {
    return Fail(errors::Errorf("the input holds %d keys; load each key from its own file or string",
                               fk->count));
  }
  return std::move(fk->key);
}

}  // namespace kitbag::pgpx
