#include "kitbag/pgpx/message.h"

#include <gtest/gtest.h>

#include <regex>

#include "kitbag/pgpx/sign.h"
#include "kitbag/pgpx/testing/keyset.h"

namespace kitbag::pgpx {
namespace {

using namespace testing;

std::string EncryptText(const EncryptOptions& o, std::string_view text) {
  std::string out;
  StringWriter w(&out);
  StringReader r(text);
  auto st = Encrypt(w, r, o);
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

MessageResult DecryptText(std::string_view msg, std::string* out, const std::vector<const Key*>& dk,
                          std::string_view pass = {}, const std::vector<const Key*>& vk = {}) {
  StringWriter w(out);
  StringReader r(msg);
  return Decrypt(w, r, dk, pass, vk);
}

// A payload larger than the library's and our buffers, so data streams
// through several rounds.
std::string Payload() {
  std::string s;
  for (int i = 0; s.size() < 300 * 1024; ++i)
    s += "line " + std::to_string(i) + " of the payload\n";
  return s;
}

TEST(Encrypt, ArmorTypeFollowsTheRecipients) {
  Key alice = PublicKeyOf(AliceFpr());
  Key legacy = MustRead(LegacyPublic());
  struct Case {
    std::vector<const Key*> to;
    std::string pass;
    ArmorHeaderStyle style;
    std::string begin;
  } cases[] = {
      {{&alice}, "", ArmorAuto, "-----BEGIN PGP MESSAGE-----\n\n"},
      {{&legacy}, "", ArmorAuto, "-----BEGIN Message-----\n\n"},
      {{&legacy, &alice}, "", ArmorAuto, "-----BEGIN PGP MESSAGE-----\n\n"},
      {{}, "pw", ArmorAuto, "-----BEGIN PGP MESSAGE-----\n\n"},
      {{&alice}, "", ArmorLegacy, "-----BEGIN Message-----\n\n"},
      {{&legacy}, "", ArmorStandard, "-----BEGIN PGP MESSAGE-----\n\n"},
  };
  for (const auto& c : cases) {
    EncryptOptions o;
    o.Recipients = c.to;
    o.Passphrase = c.pass;
    o.Armor = true;
    o.ArmorStyle = c.style;
    std::string msg = EncryptText(o, "hello");
    EXPECT_TRUE(msg.starts_with(c.begin)) << msg.substr(0, 40);
    EXPECT_TRUE(msg.ends_with("-----\n"));
  }
}

TEST(Decrypt, OurMessagesOpenWithTheirKeys) {
  Key alicePub = PublicKeyOf(AliceFpr()), aliceSec = SecretKeyOf(AliceFpr());
  Key bobSec = SecretKeyOf(BobFpr()), bobPub = PublicKeyOf(BobFpr());
  std::string text = Payload();

  EncryptOptions o;
  o.Recipients = {&alicePub};
  o.Signer = &bobSec;
  o.Armor = true;
  o.Compress = true;
  o.FileName = "report.txt";
  o.ModTime = Time::FromUnix(1700000000);
  std::string msg = EncryptText(o, text);

  std::string out;
  auto res = DecryptText(msg, &out, {&aliceSec}, "", {&bobPub});
  ASSERT_TRUE(res) << res.Err.Message();
  EXPECT_EQ(out, text);
  const MessageInfo& info = *res.Info;
  EXPECT_TRUE(info.Encrypted);
  EXPECT_EQ(info.DecryptedWith, aliceSec.keyIDs()[1]);
  EXPECT_EQ(info.FileName, "report.txt");
  EXPECT_EQ(info.ModTime.Unix(), 1700000000);
  EXPECT_TRUE(info.Signed);
  EXPECT_EQ(info.SignerKeyID, bobSec.keyIDs()[0]);
  EXPECT_TRUE(info.SignatureValid);
  EXPECT_EQ(info.SignerFingerprint, BobFpr());
  EXPECT_GT(info.SignedAt.Unix(), 0);

  EncryptOptions p;
  p.Passphrase = "correct horse";
  std::string sym = EncryptText(p, text);
  out.clear();
  res = DecryptText(sym, &out, {}, "correct horse");
  ASSERT_TRUE(res) << res.Err.Message();
  EXPECT_EQ(out, text);
  EXPECT_TRUE(res.Info->Encrypted);
  EXPECT_EQ(res.Info->DecryptedWith, "");
  EXPECT_FALSE(res.Info->Signed);
}

TEST(Decrypt, LegacyKeysEncryptDecryptSignAndVerify) {
  Key pub = MustRead(LegacyPublic());
  Key sec = MustRead(LegacySecret());
  EncryptOptions o;
  o.Recipients = {&pub};
  o.Signer = &sec;
  std::string msg = EncryptText(o, "to the old key");
  std::string out;
  auto res = DecryptText(msg, &out, {&sec}, "", {&pub});
  ASSERT_TRUE(res) << res.Err.Message();
  EXPECT_EQ(out, "to the old key");
  EXPECT_EQ(res.Info->DecryptedWith, CarolFpr().substr(24));
  EXPECT_TRUE(res.Info->SignatureValid);
  EXPECT_EQ(res.Info->SignerFingerprint, CarolFpr());

  // GnuPG, holding the whole key, opens what was encrypted to its lone packet.
  auto gpg = G().Cmd({"--decrypt"}, msg);
  EXPECT_EQ(gpg.exit, 0) << gpg.err;
  EXPECT_EQ(gpg.out, "to the old key");
}

TEST(Interop, OurEncryptionOpensInGnuPG) {
  Key alice = PublicKeyOf(AliceFpr());
  Key bob = SecretKeyOf(BobFpr());
  std::string text = Payload();
  for (bool armor : {false, true}) {
    EncryptOptions o;
    o.Recipients = {&alice};
    o.Signer = &bob;
    o.Armor = armor;
    o.Compress = armor;
    auto r = G().Cmd({"--status-fd", "2", "--decrypt"}, EncryptText(o, text));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, text);
    EXPECT_NE(r.err.find("[GNUPG:] GOODSIG " + BobFpr().substr(24)), std::string::npos) << r.err;
  }
  EncryptOptions p;
  p.Passphrase = "sesame";
  auto r = G().Cmd({"--decrypt"}, EncryptText(p, "by passphrase"), "sesame");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "by passphrase");
}

TEST(Interop, GnuPGEncryptionOpensHere) {
  Key alice = SecretKeyOf(AliceFpr());
  Key bob = PublicKeyOf(BobFpr());
  std::string text = Payload();
  std::string file = G().Write("data.txt", text);
  auto enc = G().Cmd({"--encrypt", "--sign", "--local-user", BobFpr(), "--recipient", AliceFpr(),
                      "--output", "-", file});
  ASSERT_EQ(enc.exit, 0) << enc.err;
  std::string out;
  auto res = DecryptText(enc.out, &out, {&alice}, "", {&bob});
  ASSERT_TRUE(res) << res.Err.Message();
  EXPECT_EQ(out, text);
  EXPECT_EQ(res.Info->FileName, "data.txt");
  EXPECT_EQ(res.Info->DecryptedWith, alice.keyIDs()[1]);
  EXPECT_TRUE(res.Info->SignatureValid);
  EXPECT_EQ(res.Info->SignerFingerprint, BobFpr());

  auto sym = G().Cmd({"--symmetric", "--armor", "--output", "-"}, text, "open sesame");
  ASSERT_EQ(sym.exit, 0) << sym.err;
  out.clear();
  res = DecryptText(sym.out, &out, {}, "open sesame");
  ASSERT_TRUE(res) << res.Err.Message();
  EXPECT_EQ(out, text);
}

// The packets GnuPG lists for data (with a home folder that holds no key, so
// nothing is opened): each packet's kind and the key id it names.
std::vector<std::pair<std::string, std::string>> ListPackets(const std::string& data) {
  static Gpg empty;
  auto r = empty.Cmd({"--list-packets"}, data);
  std::vector<std::pair<std::string, std::string>> out;
  std::regex packetLine(R"(^:([a-z_ ]+) packet:(.*)$)");
  std::regex keyid(R"(keyid ([0-9A-F]{16}))");
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m, k;
    if (!std::regex_match(line, m, packetLine)) continue;
    std::string rest = m[2];
    std::string id = std::regex_search(rest, k, keyid) ? std::string(k[1]) : "";
    out.emplace_back(m[1], id);
  }
  return out;
}

TEST(Interop, InspectionAgreesWithGnuPGListPackets) {
  std::string file = G().Write("inspect.txt", "inspect me\n");
  auto gpg = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--output", "-", file});
    auto r = G().Cmd(args);
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.out;
  };
  struct Case {
    std::string name, data, kind;
  } cases[] = {
      {"to two keys", gpg({"--encrypt", "-r", AliceFpr(), "-r", BobFpr()}), "message"},
      {"signed", gpg({"--sign", "--local-user", AliceFpr()}), "message"},
      {"signed, uncompressed", gpg({"--sign", "-z", "0", "--local-user", BobFpr()}), "message"},
      {"detached", gpg({"--detach-sign", "--local-user", AliceFpr()}), "signature"},
      {"armored detached", gpg({"--detach-sign", "--armor", "--local-user", BobFpr()}),
       "signature"},
      {"symmetric", G().Cmd({"--symmetric", "--output", "-", file}, {}, "pw").out, "message"},
      {"public key", G().Export(AliceFpr(), true), "publickey"},
      {"private key", G().ExportSecret(BobFpr()), "privatekey"},
      {"clear-signed", gpg({"--clearsign", "--local-user", AliceFpr()}), "cleartext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader r(c.data);
    auto info = Inspect(r);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->Kind, c.kind);
    // What GnuPG lists up to where inspection stops: recipients and signers.
    std::vector<std::string> recipients, signers;
    bool symmetric = false;
    // GnuPG lists a clear-signed text's signatures from its signature block.
    std::string listed = c.data;
    if (c.kind == "cleartext") listed = c.data.substr(c.data.find("-----BEGIN PGP SIGNATURE-----"));
    for (const auto& [kind, id] : ListPackets(listed)) {
      if (kind == "pubkey enc") recipients.push_back(id);
      if (kind == "onepass_sig" || kind == "signature") signers.push_back(id);
      if (kind == "symkey enc") symmetric = true;
      if (kind == "public key" || kind == "secret key" || kind == "encrypted data" ||
          kind == "aead encrypted data" || kind == "literal data") {
        break;
      }
    }
    EXPECT_EQ(info->RecipientKeyIDs, recipients);
    EXPECT_EQ(info->SignerKeyIDs, signers);
    EXPECT_EQ(info->PassphraseEncrypted, symmetric);
    EXPECT_EQ(info->Encrypted, !recipients.empty() || symmetric);
    EXPECT_EQ(info->Signed, !signers.empty());
    EXPECT_EQ(info->Armored, c.data.starts_with("-----BEGIN"));
  }
}

TEST(Inspect, LegacyArmorAndNesting) {
  Key legacy = MustRead(LegacyPublic());
  EncryptOptions o;
  o.Recipients = {&legacy};
  o.Armor = true;
  StringReader r(EncryptText(o, "x"));
  auto info = Inspect(r);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->LegacyArmor);
  EXPECT_EQ(info->RecipientKeyIDs, std::vector<std::string>{legacy.KeyID()});

  // A compressed packet inside a compressed packet: the one-pass signature
  // within is still found.
  Key bob = SecretKeyOf(BobFpr());
  std::string signedMsg;
  StringWriter w(&signedMsg);
  StringReader in("nested");
  ASSERT_TRUE(Sign(w, in, &bob, SignInline, false, "f"));
  std::string nested = signedMsg;
  for (int i = 0; i < 2; ++i)
    nested = packet::EncodePacket(packet::kCompressedData, std::string(1, '\0') + nested);
  StringReader nr(nested);
  info = Inspect(nr);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Kind, "message");
  EXPECT_EQ(info->SignerKeyIDs, std::vector<std::string>{bob.KeyID()});
}

}  // namespace
}  // namespace kitbag::pgpx
