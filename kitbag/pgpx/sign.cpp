#include "kitbag/pgpx/sign.h"

#include <chrono>
#include <cstring>

#include "kitbag/pgpx/cleartext.h"
#include "kitbag/pgpx/ops.h"
#include "kitbag/pgpx/text.h"

namespace kitbag::pgpx {

using platform::Fail;
using platform::Ok;
namespace errors = platform::errors;
using internal::KeyList;

namespace {

constexpr size_t kMaxSignature = 16 * 1024 * 1024;

using rnpx::SignOp;
using rnpx::VerifyOp;

// Holds back one line ending at the very end of the text: in a
// clear-signed text the final line break belongs to the framing, so "text\n"
// is signed as the line "text".
class FinalLineEndReader : public Reader {
 public:
  explicit FinalLineEndReader(Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (!eof_ && held_.size() < 2 + buf.size()) {
        size_t old = held_.size();
        held_.resize(old + std::max<size_t>(buf.size(), 8192));
        auto n = r_.Read(
            std::as_writable_bytes(std::span<char>(held_.data() + old, held_.size() - old)));
        if (!n) {
          held_.resize(old);
          if (!n.error().Is(platform::ErrEOF)) return Fail(n.error());
          eof_ = true;
          if (held_.ends_with("\r\n")) {
            held_.resize(held_.size() - 2);
          } else if (held_.ends_with("\n")) {
            held_.pop_back();
          }
        } else {
          held_.resize(old + *n);
        }
      }
      // Two bytes stay back until the end is known.
      size_t avail = eof_ ? held_.size() : (held_.size() > 2 ? held_.size() - 2 : 0);
      if (avail == 0) {
        if (eof_) return Fail(platform::ErrEOF);
        continue;
      }
      size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), held_.data(), n);
      held_.erase(0, n);
      return n;
    }
  }

 private:
  Reader& r_;
  std::string held_;
  bool eof_ = false;
};

// Writes the library's clear-signed output with line feeds alone: its
// framing uses CR LF, and line endings do not change what the signature
// covers.
class LineFeedWriter : public Writer {
 public:
  explicit LineFeedWriter(Writer& w) : w_(w) {}
  Result<size_t> Write(std::span<const std::byte> buf) override {
    std::string out;
    out.reserve(buf.size() + 1);
    for (char c : AsText(buf)) {
      if (pendingCR_) {
        pendingCR_ = false;
        if (c != '\n') out.push_back('\r');
      }
      if (c == '\r') {
        pendingCR_ = true;
        continue;
      }
      out.push_back(c);
    }
    if (auto st = WriteString(w_, out); !st) return Fail(st.error());
    return buf.size();
  }
  Status Finish() {
    if (!pendingCR_) return Ok();
    pendingCR_ = false;
    return WriteString(w_, "\r");
  }

 private:
  Writer& w_;
  bool pendingCR_ = false;
};

// Runs one library signing operation of r into out.
Status RunSign(const internal::Ring& ring, const Key& key, SignMode mode, Reader& r, Writer& out,
               std::string_view fileName, std::chrono::system_clock::time_point now) {
  rnpx::InputBridge in(r);
  rnpx::OutputBridge ob(out);
  if (!in.Ok() || !ob.Ok()) return Fail(rnpx::Err(RNP_ERROR_OUT_OF_MEMORY));
  rnp_op_sign_t raw = nullptr;
  rnp_result_t rc = RNP_SUCCESS;
  switch (mode) {
    case SignDetached:
      rc = rnp_op_sign_detached_create(&raw, ring.ffi.get(), in.Get(), ob.Get());
      break;
    case SignClear:
      rc = rnp_op_sign_cleartext_create(&raw, ring.ffi.get(), in.Get(), ob.Get());
      break;
    default:
      rc = rnp_op_sign_create(&raw, ring.ffi.get(), in.Get(), ob.Get());
      break;
  }
  if (rc != RNP_SUCCESS) return Fail(rnpx::Err(rc));
  SignOp op(raw);
  auto h = rnpx::LocateKeyID(ring.ffi.get(), key.signingKeyID(now));
  if (!h) return Fail(rnpx::Err(RNP_ERROR_NO_SUITABLE_KEY));
  rc = rnp_op_sign_add_signature(op.get(), h.get(), nullptr);
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_set_hash(op.get(), "SHA256");
  if (rc == RNP_SUCCESS && mode == SignInline) {
    rc = rnp_op_sign_set_compression(op.get(), "Uncompressed", 0);
    std::string name(fileName);
    if (rc == RNP_SUCCESS) rc = rnp_op_sign_set_file_name(op.get(), name.c_str());
    if (rc == RNP_SUCCESS) rc = rnp_op_sign_set_file_mtime(op.get(), 0);
  }
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_execute(op.get());
  op.reset();
  if (rc != RNP_SUCCESS) {
    if (in.ReadError()) return Fail(in.ReadError());
    if (ob.WriteError()) return Fail(ob.WriteError());
    return Fail(rnpx::Err(rc));
  }
  return Ok();
}

Status checkVerifyKeys(const KeyList& keys) {
  if (keys.empty()) return Fail(errors::New("no key given to verify the signature with"));
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i]) return Fail(errors::Errorf("verification key %d is missing", i + 1));
  }
  return Ok();
}

bool issuerUnmatched(const Error& err) {
  return err.Is(ErrUnknownIssuer) ||
         err.Message().find("doesn't have an issuer") != std::string::npos;
}

// The first packet of a signature body, when it is a signature.
std::optional<packet::Signature> FirstSignature(std::string_view body) {
  StringReader sr(body);
  packet::PacketReader pr(sr);
  auto h = pr.Next();
  if (!h || !*h || (*h)->tag != packet::kSignature) return std::nullopt;
  auto b = pr.ReadBody(body.size());
  if (!b) return std::nullopt;
  auto s = packet::ParseSignature(*b);
  if (!s) return std::nullopt;
  return *s;
}

Error explainDetachedError(const Error& err, std::string_view body, const Key* signer,
                           const KeyList& keys) {
  if (!err.Is(ErrUnknownIssuer)) return internal::explainSignatureError(err, signer);
  std::string issuer;
  if (auto s = FirstSignature(body)) issuer = internal::signatureIssuer(*s);
  if (!issuer.empty()) {
    if (const Key* k = internal::keyOwning(keys, issuer)) {
      return errors::Errorf(
          "the signature names key ID %s, which belongs to %s, but that key is not valid for "
          "signing (it lacks the signing capability, or the subkey lacks a valid binding)",
          issuer, k->String());
    }
    return errors::Errorf(
        "the signature was made by key ID %s, which is not among the keys given (%s)", issuer,
        internal::describeKeys(keys));
  }
  return errors::Errorf("the signature was not made by any of the keys given (%s)",
                        internal::describeKeys(keys));
}

// Feeds what the library reads of the signed data into digests.
class DigestingReader : public Reader {
 public:
  DigestingReader(Reader& r, internal::LegacyDigests* d) : r_(r), d_(d) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    auto n = r_.Read(buf);
    if (n && d_) d_->Update(AsText(buf.first(*n)));
    return n;
  }

 private:
  Reader& r_;
  internal::LegacyDigests* d_;
};

// The legacy key among keys that made sig over data read again from the
// start; null when none did or the data cannot be read again.
const Key* verifyLegacyDetached(ReadSeeker& data, const packet::Signature& sig,
                                const KeyList& keys) {
  if (sig.type != 0x00) return nullptr;
  for (const Key* k : keys) {
    if (!k->Legacy()) continue;
    if (!data.Rewind()) return nullptr;
    pkcrypto::Hasher h(sig.hashAlg);
    if (!h.Valid()) return nullptr;
    char buf[65536];
    for (;;) {
      auto n = data.Read(std::as_writable_bytes(std::span<char>(buf, sizeof buf)));
      if (!n) {
        if (n.error().Is(platform::ErrEOF)) break;
        return nullptr;
      }
      h.Update(std::string_view(buf, *n));
    }
    if (internal::verifyWithLegacyKeys(sig, h.FinalWith(packet::Trailer(sig)), {k})) return k;
  }
  return nullptr;
}

// A detached check of data against the signature packets in body. The
// library checks keys it can use; legacy keys are checked here.
struct DetachedOutcome {
  internal::SignatureCheck check;
  bool found = false;  // the library reported a signature at all
  Error err;           // none, or why the signature does not count
};

DetachedOutcome CheckDetached(Reader& data, std::string_view body, const KeyList& keys) {
  DetachedOutcome out;
  bool legacy = false;
  for (const Key* k : keys) legacy = legacy || k->Legacy();
  auto ring = internal::entityList({}, keys, true);
  if (!ring) {
    out.err = ring.error();
    return out;
  }
  std::unique_ptr<internal::LegacyDigests> digests;
  if (legacy) digests = std::make_unique<internal::LegacyDigests>();
  DigestingReader tee(data, digests.get());
  rnpx::InputBridge in(tee);
  auto sigIn = rnpx::MemoryInput(body);
  if (!sigIn || !in.Ok()) {
    out.err = sigIn ? rnpx::Err(RNP_ERROR_OUT_OF_MEMORY) : sigIn.error();
    return out;
  }
  rnp_op_verify_t raw = nullptr;
  rnp_result_t rc = rnp_op_verify_detached_create(&raw, ring->ffi.get(), in.Get(), sigIn->get());
  if (rc != RNP_SUCCESS) {
    out.err = rnpx::Err(rc);
    return out;
  }
  VerifyOp op(raw);
  rc = rnp_op_verify_execute(op.get());
  size_t count = 0;
  rnp_op_verify_signature_t s = nullptr;
  if (rnp_op_verify_get_signature_count(op.get(), &count) == RNP_SUCCESS && count > 0 &&
      rnp_op_verify_get_signature_at(op.get(), 0, &s) == RNP_SUCCESS) {
    out.found = true;
    out.check = internal::checkSignature(s, *ring);
    out.err = out.check.err;
  } else {
    out.err = rnpx::Err(rc == RNP_SUCCESS ? rnp_result_t(RNP_ERROR_NO_SIGNATURES_FOUND) : rc);
  }
  if (in.ReadError()) out.err = in.ReadError();
  // A legacy key named as the issuer is checked over the digests taken
  // while the library read the data.
  if (out.err.Is(ErrUnknownIssuer) && digests && out.check.parsed && !out.check.issuer.empty()) {
    KeyList named;
    for (const Key* k : keys) {
      if (k->Legacy() && k->KeyID() == out.check.issuer) named.push_back(k);
    }
    if (const Key* k = internal::verifyWithLegacyKeys(out.check.sig,
                                                      digests->DigestFor(out.check.sig), named)) {
      out.check.signer = k;
      out.check.signerFingerprint = k->Fingerprint();
      out.err = Error();
    }
  }
  return out;
}

}  // namespace

Status Sign(Writer& w, Reader& r, const Key* key, SignMode mode, bool armor,
            std::string_view fileName) {
  auto now = std::chrono::system_clock::now();
  if (!key) return Fail(errors::New("no signing key given"));
  if (auto st = key->signingProblem(now); !st) return st;
  if (mode != SignDetached && mode != SignClear && mode != SignInline) {
    return Fail(errors::Errorf("unknown signature mode %d", int(mode)));
  }
  auto ring = internal::entityList({key}, {}, false);
  if (!ring) return Fail(errors::Errorf("signing failed: %w", ring.error()));
  if (mode == SignClear) {
    FinalLineEndReader text(r);
    LineFeedWriter out(w);
    auto st = RunSign(*ring, *key, mode, text, out, fileName, now);
    if (st) st = out.Finish();
    if (!st) return Fail(errors::Errorf("signing failed: %w", st.error()));
    return Ok();
  }
  if (!armor) {
    if (auto st = RunSign(*ring, *key, mode, r, w, fileName, now); !st) {
      return Fail(errors::Errorf("signing failed: %w", st.error()));
    }
    return Ok();
  }
  auto a = ArmorWriter::Open(w, mode == SignDetached ? "PGP SIGNATURE" : "PGP MESSAGE");
  if (!a) {
    if (mode == SignDetached) return Fail(errors::Errorf("signing failed: %w", a.error()));
    return Fail(a.error());
  }
  if (auto st = RunSign(*ring, *key, mode, r, **a, fileName, now); !st) {
    return Fail(errors::Errorf("signing failed: %w", st.error()));
  }
  if (auto st = (*a)->Close(); !st) {
    if (mode == SignDetached) return Fail(errors::Errorf("signing failed: %w", st.error()));
    return st;
  }
  return Ok();
}

Result<SignatureInfo> VerifyDetached(Reader& r, std::string_view signature, const KeyList& keys) {
  if (auto st = checkVerifyKeys(keys); !st) return Fail(st.error());
  StringReader sr(signature);
  auto in = internal::openInput(sr);
  if (!in) return Fail(errors::Errorf("cannot read the signature: %w", in.error()));
  const std::string& type = in->type;
  if (type == "Message" || type == "PGP MESSAGE" || type == "PGP SIGNED MESSAGE") {
    return Fail(errors::New(
        "the signature input is a signed or encrypted message, not a detached signature"));
  }
  if (!type.empty() && type != "PGP SIGNATURE") {
    return Fail(errors::Errorf("unexpected armor type %q, expected %q", type, "PGP SIGNATURE"));
  }
  auto body = ReadAtMost(in->Packets(), kMaxSignature);
  if (!body) return Fail(errors::Errorf("cannot read the signature: %w", body.error()));
  DetachedOutcome out = CheckDetached(r, *body, keys);
  if (!out.err && out.check.signer) {
    return SignatureInfo{out.check.issuer, out.check.signerFingerprint,
                         Time::FromUnix(out.check.created)};
  }
  if (auto* seeker = dynamic_cast<ReadSeeker*>(&r); seeker && issuerUnmatched(out.err)) {
    if (auto sig = FirstSignature(*body)) {
      if (const Key* k = verifyLegacyDetached(*seeker, *sig, keys)) {
        return SignatureInfo{k->KeyID(), k->Fingerprint(), Time::FromUnix(sig->created)};
      }
    }
  }
  return Fail(explainDetachedError(out.err, *body, out.check.signer, keys));
}

namespace internal {

Status onlyArmorBlock(std::string_view data) {
  if (data.size() > 2 && data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  data = TrimSpace(data);
  if (data.empty() || (uint8_t(data[0]) & 0x80)) return Ok();
  constexpr std::string_view kBegin = "-----BEGIN ";
  bool ok = data.starts_with(kBegin) && data.find(kBegin, 1) == std::string_view::npos;
  if (ok) {
    size_t nl = data.rfind('\n');
    std::string_view last = nl == std::string_view::npos ? data : data.substr(nl + 1);
    ok = TrimSpace(last).starts_with("-----END ");
  }
  if (!ok) return Fail(errTextOutsideSignedBlock);
  return Ok();
}

}  // namespace internal

MessageResult VerifySigned(Writer& w, std::string_view message, const KeyList& keys) {
  MessageResult res;
  if (auto st = checkVerifyKeys(keys); !st) {
    res.Err = st.error();
    return res;
  }
  if (auto block = DecodeClearSigned(message)) {
    size_t at = message.find(kClearBegin);
    std::string_view before = at == std::string_view::npos ? message : message.substr(0, at);
    if (before.size() > 2 && before.starts_with("\xEF\xBB\xBF")) before.remove_prefix(3);
    if (at == std::string_view::npos || !IsBlank(before) || !IsBlank(block->rest)) {
      res.Err = errTextOutsideSignedBlock;
      return res;
    }
    StringReader data(block->canonical);
    DetachedOutcome out = CheckDetached(data, block->signature, keys);
    if (out.err || !out.check.signer) {
      res.Err = explainDetachedError(out.err ? out.err : ErrUnknownIssuer, block->signature,
                                     out.check.signer, keys);
      return res;
    }
    if (auto st = WriteString(w, block->plaintext); !st) {
      res.Err = st.error();
      return res;
    }
    MessageInfo info;
    info.Signed = true;
    info.SignatureValid = true;
    info.SignerKeyID = out.check.issuer;
    info.SignerFingerprint = out.check.signerFingerprint;
    info.SignedAt = Time::FromUnix(out.check.created);
    res.Info = info;
    return res;
  }
  if (auto st = internal::onlyArmorBlock(message); !st) {
    res.Err = st.error();
    return res;
  }
  StringReader sr(message);
  return Decrypt(w, sr, {}, "", keys);
}

}  // namespace kitbag::pgpx
