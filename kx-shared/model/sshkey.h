// SSH public keys as accounts supply them: authorized_keys lines (with
// options), RFC 4716 blocks ("---- BEGIN SSH2 PUBLIC KEY ----") and the
// public part of PuTTY private-key files (.ppk versions 2 and 3, encrypted or
// not: the public lines are always in clear).
//
// Key types: ssh-rsa, ssh-dss, ecdsa-sha2-nistp256/384/521, ssh-ed25519,
// sk-ecdsa-sha2-nistp256@openssh.com and sk-ssh-ed25519@openssh.com. Keys are
// checked (sizes, RSA exponent, EC points on their curve) and kept in their
// canonical wire form, so that the fingerprint is the one `ssh-keygen -lf`
// prints ("SHA256:" and the unpadded base64 of the SHA-256 digest).
// Certificates are not accepted.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kxshared::model {

struct SSHPublicKey {
  std::string type;  // the algorithm name inside the key
  std::string wire;  // canonical wire form

  // "SHA256:" + unpadded standard base64 of SHA-256(wire).
  std::string FingerprintSHA256() const;
  // "<type> <base64 of wire>\n", no comment.
  std::string AuthorizedKeyLine() const;
  bool IsRSA() const { return type == "ssh-rsa"; }
  bool IsECDSA() const { return type.rfind("ecdsa-sha2-", 0) == 0; }
  bool IsEd25519() const { return type == "ssh-ed25519"; }
};

// Reads a key from its wire form; fails on unknown types, malformed or
// invalid key material and trailing bytes.
platform::Result<SSHPublicKey> ParseSSHPublicKey(std::string_view wire);

struct AuthorizedKey {
  SSHPublicKey key;
  std::string comment;
  std::vector<std::string> options;
  std::string rest;  // the text after the line that held the key
};

// The first key of an authorized_keys text: blank lines and "#" comments are
// skipped, an options field before the key type is read ("," separated,
// double quotes protect blanks and commas). Fails with "ssh: no key found".
platform::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text);

// The neutral comment given to keys read from the RFC 4716 form.
inline constexpr std::string_view kSSH2ImportComment = "ssh2-public-key";

// One authorized-keys line, or a multi-line RFC 4716 block (the block's own
// headers are ignored; the key gets kSSH2ImportComment as its comment).
platform::Result<AuthorizedKey> ParseSSH2OrAuthorizedKey(std::string_view text);

// The public part of a PuTTY private-key file.
struct PuttyKeyFile {
  int version = 0;         // 2 or 3
  std::string algorithm;   // from the first line
  std::string encryption;  // "none" or "aes256-cbc"
  std::string comment;
  std::string publicBlob;  // wire form of the public key
};

platform::Result<PuttyKeyFile> ReadPuttyKeyFile(std::string_view text);

}  // namespace kxshared::model
