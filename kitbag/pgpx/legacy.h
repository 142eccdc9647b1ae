// Legacy keys: binary data that is exactly one key packet, with no user id
// and no self-signature (keys exported that way by older tools).
//
// The OpenPGP library refuses to encrypt to a key without self-signatures,
// so encryption to a legacy public key goes through a certificate made for
// the one operation: a throwaway Ed25519 primary key (its secret is dropped
// when the certificate is built) that binds the legacy key as its
// encryption subkey. The message names the legacy key's own id, and only
// the legacy key's owner can open it.
//
// Thread-safety: functions are pure.
#pragma once

#include <string>
#include <string_view>

#include "kitbag/pgpx/packet.h"

namespace kitbag::pgpx::legacy {

// The lone key packet of data: fails when the first packet cannot be read
// (the read error), is not a key ("the first packet is not a key"), is a
// subkey ("the first packet is a subkey"), or is followed by anything
// ("more than one packet follows").
Result<packet::Key> ReadLone(std::string_view data);

struct Wrapper {
  std::string certificate;         // binary transferable public key
  std::string primaryFingerprint;  // upper-case hexadecimal
};
// The certificate through which the library encrypts to key (a version 4
// key packet, public or secret; only its public part is used).
Result<Wrapper> EncryptionWrapper(const packet::Key& key);

}  // namespace kitbag::pgpx::legacy
