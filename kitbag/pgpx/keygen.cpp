// Key generation.
#include <chrono>

#include "kitbag/pgpx/key.h"
#include "kitbag/pgpx/key_state.h"
#include "kitbag/pgpx/text.h"
#include "platform/ascii.h"

namespace kitbag::pgpx {

using platform::Fail;
namespace errors = platform::errors;

namespace {

using GenOp = rnpx::GenerateOp;

// Settings shared by the primary key and the subkey.
rnp_result_t Configure(rnp_op_generate_t op, bool rsa, int bits, uint32_t lifetime,
                       std::initializer_list<const char*> usages) {
  rnp_result_t r = RNP_SUCCESS;
  if (rsa) r = rnp_op_generate_set_bits(op, uint32_t(bits));
  if (r == RNP_SUCCESS) r = rnp_op_generate_set_hash(op, "SHA256");
  // Zero is set explicitly: the library's own default is a limited lifetime.
  if (r == RNP_SUCCESS) r = rnp_op_generate_set_expiration(op, lifetime);
  if (r == RNP_SUCCESS) r = rnp_op_generate_clear_usage(op);
  for (const char* u : usages) {
    if (r == RNP_SUCCESS) r = rnp_op_generate_add_usage(op, u);
  }
  return r;
}

Error GenErr(rnp_result_t r) { return errors::Errorf("cannot generate the key: %w", rnpx::Err(r)); }

}  // namespace

namespace internal {

Result<Key> generateKey(bool compat, std::string_view name, std::string_view comment,
                        std::string_view email, std::string_view algorithm, int bits,
                        std::chrono::nanoseconds lifetime, bool single) {
  name = TrimSpace(name);
  comment = TrimSpace(comment);
  email = TrimSpace(email);
  if (name.empty() && email.empty()) {
    return Fail(errors::New("a key needs a name, an email address, or both"));
  }
  if (lifetime.count() < 0) return Fail(errors::New("the key lifetime cannot be negative"));
  std::string alg = platform::ToLowerASCII(std::string(TrimSpace(algorithm)));
  bool rsa = false;
  if (alg.empty() || alg == "rsa") {
    rsa = true;
    if (bits == 0) bits = 4096;
    if (!compat && (bits < 2048 || bits > 16384)) {
      return Fail(errors::Errorf("RSA keys must be 2048 to 16384 bits, not %d", bits));
    }
  } else if (alg == "x25519" || alg == "cv25519" || alg == "ed25519" || alg == "curve25519") {
    if (single) return Fail(errors::New("a single key that both signs and encrypts must be RSA"));
  } else {
    return Fail(errors::Errorf("unknown key algorithm %q; use %q or %q", std::string(algorithm),
                               "rsa", "curve25519"));
  }
  uint32_t secs = 0;
  if (lifetime.count() > 0) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
    if (whole == 0 || whole > 4294967295LL) {
      return Fail(errors::New("the key lifetime is out of range"));
    }
    secs = uint32_t(whole);
  }
  // The user id as name, "(comment)" and "<email>", each present part
  // separated by a blank. The library would accept the characters that
  // make such an id ambiguous, so they are refused here.
  for (std::string_view part : {name, comment, email}) {
    if (part.find_first_of(std::string_view("()<>\0", 5)) != std::string_view::npos) {
      return Fail(errors::New(
          "the name, comment and email of a key cannot contain ( ) < > or NUL characters"));
    }
  }
  std::string uid(name);
  if (!comment.empty()) {
    if (!uid.empty()) uid += " ";
    uid += "(" + std::string(comment) + ")";
  }
  if (!email.empty()) {
    if (!uid.empty()) uid += " ";
    uid += "<" + std::string(email) + ">";
  }

  auto ffi = rnpx::NewFfi();
  if (!ffi) return Fail(errors::Errorf("cannot generate the key: %w", ffi.error()));
  rnp_op_generate_t raw = nullptr;
  rnp_result_t r = rnp_op_generate_create(&raw, ffi->get(), rsa ? "RSA" : "EDDSA");
  if (r != RNP_SUCCESS) return Fail(GenErr(r));
  GenOp op(raw);
  if (single) {
    r = Configure(op.get(), rsa, bits, secs, {"certify", "sign", "encrypt"});
  } else {
    r = Configure(op.get(), rsa, bits, secs, {"certify", "sign"});
  }
  if (r == RNP_SUCCESS) r = rnp_op_generate_set_userid(op.get(), uid.c_str());
  if (r == RNP_SUCCESS) r = rnp_op_generate_execute(op.get());
  if (r != RNP_SUCCESS) return Fail(GenErr(r));
  rnp_key_handle_t kraw = nullptr;
  r = rnp_op_generate_get_key(op.get(), &kraw);
  if (r != RNP_SUCCESS) return Fail(GenErr(r));
  rnpx::KeyHandle primary(kraw);
  if (!single) {
    rnp_op_generate_t sraw = nullptr;
    r = rnp_op_generate_subkey_create(&sraw, ffi->get(), primary.get(), rsa ? "RSA" : "ECDH");
    if (r != RNP_SUCCESS) return Fail(GenErr(r));
    GenOp sub(sraw);
    r = Configure(sub.get(), rsa, bits, secs, {"encrypt"});
    if (r == RNP_SUCCESS && !rsa) r = rnp_op_generate_set_curve(sub.get(), "Curve25519");
    if (r == RNP_SUCCESS) r = rnp_op_generate_execute(sub.get());
    if (r != RNP_SUCCESS) return Fail(GenErr(r));
  }
  auto data = rnpx::Export(primary.get(), RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS);
  if (!data) return Fail(errors::Errorf("cannot generate the key: %w", data.error()));
  auto st = Key::State::Load(*data, false);
  rnpx::Wipe(*data);
  if (!st) return Fail(errors::Errorf("cannot generate the key: %w", st.error()));
  return Key(std::move(*st));
}

}  // namespace internal

Result<Key> GenerateKey(std::string_view name, std::string_view comment, std::string_view email,
                        std::string_view algorithm, int bits, std::chrono::nanoseconds lifetime) {
  return internal::generateKey(false, name, comment, email, algorithm, bits, lifetime, false);
}

}  // namespace kitbag::pgpx
