// The keys the package's tests share, each made on first use by GnuPG in
// one home folder per test process, or shaped by hand from such keys.
#pragma once

#include <string>

#include "kitbag/pgpx/testing/fixtures.h"

namespace kitbag::pgpx::testing {

inline Gpg& G() {
  static Gpg g;
  return g;
}

// A user id's key: Ed25519 primary (certify, sign) and a Curve25519
// encryption subkey, unprotected unless a passphrase is given.
inline std::string EdKey(const std::string& uid, const std::string& passphrase = "") {
  std::string fpr = G().GenKey(uid, "ed25519", "sign", "never", passphrase);
  G().AddKey(fpr, "cv25519", "encr", "never", passphrase);
  return fpr;
}

inline const std::string& AliceFpr() {
  static std::string f = EdKey("Alice <alice@example.org>");
  return f;
}
inline const std::string& BobFpr() {
  static std::string f = EdKey("Bob <bob@example.org>");
  return f;
}
inline const std::string& LockedFpr() {
  static std::string f = EdKey("Locked <locked@example.org>", "locked-pass");
  return f;
}
// RSA primary key (certify, sign) with an RSA encryption subkey.
inline const std::string& CarolFpr() {
  static std::string f = [] {
    std::string fpr = G().GenKey("Carol <carol@example.org>", "rsa2048", "sign", "never");
    G().AddKey(fpr, "rsa2048", "encr", "never");
    return fpr;
  }();
  return f;
}
// Made on 2020-01-01 to expire a day later.
inline const std::string& ExpiredFpr() {
  static std::string f = [] {
    std::string t = "20200101T000000!";
    std::string fpr = G().GenKey("Old <old@example.org>", "ed25519", "sign", "1d", "", t);
    G().AddKey(fpr, "cv25519", "encr", "1d", "", t);
    return fpr;
  }();
  return f;
}
// Made on 2020-01-01, never expiring.
inline const std::string& OldFpr() {
  static std::string f =
      G().GenKey("Older <older@example.org>", "ed25519", "sign", "never", "", "20200101T000000!");
  return f;
}
inline const std::string& RevokedFpr() {
  static std::string f = [] {
    std::string fpr = EdKey("Revoked <revoked@example.org>");
    std::string rev = ReadWhole(G().Home() + "/openpgp-revocs.d/" + fpr + ".rev");
    size_t at = rev.find(":-----BEGIN");
    if (at != std::string::npos) rev.erase(at, 1);
    G().Import(rev);
    return fpr;
  }();
  return f;
}
// A signing-only key: an Ed25519 primary and nothing else.
inline const std::string& SignOnlyFpr() {
  static std::string f = G().GenKey("Signer <signer@example.org>", "ed25519", "sign", "never");
  return f;
}

inline Key PublicKeyOf(const std::string& fpr) { return MustRead(G().Export(fpr)); }
inline Key SecretKeyOf(const std::string& fpr) { return MustRead(G().ExportSecret(fpr)); }

// Carol's primary key as lone key packets: public and secret.
inline std::string LegacyPublic() { return FirstPacket(G().Export(CarolFpr())); }
inline std::string LegacySecret() { return FirstPacket(G().ExportSecret(CarolFpr())); }

// A DSA key whose only self-signature carries no key flags, and no subkey
// (binary, with its secret key packet).
inline const std::string& FlaglessDSA() {
  static std::string data = [] {
    std::string fpr = G().GenKey("Dsa <dsa@example.org>", "dsa2048", "sign", "never");
    SecretKey k = SecretKeys(G().ExportSecret(fpr)).at(0);
    std::string uid = "Flagless DSA <fdsa@example.org>";
    return PublicPacket(k, packet::kPublicKey) + packet::EncodePacket(packet::kUserID, uid) +
           UserIDCert(k, uid, -1);
  }();
  return data;
}

// An RSA primary key that only certifies, with an RSA subkey whose binding
// carries no key flags.
inline const std::string& FlaglessSubkey() {
  static std::string data = [] {
    std::string fpr = G().GenKey("Sub <sub@example.org>", "rsa2048", "cert", "never");
    G().AddKey(fpr, "rsa2048", "encr", "never");
    auto keys = SecretKeys(G().ExportSecret(fpr));
    std::string uid = "Flagless Sub <fsub@example.org>";
    return PublicPacket(keys[0], packet::kPublicKey) + packet::EncodePacket(packet::kUserID, uid) +
           UserIDCert(keys[0], uid, packet::kFlagCertify) +
           PublicPacket(keys[1], packet::kPublicSubkey) + SubkeyBinding(keys[0], keys[1], -1);
  }();
  return data;
}

// A secret key with one subkey turned into a smartcard stub: Ed25519
// primary (certify only), Ed25519 signing subkey (which = 1), Curve25519
// encryption subkey (which = 2).
inline std::string StubbedKey(int which) {
  static std::string fpr = [] {
    std::string f = G().GenKey("Card <card@example.org>", "ed25519", "cert", "never");
    G().AddKey(f, "ed25519", "sign", "never");
    G().AddKey(f, "cv25519", "encr", "never");
    return f;
  }();
  auto ps = Packets(G().ExportSecret(fpr));
  int subkeys = 0;
  for (auto& p : ps) {
    if (p.tag != packet::kSecretSubkey || ++subkeys != which) continue;
    auto k = packet::ParseKey(p.tag, p.body);
    // Protection 255 with string-to-key 101 ("GNU", divert to card) and a card serial.
    p.body =
        k->publicBody + std::string("\xFF\x00\x65\x00GNU\x02\x10", 9) + std::string(16, '\x01');
  }
  return Join(ps);
}

// A key (Ed25519 primary that certifies, Ed25519 signing subkey) whose
// subkey binding is broken, and a detached signature over "signed data"
// made by that subkey before the binding was broken.
struct BrokenBinding {
  std::string key;
  std::string signature;
  std::string subkeyID;
};
inline const BrokenBinding& BrokenBindingKey() {
  static BrokenBinding b = [] {
    BrokenBinding out;
    std::string fpr = G().GenKey("Broken <broken@example.org>", "ed25519", "cert", "never");
    G().AddKey(fpr, "ed25519", "sign", "never");
    out.signature = G().Cmd({"--local-user", fpr, "--detach-sign"}, "signed data").out;
    auto ps = Packets(G().Export(fpr));
    for (auto& p : ps) {
      if (p.tag == packet::kPublicSubkey) {
        out.subkeyID = packet::KeyIDText(packet::ParseKey(p.tag, p.body)->keyID);
      }
    }
    // The binding is the last packet; its signature value is the last bytes.
    ps.back().body.back() ^= 0x01;
    out.key = Join(ps);
    return out;
  }();
  return b;
}

}  // namespace kitbag::pgpx::testing
