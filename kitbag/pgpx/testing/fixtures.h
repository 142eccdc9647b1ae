// Test fixtures of the OpenPGP package: GnuPG in a throwaway home folder as
// the peer, and keys and signatures shaped by hand where no tool makes them
// (no key flags, a lone key packet, a signature without issuer, a smartcard
// stub, a broken subkey binding). Header-only; used by the package's tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kitbag/pgpx/armor.h"
#include "kitbag/pgpx/key.h"
#include "kitbag/pgpx/packet.h"
#include "platform/testing/temp_dir.h"

extern char** environ;

namespace kitbag::pgpx::testing {

struct CmdResult {
  int exit = -1;
  std::string out;
  std::string err;
};

inline std::string ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs argv with input on standard input; output and errors captured
// through files in dir.
inline CmdResult Run(const std::string& dir, const std::vector<std::string>& argv,
                     std::string_view input = {}) {
  static int seq = 0;
  std::string base = dir + "/cmd" + std::to_string(++seq);
  { std::ofstream(base + ".in", std::ios::binary) << input; }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (base + ".in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, 2, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  CmdResult r;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = ReadWhole(base + ".out");
  r.err = ReadWhole(base + ".err");
  return r;
}

// GnuPG with a home folder of its own, removed (and its agent stopped) at
// the end.
class Gpg {
 public:
  Gpg() : dir_("gpg") {
    home_ = dir_.Path("home");
    std::filesystem::create_directory(home_);
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
    // Protected keys use a short key derivation, to keep tests quick.
    std::ofstream(home_ + "/gpg-agent.conf") << "s2k-count 65536\n";
  }
  ~Gpg() { Run(dir_.path(), {"gpgconf", "--homedir", home_, "--kill", "all"}); }
  Gpg(const Gpg&) = delete;
  Gpg& operator=(const Gpg&) = delete;

  const std::string& Home() const { return home_; }
  std::string Path(const std::string& rel) const { return dir_.Path(rel); }
  std::string Write(const std::string& rel, const std::string& data) const {
    return dir_.Write(rel, data);
  }

  // gpg --batch --homedir <home> with a fixed passphrase entry mode.
  CmdResult Cmd(std::vector<std::string> args, std::string_view input = {},
                const std::string& passphrase = "") const {
    std::vector<std::string> argv{"gpg",      "--batch",         "--homedir", home_,
                                  "--no-tty", "--pinentry-mode", "loopback",  "--trust-model",
                                  "always",   "--passphrase",    passphrase};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(dir_.path(), argv, input);
  }

  // A new key; its fingerprint.
  std::string GenKey(const std::string& uid, const std::string& algo, const std::string& usage,
                     const std::string& expire = "never", const std::string& passphrase = "",
                     const std::string& fakedTime = "") {
    std::vector<std::string> args;
    if (!fakedTime.empty()) args = {"--faked-system-time", fakedTime};
    args.insert(args.end(), {"--quick-gen-key", uid, algo, usage, expire});
    auto r = Cmd(args, {}, passphrase);
    EXPECT_EQ(r.exit, 0) << r.err;
    auto list = Cmd({"--with-colons", "--list-keys", uid});
    std::istringstream lines(list.out);
    std::string line, fpr;
    while (std::getline(lines, line)) {
      if (line.starts_with("fpr:")) {
        fpr = line.substr(0, line.rfind(':'));
        fpr = fpr.substr(fpr.rfind(':') + 1);
        break;
      }
    }
    return fpr;
  }
  void AddKey(const std::string& fpr, const std::string& algo, const std::string& usage,
              const std::string& expire = "never", const std::string& passphrase = "",
              const std::string& fakedTime = "") {
    std::vector<std::string> args;
    if (!fakedTime.empty()) args = {"--faked-system-time", fakedTime};
    args.insert(args.end(), {"--quick-add-key", fpr, algo, usage, expire});
    auto r = Cmd(args, {}, passphrase);
    EXPECT_EQ(r.exit, 0) << r.err;
  }
  std::string Export(const std::string& id, bool armor = false) const {
    std::vector<std::string> args;
    if (armor) args.push_back("--armor");
    args.insert(args.end(), {"--export", id});
    return Cmd(args).out;
  }
  std::string ExportSecret(const std::string& id, const std::string& passphrase = "",
                           bool armor = false) const {
    std::vector<std::string> args;
    if (armor) args.push_back("--armor");
    args.insert(args.end(), {"--export-secret-keys", id});
    return Cmd(args, {}, passphrase).out;
  }
  void Import(const std::string& data) const {
    auto r = Cmd({"--import"}, data);
    EXPECT_EQ(r.exit, 0) << r.err;
  }

 private:
  platform::testing::TempDir dir_;
  std::string home_;
};

// ------------------------------------------------------------ hand-made

// An unprotected secret key packet: the key and its secret values.
struct SecretKey {
  packet::Key key;
  std::vector<std::string> secret;
};

inline SecretKey ParseSecret(int tag, std::string_view body) {
  SecretKey s;
  auto k = packet::ParseKey(tag, body);
  EXPECT_TRUE(k) << (k ? "" : k.error().Message());
  if (!k) return s;
  s.key = *k;
  std::string_view rest = std::string_view(k->secretPart).substr(1);  // usage byte 0
  while (rest.size() > 2) {
    size_t bits = (size_t(uint8_t(rest[0])) << 8) | uint8_t(rest[1]);
    size_t n = (bits + 7) / 8;
    if (rest.size() < 2 + n) break;
    s.secret.emplace_back(rest.substr(2, n));
    rest.remove_prefix(2 + n);
  }
  return s;
}

// The packets of binary data.
inline std::vector<packet::RawPacket> Packets(std::string_view data) {
  auto p = packet::SplitPackets(data);
  EXPECT_TRUE(p);
  return p ? *p : std::vector<packet::RawPacket>{};
}

inline std::string Join(const std::vector<packet::RawPacket>& ps) {
  std::string out;
  for (const auto& p : ps) out += packet::EncodePacket(p.tag, p.body);
  return out;
}

// Signature values of signer over digest (RSA, DSA, EdDSA).
inline std::vector<std::string> SignDigest(const SecretKey& signer, int hashAlg,
                                           std::string_view digest) {
  const auto& m = signer.key.mpis;
  const auto& x = signer.secret;
  auto bn = [](std::string_view v) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(v.data()), int(v.size()), nullptr);
  };
  std::vector<std::string> out;
  if (signer.key.alg == packet::kEdDSA) {
    std::string seed = x[0];
    while (seed.size() < 32) seed.insert(seed.begin(), '\0');
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = 64;
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k);
    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(digest.data()),
                   digest.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    out.emplace_back(reinterpret_cast<char*>(sig), 32);
    out.emplace_back(reinterpret_cast<char*>(sig) + 32, 32);
    return out;
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> keep;
  auto push = [&](const char* name, std::string_view v) {
    keep.push_back(bn(v));
    OSSL_PARAM_BLD_push_BN(bld, name, keep.back());
  };
  const char* type = nullptr;
  if (signer.key.alg == packet::kRSA) {
    type = "RSA";
    push(OSSL_PKEY_PARAM_RSA_N, m[0]);
    push(OSSL_PKEY_PARAM_RSA_E, m[1]);
    push(OSSL_PKEY_PARAM_RSA_D, x[0]);
  } else {
    type = "DSA";
    push(OSSL_PKEY_PARAM_FFC_P, m[0]);
    push(OSSL_PKEY_PARAM_FFC_Q, m[1]);
    push(OSSL_PKEY_PARAM_FFC_G, m[2]);
    push(OSSL_PKEY_PARAM_PUB_KEY, m[3]);
    push(OSSL_PKEY_PARAM_PRIV_KEY, x[0]);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* k = nullptr;
  EVP_PKEY_fromdata_init(fctx);
  EVP_PKEY_fromdata(fctx, &k, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  EVP_PKEY_sign_init(ctx);
  if (signer.key.alg == packet::kRSA) {
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, hashAlg == packet::kSHA512 ? EVP_sha512() : EVP_sha256());
  }
  size_t len = 0;
  EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()),
                digest.size());
  std::string sig(len, '\0');
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  sig.resize(len);
  if (signer.key.alg == packet::kRSA) {
    out.push_back(sig);
  } else {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    DSA_SIG* ds = d2i_DSA_SIG(nullptr, &p, long(sig.size()));
    const BIGNUM *r = nullptr, *s = nullptr;
    DSA_SIG_get0(ds, &r, &s);
    for (const BIGNUM* v : {r, s}) {
      std::string b(size_t(BN_num_bytes(v)), '\0');
      BN_bn2bin(v, reinterpret_cast<unsigned char*>(b.data()));
      out.push_back(b);
    }
    DSA_SIG_free(ds);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_CTX_free(fctx);
  EVP_PKEY_free(k);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* b : keep) BN_free(b);
  return out;
}

inline uint32_t NowSeconds() {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// A version 4 signature packet by signer over covered, with the given
// subpackets (already encoded).
inline std::string MakeSignature(const SecretKey& signer, int type, std::string_view covered,
                                 const std::string& hashedSubs, const std::string& unhashedSubs,
                                 int hashAlg = packet::kSHA256) {
  packet::Signature sig;
  sig.version = 4;
  sig.hashedPart = std::string{'\x04', char(type), char(signer.key.alg), char(hashAlg)};
  sig.hashedPart += packet::BE16(uint16_t(hashedSubs.size()));
  sig.hashedPart += hashedSubs;
  std::string digest = packet::Digest(hashAlg, std::string(covered) + packet::Trailer(sig));
  std::string body = sig.hashedPart + packet::BE16(uint16_t(unhashedSubs.size())) + unhashedSubs;
  body += digest.substr(0, 2);
  for (const auto& v : SignDigest(signer, hashAlg, digest)) body += packet::EncodeMPI(v);
  return packet::EncodePacket(packet::kSignature, body);
}

// The usual subpackets of a self-signature: creation time, issuer
// fingerprint, and key flags unless flags is negative.
inline std::string SelfSubpackets(const SecretKey& signer, int flags) {
  std::string s = packet::EncodeSubpacket(packet::kSubCreationTime, packet::BE32(NowSeconds()));
  if (flags >= 0) s += packet::EncodeSubpacket(packet::kSubKeyFlags, std::string(1, char(flags)));
  s += packet::EncodeSubpacket(packet::kSubIssuerFingerprint,
                               std::string(1, '\x04') + signer.key.fingerprint);
  return s;
}
inline std::string IssuerSubpacket(const SecretKey& signer) {
  return packet::EncodeSubpacket(packet::kSubIssuer,
                                 std::string_view(signer.key.fingerprint).substr(12));
}

inline std::string PublicPacket(const SecretKey& k, int tag) {
  return packet::EncodePacket(tag, k.key.publicBody);
}

// A certification of uid by primary with the given key flags (-1: none).
inline std::string UserIDCert(const SecretKey& primary, const std::string& uid, int flags) {
  return MakeSignature(primary, 0x13,
                       packet::KeyHashPrefix(primary.key) + packet::UserIDHashPrefix(uid),
                       SelfSubpackets(primary, flags), IssuerSubpacket(primary));
}

// A subkey binding by primary with the given key flags (-1: none).
inline std::string SubkeyBinding(const SecretKey& primary, const SecretKey& sub, int flags) {
  packet::Key asSub = sub.key;
  return MakeSignature(primary, 0x18,
                       packet::KeyHashPrefix(primary.key) + packet::KeyHashPrefix(asSub),
                       SelfSubpackets(primary, flags), IssuerSubpacket(primary));
}

// The secret key packets of an unprotected secret key export, in order.
inline std::vector<SecretKey> SecretKeys(std::string_view exported) {
  std::vector<SecretKey> out;
  for (const auto& p : Packets(exported)) {
    if (p.tag == packet::kSecretKey || p.tag == packet::kSecretSubkey) {
      out.push_back(ParseSecret(p.tag, p.body));
    }
  }
  return out;
}

// The first packet of binary data, encoded.
inline std::string FirstPacket(std::string_view data) {
  auto ps = Packets(data);
  return ps.empty() ? std::string() : packet::EncodePacket(ps[0].tag, ps[0].body);
}

inline Key MustRead(std::string_view data, std::string_view passphrase = {}) {
  auto k = ReadKey(data, passphrase);
  EXPECT_TRUE(k) << (k ? "" : k.error().Message());
  if (!k) std::abort();
  return std::move(*k);
}

}  // namespace kitbag::pgpx::testing
