// OpenPGP signatures: making detached signatures, clear-signed texts and
// inline-signed messages, and checking them. A signature counts only when
// it was made by one of the keys the caller gives. Signatures of legacy
// keys (see key.h) are checked by this package itself; one without an
// issuer is tried against every legacy key given when the signed data can
// be read again.
//
// Thread-safety: calls are independent and may run in parallel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kitbag/pgpx/io.h"
#include "kitbag/pgpx/key.h"
#include "kitbag/pgpx/message.h"

namespace kitbag::pgpx {

enum SignMode : int { SignDetached = 0, SignClear = 1, SignInline = 2 };

// What VerifyDetached reports.
struct SignatureInfo {
  std::string SignerKeyID;        // the signature's issuer; empty when it names none
  std::string SignerFingerprint;  // primary fingerprint of the verification key that signed
  Time SignedAt;
};

inline const Error errTextOutsideSignedBlock = Error::Sentinel(
    "the input contains text outside the signed block, which the signature does not cover; only "
    "a signed message on its own is accepted");

// Signs r into w: a detached signature ("PGP SIGNATURE" block with armor,
// else binary), a clear-signed text (always text; armor plays no part) or
// an inline-signed message (binary literal data carrying fileName;
// "PGP MESSAGE" block with armor). key may be null (refused).
Status Sign(Writer& w, Reader& r, const Key* key, SignMode mode, bool armor,
            std::string_view fileName);

// Checks a detached signature over the data of r. When r is a ReadSeeker
// the check for issuer-less signatures of legacy keys is available.
Result<SignatureInfo> VerifyDetached(Reader& r, std::string_view signature,
                                     const std::vector<const Key*>& keys);

// Checks a clear-signed text or an inline-signed message and writes its
// content to w (a clear-signed text only after its signature checked out).
MessageResult VerifySigned(Writer& w, std::string_view message,
                           const std::vector<const Key*>& keys);

namespace internal {
// Data that is only an armoured block (or binary, or empty) passes; text
// around a block fails with errTextOutsideSignedBlock.
Status onlyArmorBlock(std::string_view data);
}  // namespace internal

}  // namespace kitbag::pgpx
