#include "kitbag/pgpx/message.h"

#include <zlib.h>

#include <chrono>
#include <cstring>

#include "kitbag/pgpx/ops.h"
#include "platform/ascii.h"

namespace kitbag::pgpx {

using platform::ErrEOF;
using platform::Fail;
using platform::Ok;
namespace errors = platform::errors;
using internal::KeyList;

namespace {

constexpr size_t kHeadLimit = 64 * 1024;
constexpr size_t kCleartextLimit = 256 * 1024 * 1024;
constexpr int kMaxInspectPackets = 1024;
constexpr size_t kMaxNesting = 32;

Status SetupEncrypt(rnp_op_encrypt_t op, const EncryptOptions& o, const internal::Ring& ring,
                    std::chrono::system_clock::time_point now) {
  for (const Key* k : o.Recipients) {
    auto h = ring.HandleOf(k);
    if (!h) return Fail(errors::New("recipient key not found"));
    if (auto st = rnpx::Check(rnp_op_encrypt_add_recipient(op, h.get())); !st) return st;
  }
  if (o.Signer) {
    auto h = rnpx::LocateKeyID(ring.ffi.get(), o.Signer->signingKeyID(now));
    if (!h) return Fail(errors::New("signing key not found"));
    rnp_op_sign_signature_t sig = nullptr;
    if (auto st = rnpx::Check(rnp_op_encrypt_add_signature(op, h.get(), &sig)); !st) return st;
  }
  if (!o.Passphrase.empty()) {
    if (auto st = rnpx::Check(
            rnp_op_encrypt_add_password(op, o.Passphrase.c_str(), "SHA256", 0, "AES256"));
        !st) {
      return st;
    }
  }
  rnp_result_t r = rnp_op_encrypt_set_cipher(op, "AES256");
  if (r == RNP_SUCCESS) r = rnp_op_encrypt_set_hash(op, "SHA256");
  if (r == RNP_SUCCESS) {
    r = o.Compress ? rnp_op_encrypt_set_compression(op, "ZLIB", 6)
                   : rnp_op_encrypt_set_compression(op, "Uncompressed", 0);
  }
  if (r == RNP_SUCCESS) r = rnp_op_encrypt_set_file_name(op, o.FileName.c_str());
  if (r == RNP_SUCCESS) {
    uint32_t mtime = o.ModTime.IsZero() ? 0 : uint32_t(o.ModTime.Unix());
    r = rnp_op_encrypt_set_file_mtime(op, mtime);
  }
  return rnpx::Check(r);
}

}  // namespace

std::string EncryptOptions::armorType() const {
  switch (ArmorStyle) {
    case ArmorStandard:
      return "PGP MESSAGE";
    case ArmorLegacy:
      return "Message";
    case ArmorAuto:
    default:
      break;
  }
  if (Recipients.empty()) return "PGP MESSAGE";
  for (const Key* k : Recipients) {
    if (!k || !k->Legacy()) return "PGP MESSAGE";
  }
  return "Message";
}

Status Encrypt(Writer& w, Reader& r, const EncryptOptions& o) {
  auto now = std::chrono::system_clock::now();
  if (o.Recipients.empty() && o.Passphrase.empty()) {
    return Fail(
        errors::New("nothing to encrypt to: give at least one public key, or a passphrase"));
  }
  if (!o.Recipients.empty() && !o.Passphrase.empty()) {
    return Fail(errors::New(
        "a message is encrypted either to public keys or to a passphrase, not to both"));
  }
  if (!o.Passphrase.empty() && o.Signer) {
    return Fail(errors::New("signing is not supported together with passphrase encryption"));
  }
  for (size_t i = 0; i < o.Recipients.size(); ++i) {
    if (!o.Recipients[i]) return Fail(errors::Errorf("recipient %d is missing", i + 1));
    if (auto st = o.Recipients[i]->encryptionProblem(now); !st) return st;
  }
  if (o.Signer) {
    if (auto st = o.Signer->signingProblem(now); !st) return st;
  }
  // The library takes the passphrase as a C string: a NUL would cut it short.
  if (o.Passphrase.find('\0') != std::string::npos) {
    return Fail(errors::New("a passphrase cannot contain NUL characters"));
  }
  KeyList signers;
  if (o.Signer) signers.push_back(o.Signer);
  auto ring = internal::entityList(signers, o.Recipients, false);
  if (!ring) return Fail(errors::Errorf("cannot start the encryption: %w", ring.error()));

  std::unique_ptr<ArmorWriter> armor;
  if (o.Armor) {
    auto a = ArmorWriter::Open(w, o.armorType());
    if (!a) return Fail(a.error());
    armor = std::move(*a);
  }
  Writer& out = armor ? static_cast<Writer&>(*armor) : w;
  rnpx::InputBridge in(r);
  rnpx::OutputBridge ob(out);
  if (!in.Ok() || !ob.Ok()) {
    return Fail(
        errors::Errorf("cannot start the encryption: %w", rnpx::Err(RNP_ERROR_OUT_OF_MEMORY)));
  }
  rnp_op_encrypt_t raw = nullptr;
  if (auto st = rnpx::Check(rnp_op_encrypt_create(&raw, ring->ffi.get(), in.Get(), ob.Get()));
      !st) {
    return Fail(errors::Errorf("cannot start the encryption: %w", st.error()));
  }
  rnpx::EncryptOp op(raw);
  if (auto st = SetupEncrypt(op.get(), o, *ring, now); !st) {
    return Fail(errors::Errorf("cannot start the encryption: %w", st.error()));
  }
  rnp_result_t rc = rnp_op_encrypt_execute(op.get());
  op.reset();
  if (rc != RNP_SUCCESS) {
    if (in.ReadError()) return Fail(errors::Errorf("encryption failed: %w", in.ReadError()));
    if (ob.WriteError()) return Fail(errors::Errorf("encryption failed: %w", ob.WriteError()));
    if (ob.BytesWritten() == 0) {
      return Fail(errors::Errorf("cannot start the encryption: %w", rnpx::Err(rc)));
    }
    return Fail(errors::Errorf("cannot finish the encrypted message: %w", rnpx::Err(rc)));
  }
  if (armor) {
    if (auto st = armor->Close(); !st) {
      return Fail(errors::Errorf("cannot finish the armor: %w", st.error()));
    }
  }
  return Ok();
}

// ------------------------------------------------------------------ Decrypt

namespace {

// What the passphrase callback handed out and why it refused.
struct PassState {
  std::string_view passphrase;
  bool handedOut = false;
  Error refused;
};

bool PassProvider(rnp_ffi_t, void* ctx, rnp_key_handle_t, const char* context, char buf[],
                  size_t len) {
  auto* st = static_cast<PassState*>(ctx);
  if (std::strcmp(context, "decrypt (symmetric)") != 0) {
    st->refused = ErrIncorrectKey;
    return false;
  }
  if (st->passphrase.empty()) {
    st->refused = errPassphraseRequired;
    return false;
  }
  if (st->handedOut) {
    st->refused = errors::New("wrong passphrase");
    return false;
  }
  if (st->passphrase.size() + 1 > len || st->passphrase.find('\0') != std::string_view::npos) {
    st->refused = errors::New("wrong passphrase");
    return false;
  }
  std::memcpy(buf, st->passphrase.data(), st->passphrase.size());
  buf[st->passphrase.size()] = '\0';
  st->handedOut = true;
  return true;
}

// Passes content to the caller's writer, counting it and feeding the
// digests for legacy signature checks when there are such keys.
class ContentWriter : public Writer {
 public:
  ContentWriter(Writer& w, internal::LegacyDigests* digests) : w_(w), digests_(digests) {}
  Result<size_t> Write(std::span<const std::byte> buf) override {
    if (digests_) digests_->Update(AsText(buf));
    auto n = w_.Write(buf);
    if (n) written_ += buf.size();
    return n;
  }
  uint64_t Written() const { return written_; }

 private:
  Writer& w_;
  internal::LegacyDigests* digests_;
  uint64_t written_ = 0;
};

}  // namespace

namespace internal {

// The key ids of the public-key encrypted session keys at the start of a
// message.
std::vector<std::string> recipientsOf(std::string_view head) {
  std::vector<std::string> out;
  StringReader sr(head);
  packet::PacketReader pr(sr);
  for (;;) {
    auto h = pr.Next();
    if (!h || !*h) break;
    int tag = (*h)->tag;
    if (tag == packet::kSymmetricKeyEncryptedSessionKey) continue;
    if (tag != packet::kPublicKeyEncryptedSessionKey) break;
    auto body = pr.ReadBody(head.size());
    if (!body) break;
    auto id = packet::ParsePKESKKeyID(*body);
    if (!id) break;
    out.push_back(packet::KeyIDText(*id));
  }
  return out;
}

bool startsWithEncryptedData(std::string_view head) {
  StringReader sr(head);
  packet::PacketReader pr(sr);
  auto h = pr.Next();
  if (!h || !*h) return false;
  int tag = (*h)->tag;
  return tag == packet::kSymmetricallyEncryptedData ||
         tag == packet::kSymEncryptedIntegrityProtectedData || tag == packet::kAEADEncryptedData;
}

Error explainOpenError(const Error& err, std::string_view head, const KeyList& keys) {
  if (err.Is(ErrIncorrectKey)) {
    auto ids = recipientsOf(head);
    if (ids.empty()) return errors::New("none of the keys given can open this message");
    for (const auto& id : ids) {
      if (const Key* k = keyOwning(keys, id)) {
        return errors::Errorf(
            "the message is encrypted to key ID %s of %s, but that key could not open it: its "
            "private part may not be in the file (a smartcard stub), or the message is damaged",
            id, k->String());
      }
    }
    std::string all;
    for (const auto& id : ids) {
      if (!all.empty()) all += ", ";
      all += id;
    }
    return errors::Errorf(
        "the message is encrypted to key ID %s, and none of the keys given matches (keys given: "
        "%s)",
        all, describeKeys(keys));
  }
  if (err.Is(errPassphraseRequired)) return err;
  if (err.Message() == "wrong passphrase")
    return errors::New("cannot open the message: wrong passphrase");
  if (err.Is(ErrUnsupported)) {
    return errors::Errorf("the message uses a feature this implementation does not support: %w",
                          err);
  }
  return errors::Errorf("cannot read the message: %w", err);
}

Error explainBodyError(const Error& err) {
  if (err.Is(ErrIntegrity)) {
    return errors::Errorf("integrity check failed: the message was modified or damaged (%w)", err);
  }
  return errors::Errorf("cannot read the message content: %w", err);
}

// The signature facts of a message, for explainMessageSignature.
struct MessageSignature {
  bool signedMsg = false;
  SignatureCheck check;
};

Error explainMessageSignature(const MessageSignature& m, const KeyList& verificationKeys) {
  if (!m.signedMsg) {
    return errors::Errorf("the message is not signed, but a signature by %s is required",
                          describeKeys(verificationKeys));
  }
  const SignatureCheck& c = m.check;
  bool inRing = c.signer != nullptr;
  bool sigErr = c.err && !c.err.Is(ErrUnknownIssuer);
  if (!inRing && sigErr)
    return errors::Errorf("the message signature cannot be checked: %w", c.err);
  if (!inRing) {
    return errors::Errorf(
        "the message is signed by key ID %s, which is not among the keys given to verify (%s)",
        c.issuer, describeKeys(verificationKeys));
  }
  if (sigErr) return explainSignatureError(c.err, c.signer);
  return errors::Errorf(
      "the message is signed by %s, which is not among the keys given to verify (%s)",
      c.signer->String(), describeKeys(verificationKeys));
}

}  // namespace internal

MessageResult Decrypt(Writer& w, Reader& r, const KeyList& decryptionKeys,
                      std::string_view passphrase, const KeyList& verificationKeys) {
  MessageResult res;
  auto fail = [&](Error e) {
    res.Err = std::move(e);
    return std::move(res);
  };
  for (size_t i = 0; i < decryptionKeys.size(); ++i) {
    const Key* k = decryptionKeys[i];
    if (!k) return fail(errors::Errorf("decryption key %d is missing", i + 1));
    if (!k->HasPrivate()) {
      return fail(
          errors::Errorf("%s has only its public part loaded, so it cannot decrypt", k->String()));
    }
    if (k->Locked()) {
      return fail(errors::Errorf("%s is protected by a passphrase; load it with its passphrase",
                                 k->String()));
    }
  }
  for (size_t i = 0; i < verificationKeys.size(); ++i) {
    if (!verificationKeys[i]) return fail(errors::Errorf("verification key %d is missing", i + 1));
  }
  auto in = internal::openInput(r);
  if (!in) return fail(in.error());
  if (auto st = internal::expectMessage(in->type); !st) return fail(st.error());
  auto ring = internal::entityList(decryptionKeys, verificationKeys, true);
  if (!ring) return fail(errors::Errorf("cannot read the message: %w", ring.error()));

  bool legacyVerifiers = false;
  for (const Key* k : verificationKeys) legacyVerifiers = legacyVerifiers || k->Legacy();
  std::unique_ptr<internal::LegacyDigests> digests;
  if (legacyVerifiers) digests = std::make_unique<internal::LegacyDigests>();

  std::string head;
  rnpx::InputBridge bridge(in->Packets(), &head, kHeadLimit);
  ContentWriter content(w, digests.get());
  rnpx::OutputBridge ob(content);
  PassState pass{passphrase};
  rnp_ffi_set_pass_provider(ring->ffi.get(), &PassProvider, &pass);
  rnp_op_verify_t raw = nullptr;
  if (!bridge.Ok() || !ob.Ok() ||
      rnp_op_verify_create(&raw, ring->ffi.get(), bridge.Get(), ob.Get()) != RNP_SUCCESS) {
    return fail(errors::Errorf("cannot read the message: %w", rnpx::Err(RNP_ERROR_OUT_OF_MEMORY)));
  }
  rnpx::VerifyOp op(raw);
  rnp_result_t rc = rnp_op_verify_execute(op.get());

  MessageInfo info;
  char* mode = nullptr;
  bool protectionValid = false;
  if (rnp_op_verify_get_protection_info(op.get(), &mode, nullptr, &protectionValid) ==
      RNP_SUCCESS) {
    std::string m = rnpx::Take(mode);
    info.Encrypted = !m.empty() && m != "none";
  }
  rnp_recipient_handle_t used = nullptr;
  if (rnp_op_verify_get_used_recipient(op.get(), &used) == RNP_SUCCESS && used) {
    char* id = nullptr;
    if (rnp_recipient_get_keyid(used, &id) == RNP_SUCCESS) {
      info.DecryptedWith = platform::ToUpperASCII(rnpx::Take(id));
    }
  }
  rnp_symenc_handle_t usedSym = nullptr;
  bool sessionOpened =
      !info.DecryptedWith.empty() ||
      (rnp_op_verify_get_used_symenc(op.get(), &usedSym) == RNP_SUCCESS && usedSym);
  char* fname = nullptr;
  uint32_t mtime = 0;
  if (rnp_op_verify_get_file_info(op.get(), &fname, &mtime) == RNP_SUCCESS) {
    info.FileName = rnpx::Take(fname);
    if (mtime != 0) info.ModTime = internal::LocalTime(mtime);
  }

  // A signature the library could not accept fails the whole call, but the
  // message itself was read: its signature is judged below.
  size_t sigCount = 0;
  if (rnp_op_verify_get_signature_count(op.get(), &sigCount) != RNP_SUCCESS) sigCount = 0;
  bool onlySignatureFailed = (rc == RNP_ERROR_SIGNATURE_INVALID || rc == RNP_ERROR_KEY_NOT_FOUND ||
                              rc == RNP_ERROR_SIGNATURE_EXPIRED) &&
                             sigCount > 0 && !bridge.ReadError() && !ob.WriteError() &&
                             (!info.Encrypted || protectionValid);
  if (rc != RNP_SUCCESS && !onlySignatureFailed) {
    bool started = content.Written() > 0 || ob.WriteError();
    if (!started && !(sessionOpened && info.Encrypted && !protectionValid)) {
      Error cause;
      if (bridge.ReadError()) {
        cause = bridge.ReadError();
      } else if (rc == RNP_ERROR_NOT_SUPPORTED || rc == RNP_ERROR_NOT_IMPLEMENTED) {
        cause = errors::Errorf("%w: %w", ErrUnsupported, rnpx::Err(rc));
      } else if (pass.refused.Is(errPassphraseRequired)) {
        return fail(errPassphraseRequired);
      } else if (pass.handedOut && !sessionOpened) {
        cause = errors::New("wrong passphrase");
      } else if (pass.refused.Is(ErrIncorrectKey) || rc == RNP_ERROR_NO_SUITABLE_KEY ||
                 (rc == RNP_ERROR_DECRYPT_FAILED && !sessionOpened) ||
                 internal::startsWithEncryptedData(head)) {
        // No key opened a session key, or the message has none at all.
        cause = errors::Errorf("%w: %w", ErrIncorrectKey, rnpx::Err(rc));
      } else {
        cause = rnpx::Err(rc);
      }
      return fail(internal::explainOpenError(cause, head, decryptionKeys));
    }
    Error cause;
    if (ob.WriteError()) {
      cause = ob.WriteError();
    } else if (bridge.ReadError()) {
      cause = bridge.ReadError();
    } else if (info.Encrypted && !protectionValid) {
      cause = errors::Errorf("%w: %w", ErrIntegrity, rnpx::Err(rc));
    } else {
      cause = rnpx::Err(rc);
    }
    res.Info = info;
    return fail(internal::explainBodyError(cause));
  }

  // Encrypted data without a modification detection code (or whose code
  // did not check out) is refused once it has been read.
  if (info.Encrypted && !protectionValid) {
    res.Info = info;
    return fail(internal::explainBodyError(
        errors::Errorf("%w: the encrypted data carries no integrity protection", ErrIntegrity)));
  }

  internal::MessageSignature ms;
  if (sigCount > 0) {
    rnp_op_verify_signature_t s = nullptr;
    if (rnp_op_verify_get_signature_at(op.get(), 0, &s) == RNP_SUCCESS) {
      ms.signedMsg = true;
      ms.check = internal::checkSignature(s, *ring);
      if (ms.check.err.Is(ErrUnknownIssuer) && digests && ms.check.parsed) {
        const Key* k = internal::verifyWithLegacyKeys(
            ms.check.sig, digests->DigestFor(ms.check.sig), verificationKeys);
        if (k) {
          ms.check.err = Error();
          ms.check.signer = k;
          ms.check.signerFingerprint = k->Fingerprint();
        }
      }
    }
  }
  info.Signed = ms.signedMsg;
  info.SignerKeyID = ms.check.issuer;
  if (ms.signedMsg && !ms.check.err && ms.check.signer) {
    for (const Key* v : verificationKeys) {
      if (v->Fingerprint() == ms.check.signerFingerprint) {
        info.SignatureValid = true;
        info.SignerFingerprint = v->Fingerprint();
        info.SignedAt = Time::FromUnix(ms.check.created);
        break;
      }
    }
  }
  res.Info = info;
  if (verificationKeys.empty() || info.SignatureValid) return res;
  return fail(internal::explainMessageSignature(ms, verificationKeys));
}

// ------------------------------------------------------------------ Inspect

namespace {

// Decompresses the body of a compressed data packet (ZIP and ZLIB; other
// algorithms read as an error).
class InflateReader : public Reader {
 public:
  explicit InflateReader(Reader& body) : body_(body) {}
  ~InflateReader() override {
    if (init_) inflateEnd(&z_);
  }

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return size_t{0};
    if (!started_) {
      started_ = true;
      std::byte algo;
      auto n = body_.Read(std::span<std::byte>(&algo, 1));
      if (!n) {
        if (n.error().Is(ErrEOF)) return Fail(errors::New("empty compressed packet"));
        return Fail(n.error());
      }
      int a = int(algo);
      if (a == 0) {
        raw_ = true;
      } else if (a == 1 || a == 2) {
        if (inflateInit2(&z_, a == 1 ? -15 : 15) != Z_OK) return Fail(errors::New("zlib failure"));
        init_ = true;
      } else {
        return Fail(errors::Errorf("%w: compression algorithm %d", ErrUnsupported, a));
      }
    }
    if (raw_) return body_.Read(buf);
    if (ended_) return Fail(ErrEOF);
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = uInt(std::min<size_t>(buf.size(), 1 << 30));
    while (z_.avail_out == buf.size()) {
      if (z_.avail_in == 0 && !inEof_) {
        auto n = body_.Read(std::as_writable_bytes(std::span<char>(in_, sizeof in_)));
        if (!n) {
          if (!n.error().Is(ErrEOF)) return Fail(n.error());
          inEof_ = true;
        } else {
          z_.next_in = reinterpret_cast<Bytef*>(in_);
          z_.avail_in = uInt(*n);
        }
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != Z_OK && !(rc == Z_BUF_ERROR && !inEof_)) {
        return Fail(errors::New("invalid compressed data"));
      }
    }
    size_t got = buf.size() - z_.avail_out;
    if (got == 0) return Fail(ErrEOF);
    return got;
  }

 private:
  Reader& body_;
  z_stream z_{};
  bool init_ = false, started_ = false, raw_ = false, ended_ = false, inEof_ = false;
  char in_[16384];
};

}  // namespace

Result<Info> Inspect(Reader& r) {
  auto in = internal::openInput(r);
  if (!in) return Fail(in.error());
  Info info;
  if (in->type == "PGP SIGNED MESSAGE") {
    auto all = ReadAtMost(*in->buf, kCleartextLimit);
    if (!all) return Fail(all.error());
    auto block = DecodeClearSigned(*all);
    if (!block) return Fail(errors::New("malformed cleartext signed message"));
    info.Kind = "cleartext";
    info.Armored = true;
    info.Signed = true;
    auto sigs = packet::SplitPackets(block->signature);
    if (sigs) {
      for (const auto& p : *sigs) {
        if (p.tag != packet::kSignature) continue;
        auto s = packet::ParseSignature(p.body);
        if (s) info.SignerKeyIDs.push_back(internal::signatureIssuer(*s));
      }
    }
    return info;
  }
  info.Armored = !in->type.empty();
  info.LegacyArmor = in->type == "Message";

  struct Level {
    std::unique_ptr<InflateReader> source;
    std::unique_ptr<packet::PacketReader> packets;
  };
  std::vector<Level> levels;
  levels.push_back({nullptr, std::make_unique<packet::PacketReader>(in->Packets())});
  auto finish = [&]() -> Result<Info> {
    if (info.Kind.empty()) {
      if (info.Encrypted) {
        info.Kind = "message";
      } else {
        return Fail(errors::New("no OpenPGP message, signature or key found"));
      }
    }
    return info;
  };
  constexpr size_t kBodyLimit = 16 * 1024 * 1024;
  for (int count = 0; count < kMaxInspectPackets;) {
    auto h = levels.back().packets->Next();
    Error err;
    int tag = 0;
    std::string body;
    if (!h) {
      err = h.error();
    } else if (!*h) {
      if (levels.size() > 1) {
        levels.pop_back();
        continue;
      }
      break;
    } else {
      tag = (*h)->tag;
      bool small = tag == packet::kPublicKeyEncryptedSessionKey ||
                   tag == packet::kOnePassSignature || tag == packet::kSignature;
      if (small) {
        auto b = levels.back().packets->ReadBody(kBodyLimit);
        if (!b) {
          err = b.error();
        } else {
          body = std::move(*b);
        }
      }
    }
    // A packet whose fields cannot be read counts as a read error.
    std::optional<uint64_t> pkeskID;
    std::optional<packet::OnePassSignature> ops;
    std::optional<packet::Signature> sig;
    if (!err && tag == packet::kPublicKeyEncryptedSessionKey) {
      auto v = packet::ParsePKESKKeyID(body);
      if (v)
        pkeskID = *v;
      else
        err = v.error();
    } else if (!err && tag == packet::kOnePassSignature) {
      auto v = packet::ParseOnePassSignature(body);
      if (v)
        ops = *v;
      else
        err = v.error();
    } else if (!err && tag == packet::kSignature) {
      auto v = packet::ParseSignature(body);
      if (v)
        sig = std::move(*v);
      else
        err = v.error();
    }
    if (err) {
      if (!info.Kind.empty() || info.Encrypted) break;
      return Fail(errors::Errorf("not OpenPGP data: %w", err));
    }
    ++count;
    switch (tag) {
      case packet::kOnePassSignature:
        info.Kind = "message";
        info.Signed = true;
        info.SignerKeyIDs.push_back(packet::KeyIDText(ops->keyID));
        break;
      case packet::kSymmetricKeyEncryptedSessionKey:
        info.Encrypted = true;
        info.PassphraseEncrypted = true;
        break;
      case packet::kPublicKeyEncryptedSessionKey:
        info.Encrypted = true;
        info.RecipientKeyIDs.push_back(packet::KeyIDText(*pkeskID));
        break;
      case packet::kSymmetricallyEncryptedData:
      case packet::kSymEncryptedIntegrityProtectedData:
      case packet::kAEADEncryptedData:
        info.Encrypted = true;
        info.Kind = "message";
        return info;
      case packet::kCompressedData:
        info.Kind = "message";
        if (levels.size() >= kMaxNesting) return finish();
        {
          Level l;
          l.source = std::make_unique<InflateReader>(levels.back().packets->Body());
          l.packets = std::make_unique<packet::PacketReader>(*l.source);
          levels.push_back(std::move(l));
        }
        break;
      case packet::kLiteralData:
        info.Kind = "message";
        return info;
      case packet::kSignature:
        if (info.Kind.empty()) info.Kind = "signature";
        info.Signed = true;
        if (auto id = internal::signatureIssuer(*sig); !id.empty()) info.SignerKeyIDs.push_back(id);
        break;
      case packet::kPublicKey:
        if (info.Kind.empty()) info.Kind = "publickey";
        return info;
      case packet::kSecretKey:
        if (info.Kind.empty()) info.Kind = "privatekey";
        return info;
      default:
        break;
    }
  }
  return finish();
}

}  // namespace kitbag::pgpx
