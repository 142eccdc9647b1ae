// Every refusal and failure text of the package, each produced by its case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "kitbag/pgpx/files.h"
#include "kitbag/pgpx/testing/keyset.h"

namespace kitbag::pgpx {
namespace {

using namespace testing;
using platform::Fail;

// Fails with "reader broke" after handing out n bytes of data.
class BrokenReader : public Reader {
 public:
  BrokenReader(std::string data, size_t n) : data_(std::move(data)), n_(n) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (pos_ >= n_) return Fail(platform::errors::New("reader broke"));
    size_t k = std::min({buf.size(), n_ - pos_, data_.size() - pos_});
    if (k == 0) return Fail(platform::ErrEOF);
    std::memcpy(buf.data(), data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t n_, pos_ = 0;
};

// Takes `calls` writes, then fails with "writer broke".
class BrokenWriter : public Writer {
 public:
  explicit BrokenWriter(int calls) : left_(calls) {}
  Result<size_t> Write(std::span<const std::byte> buf) override {
    if (left_-- <= 0) return Fail(platform::errors::New("writer broke"));
    return buf.size();
  }

 private:
  int left_;
};

std::string Err(const Status& st) { return st ? "(no error)" : st.error().Message(); }
template <class T>
std::string Err(const Result<T>& r) {
  return r ? "(no error)" : r.error().Message();
}
std::string Err(const MessageResult& r) { return r.Err ? r.Err.Message() : "(no error)"; }

std::string Encrypted(const EncryptOptions& o, std::string_view text) {
  std::string out;
  StringWriter w(&out);
  StringReader r(text);
  EXPECT_TRUE(Encrypt(w, r, o));
  return out;
}

std::string Signed(const Key& k, SignMode mode, bool armor, std::string_view text) {
  std::string out;
  StringWriter w(&out);
  StringReader r(text);
  EXPECT_TRUE(Sign(w, r, &k, mode, armor, ""));
  return out;
}

MessageResult Dec(std::string_view msg, const std::vector<const Key*>& dk, std::string_view pass,
                  const std::vector<const Key*>& vk) {
  std::string out;
  StringWriter w(&out);
  StringReader r(msg);
  return Decrypt(w, r, dk, pass, vk);
}

Result<SignatureInfo> Verify(std::string_view data, std::string_view sig,
                             const std::vector<const Key*>& keys) {
  StringReader r(data);
  return VerifyDetached(r, sig, keys);
}

std::string InspectErr(std::string_view data) {
  StringReader r(data);
  return Err(Inspect(r));
}

TEST(Explanations, EveryMessageTextIsProducedForItsCase) {
  platform::testing::TempDir dir("explain");
  Key alice = PublicKeyOf(AliceFpr()), aliceSec = SecretKeyOf(AliceFpr());
  Key bob = PublicKeyOf(BobFpr()), bobSec = SecretKeyOf(BobFpr());
  Key locked = MustRead(G().ExportSecret(LockedFpr(), "locked-pass"));
  Key expired = SecretKeyOf(ExpiredFpr()), revoked = SecretKeyOf(RevokedFpr());
  Key signOnly = PublicKeyOf(SignOnlyFpr());
  Key flagless = MustRead(FlaglessSubkey());
  Key stubSign = MustRead(StubbedKey(1)), stubEncr = MustRead(StubbedKey(2));
  Key legacy = MustRead(LegacyPublic());
  const BrokenBinding& broken = BrokenBindingKey();
  Key brokenKey = MustRead(broken.key);
  auto now = std::chrono::system_clock::now();
  std::string aliceIDs = alice.keyIDs()[1];
  std::string bobDesc = bob.String() + " with subkey " + bob.keyIDs()[1];
  std::string aliceDesc = alice.String() + " with subkey " + aliceIDs;

  EncryptOptions toAlice;
  toAlice.Recipients = {&alice};
  std::string msgToAlice = Encrypted(toAlice, "for alice");
  EncryptOptions toStub;
  toStub.Recipients = {&stubEncr};
  EncryptOptions byPass;
  byPass.Passphrase = "right";
  std::string symMsg = Encrypted(byPass, "secret");
  EncryptOptions signedToAlice = toAlice;
  signedToAlice.Signer = &aliceSec;

  std::string longText(200 * 1024, 'q');
  std::string longMsg = Encrypted(toAlice, longText);
  std::string modified = longMsg;
  modified[modified.size() / 2] ^= 0x01;
  // A passphrase message whose session key packet names an unknown cipher.
  std::string oddCipher = symMsg;
  oddCipher[3] = char(99);
  // The encrypted data alone, without any session key packet.
  auto packets = Packets(longMsg);
  std::string noSessionKey = Join({packets.back()});

  SecretKey expiredKey = SecretKeys(G().ExportSecret(ExpiredFpr())).at(0);
  SecretKey revokedKey = SecretKeys(G().ExportSecret(RevokedFpr())).at(0);
  SecretKey aliceKey = SecretKeys(G().ExportSecret(AliceFpr())).at(0);
  auto sigAt = [](const SecretKey& k, std::string_view data, uint32_t at, std::string extra = "") {
    std::string hashed =
        packet::EncodeSubpacket(packet::kSubCreationTime, packet::BE32(at)) + extra;
    return MakeSignature(k, 0x00, data, hashed, IssuerSubpacket(k));
  };
  auto sigBy = [&](const SecretKey& k, std::string_view data) {
    return sigAt(k, data, NowSeconds());
  };
  // Made in 2021 by a key from 2020, valid for one second.
  Key older = PublicKeyOf(OldFpr());
  std::string sigExpiring = sigAt(SecretKeys(G().ExportSecret(OldFpr())).at(0), "d", 1622505600,
                                  packet::EncodeSubpacket(3, packet::BE32(1)));
  std::string issuerless = MakeSignature(
      aliceKey, 0x00, "d",
      packet::EncodeSubpacket(packet::kSubCreationTime, packet::BE32(NowSeconds())), "");

  std::string clear = Signed(aliceSec, SignClear, true, "text\n");
  std::string inlineMsg = Signed(aliceSec, SignInline, true, "text\n");
  std::string twoKeys = G().Export(AliceFpr(), true) + G().Export(BobFpr(), true);
  std::string big(16 * 1024 * 1024 + 1, ' ');
  std::string bigFile = dir.Write("big.key", big);
  std::string dataFile = dir.Write("data.txt", "data");
  std::string sigFile = dir.Write("data.sig", Signed(aliceSec, SignDetached, true, "data"));
  std::string aFile = dir.Write("plain-file", "x");
  std::filesystem::create_directory(dir.Path("adir"));
  std::filesystem::create_directory(dir.Path("pair.pubkey"));
  auto writeX = [](Writer& w) { return WriteString(w, "x"); };

  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
    bool prefix = false;
  };
  std::vector<Case> cases = {
      // ------------------------------------------------------------ keys
      {"two keys", [&] { return Err(ReadKey(twoKeys, "")); },
       "the input holds 2 keys; load each key from its own file or string"},
      {"too large", [&] { return Err(ReadKey(big, "")); }, "the input is too large to be a key"},
      {"empty key input", [&] { return Err(ReadKey("\xEF\xBB\xBF \n\r\n", "")); },
       "the input is empty"},
      {"armor without end",
       [&] { return Err(ReadKey("-----BEGIN PGP PUBLIC KEY BLOCK-----\n", "")); },
       "invalid ASCII armor: ", true},
      {"bad key body",
       [&] {
         return Err(ReadKey(
             "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!!\n-----END PGP PUBLIC KEY BLOCK-----\n",
             ""));
       },
       "cannot read the key data: ", true},
      {"message as key", [&] { return Err(ReadKey(Armor("PGP MESSAGE", "x"), "")); },
       "the input is a message, not a key"},
      {"legacy message as key", [&] { return Err(ReadKey(Armor("Message", "x"), "")); },
       "the input is a message, not a key"},
      {"signature as key", [&] { return Err(ReadKey(Armor("PGP SIGNATURE", "x"), "")); },
       "the input is a signature, not a key"},
      {"other block as key", [&] { return Err(ReadKey(Armor("FOO", "x"), "")); },
       "unexpected armor type \"FOO\", expected a PGP key block"},
      {"text as key", [&] { return Err(ReadKey("just some text", "")); },
       "the input is neither binary OpenPGP data nor an ASCII armored key"},
      {"lone subkey", [&] { return Err(ReadKey(Join({Packets(G().Export(AliceFpr()))[3]}), "")); },
       "cannot parse the OpenPGP key: ", true},
      {"wrong unlock", [&] { return Err(locked.Unlock("nope")); },
       "cannot unlock the private part of " + locked.String() +
           ": wrong passphrase or damaged key"},
      {"encrypt to revoked", [&] { return Err(revoked.encryptionProblem(now)); },
       "cannot encrypt to " + revoked.String() + ": the key is revoked"},
      {"encrypt to expired", [&] { return Err(expired.encryptionProblem(now)); },
       "cannot encrypt to " + expired.String() + ": the key expired on 2020-01-02"},
      {"encrypt to signing key", [&] { return Err(signOnly.encryptionProblem(now)); },
       "cannot encrypt to " + signOnly.String() +
           ": it has no valid encryption key (it may be a signing only key, or its encryption "
           "subkey may be expired or revoked)"},
      {"sign with revoked", [&] { return Err(revoked.signingProblem(now)); },
       "cannot sign with " + revoked.String() + ": the key is revoked"},
      {"sign with expired", [&] { return Err(expired.signingProblem(now)); },
       "cannot sign with " + expired.String() + ": the key expired on 2020-01-02"},
      {"sign with public", [&] { return Err(alice.signingProblem(now)); },
       "cannot sign with " + alice.String() +
           ": only its public part was loaded; signing needs the private key"},
      {"sign with stub",
       [&] { return Err(stubSign.signingProblem(now)) + (stubSign.CanSign() ? "" : "!"); },
       "cannot sign with " + stubSign.String() +
           ": the private signing key is not present in the file (it may live on a smartcard)"},
      {"sign with locked", [&] { return Err(locked.signingProblem(now)); },
       "cannot sign with " + locked.String() +
           ": the private key is protected by a passphrase; load it with its passphrase"},
      {"sign without signing key", [&] { return Err(flagless.signingProblem(now)); },
       "cannot sign with " + flagless.String() + ": it has no valid signing key"},
      {"export public as private", [&] { return Err(alice.ArmorPrivate("")); },
       alice.String() + " has no private part to export"},
      {"protect locked", [&] { return Err(locked.ArmorPrivate("new")); },
       locked.String() + " is locked; unlock it before protecting it with a new passphrase"},
      {"key without name", [&] { return Err(GenerateKey(" ", "c", " ", "dsa", 0, {})); },
       "a key needs a name, an email address, or both"},
      {"negative lifetime",
       [&] { return Err(GenerateKey("n", "", "", "", 0, -std::chrono::seconds(1))); },
       "the key lifetime cannot be negative"},
      {"small RSA", [&] { return Err(GenerateKey("n", "", "", "RSA", 1024, {})); },
       "RSA keys must be 2048 to 16384 bits, not 1024"},
      {"single curve key",
       [&] { return Err(internal::generateKey(true, "n", "", "", "ed25519", 0, {}, true)); },
       "a single key that both signs and encrypts must be RSA"},
      {"unknown algorithm", [&] { return Err(GenerateKey("n", "", "", " DSA ", 0, {})); },
       "unknown key algorithm \" DSA \"; use \"rsa\" or \"curve25519\""},
      {"lifetime below a second",
       [&] { return Err(GenerateKey("n", "", "", "x25519", 0, std::chrono::milliseconds(500))); },
       "the key lifetime is out of range"},
      {"lifetime too long",
       [&] {
         return Err(GenerateKey("n", "", "", "x25519", 0, std::chrono::seconds(4294967296LL)));
       },
       "the key lifetime is out of range"},
      {"angle bracket in name", [&] { return Err(GenerateKey("a<b", "", "", "x25519", 0, {})); },
       "the name, comment and email of a key cannot contain ( ) < > or NUL characters"},
      {"library refuses the size",
       [&] { return Err(internal::generateKey(true, "n", "", "", "rsa", 512, {}, true)); },
       "cannot generate the key: ", true},
      // -------------------------------------------------------- messages
      {"empty message", [&] { return Err(Dec("\xEF\xBB\xBF", {&aliceSec}, "", {})); },
       "the input is empty"},
      {"text message", [&] { return Err(Dec("hello there", {&aliceSec}, "", {})); },
       "the input is neither binary OpenPGP data nor ASCII armored"},
      {"broken armor message",
       [&] { return Err(Dec("-----BEGIN PGP MESSAGE-----\n", {&aliceSec}, "", {})); },
       "invalid ASCII armor: ", true},
      {"signature as message",
       [&] { return Err(Dec(Signed(aliceSec, SignDetached, true, "d"), {&aliceSec}, "", {})); },
       "the input is a detached signature, not a message; verify it against the signed data "
       "instead"},
      {"clear text as message", [&] { return Err(Dec(clear, {&aliceSec}, "", {})); },
       "the input is a cleartext signed message, not an encrypted one; verify it instead"},
      {"key as message",
       [&] { return Err(Dec(G().Export(AliceFpr(), true), {&aliceSec}, "", {})); },
       "the input is a key, not a message"},
      {"other block as message", [&] { return Err(Dec(Armor("FOO", "x"), {&aliceSec}, "", {})); },
       "unexpected armor type \"FOO\", expected \"PGP MESSAGE\""},
      {"nothing to encrypt to",
       [&] {
         StringReader r("x");
         BrokenWriter w(0);
         return Err(Encrypt(w, r, EncryptOptions{}));
       },
       "nothing to encrypt to: give at least one public key, or a passphrase"},
      {"keys and passphrase",
       [&] {
         EncryptOptions o = toAlice;
         o.Passphrase = "p";
         StringReader r("x");
         BrokenWriter w(0);
         return Err(Encrypt(w, r, o));
       },
       "a message is encrypted either to public keys or to a passphrase, not to both"},
      {"passphrase and signer",
       [&] {
         EncryptOptions o = byPass;
         o.Signer = &aliceSec;
         StringReader r("x");
         BrokenWriter w(0);
         return Err(Encrypt(w, r, o));
       },
       "signing is not supported together with passphrase encryption"},
      {"missing recipient",
       [&] {
         EncryptOptions o;
         o.Recipients = {&alice, nullptr};
         StringReader r("x");
         BrokenWriter w(0);  // nothing may be written
         return Err(Encrypt(w, r, o));
       },
       "recipient 2 is missing"},
      {"revoked recipient",
       [&] {
         EncryptOptions o;
         o.Recipients = {&revoked};
         StringReader r("x");
         BrokenWriter w(0);
         return Err(Encrypt(w, r, o));
       },
       "cannot encrypt to " + revoked.String() + ": the key is revoked"},
      {"public signer",
       [&] {
         EncryptOptions o = toAlice;
         o.Signer = &bob;
         StringReader r("x");
         BrokenWriter w(0);
         return Err(Encrypt(w, r, o));
       },
       "cannot sign with " + bob.String() +
           ": only its public part was loaded; signing needs the private key"},
      {"input breaks while encrypting",
       [&] {
         BrokenReader r(longText, 100000);
         std::string out;
         StringWriter w(&out);
         return Err(Encrypt(w, r, toAlice));
       },
       "encryption failed: reader broke"},
      {"output breaks at the armor's end",
       [&] {
         EncryptOptions o = toAlice;
         o.Armor = true;
         StringReader r("short");
         BrokenWriter w(1);  // the begin line only
         return Err(Encrypt(w, r, o));
       },
       "cannot finish the armor: writer broke"},
      {"missing decryption key",
       [&] {
         return Err(Dec(msgToAlice, {&aliceSec, nullptr}, "", {}));
       },
       "decryption key 2 is missing"},
      {"public decryption key", [&] { return Err(Dec(msgToAlice, {&alice}, "", {})); },
       alice.String() + " has only its public part loaded, so it cannot decrypt"},
      {"locked decryption key", [&] { return Err(Dec(msgToAlice, {&locked}, "", {})); },
       locked.String() + " is protected by a passphrase; load it with its passphrase"},
      {"missing verification key",
       [&] {
         return Err(Dec(msgToAlice, {&aliceSec}, "", {&bob, nullptr}));
       },
       "verification key 2 is missing"},
      {"no session key at all", [&] { return Err(Dec(noSessionKey, {&aliceSec}, "", {})); },
       "none of the keys given can open this message"},
      {"stub cannot open", [&] { return Err(Dec(Encrypted(toStub, "x"), {&stubEncr}, "", {})); },
       "the message is encrypted to key ID " + stubEncr.keyIDs()[2] + " of " + stubEncr.String() +
           ", but that key could not open it: its private part may not be in the file (a "
           "smartcard stub), or the message is damaged"},
      {"other key", [&] { return Err(Dec(msgToAlice, {&bobSec}, "", {})); },
       "the message is encrypted to key ID " + aliceIDs +
           ", and none of the keys given matches (keys given: " + bobDesc + ")"},
      {"no key", [&] { return Err(Dec(msgToAlice, {}, "", {})); },
       "the message is encrypted to key ID " + aliceIDs +
           ", and none of the keys given matches (keys given: none)"},
      {"passphrase required",
       [&] {
         auto r = Dec(symMsg, {}, "", {});
         return Err(r) + (r.Err == errPassphraseRequired ? "" : " (not the sentinel)");
       },
       "the message is protected by a passphrase; supply it to decrypt"},
      {"wrong passphrase", [&] { return Err(Dec(symMsg, {}, "wrong", {})); },
       "cannot open the message: wrong passphrase"},
      {"unknown cipher", [&] { return Err(Dec(oddCipher, {}, "right", {})); },
       "the message uses a feature this implementation does not support: ", true},
      {"garbage message", [&] { return Err(Dec("\xC1\x01\x09", {&aliceSec}, "", {})); },
       "cannot read the message: ", true},
      {"modified message", [&] { return Err(Dec(modified, {&aliceSec}, "", {})); },
       "integrity check failed: the message was modified or damaged (", true},
      {"output breaks while decrypting",
       [&] {
         StringReader r(longMsg);
         BrokenWriter w(1);
         auto res = Decrypt(w, r, {&aliceSec}, "", {});
         return Err(res) + (res.Info ? "" : " (no info)");
       },
       "cannot read the message content: writer broke"},
      {"signed by someone else",
       [&] {
         EncryptOptions o = toAlice;
         o.Signer = &bobSec;
         return Err(Dec(Encrypted(o, "x"), {&aliceSec}, "", {&alice}));
       },
       "the message is signed by key ID " + bob.KeyID() +
           ", which is not among the keys given to verify (" + aliceDesc + ")"},
      {"signed by the decryption key",
       [&] { return Err(Dec(Encrypted(signedToAlice, "x"), {&aliceSec}, "", {&bob})); },
       "the message is signed by " + aliceSec.String() +
           ", which is not among the keys given to verify (" + bobDesc + ")"},
      {"not signed",
       [&] {
         auto r = Dec(msgToAlice, {&aliceSec}, "", {&bob});
         return Err(r) + (r.Info ? "" : " (no info)");
       },
       "the message is not signed, but a signature by " + bobDesc + " is required"},
      {"inspect garbage", [&] { return InspectErr("\xC1"); }, "not OpenPGP data: ", true},
      {"inspect bad clear text",
       [&] { return InspectErr("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\ntext\n"); },
       "malformed cleartext signed message"},
      {"inspect nothing known",
       [&] { return InspectErr(packet::EncodePacket(packet::kUserID, "uid")); },
       "no OpenPGP message, signature or key found"},
      // ------------------------------------------------------ signatures
      {"no signing key",
       [&] {
         StringReader r("x");
         BrokenWriter w(0);
         return Err(Sign(w, r, nullptr, SignDetached, false, ""));
       },
       "no signing key given"},
      {"public signing key",
       [&] {
         StringReader r("x");
         BrokenWriter w(0);
         return Err(Sign(w, r, &alice, SignDetached, false, ""));
       },
       "cannot sign with " + alice.String() +
           ": only its public part was loaded; signing needs the private key"},
      {"unknown mode",
       [&] {
         StringReader r("x");
         BrokenWriter w(0);
         return Err(Sign(w, r, &aliceSec, SignMode(3), false, ""));
       },
       "unknown signature mode 3"},
      {"input breaks while signing",
       [&] {
         BrokenReader r(longText, 1000);
         std::string out;
         StringWriter w(&out);
         return Err(Sign(w, r, &aliceSec, SignDetached, false, ""));
       },
       "signing failed: reader broke"},
      {"no verification key", [&] { return Err(Verify("d", sigBy(aliceKey, "d"), {})); },
       "no key given to verify the signature with"},
      {"missing verification key (detached)",
       [&] {
         return Err(Verify("d", sigBy(aliceKey, "d"), {&alice, nullptr}));
       },
       "verification key 2 is missing"},
      {"empty signature", [&] { return Err(Verify("d", "", {&alice})); },
       "cannot read the signature: the input is empty"},
      {"message as signature", [&] { return Err(Verify("d", inlineMsg, {&alice})); },
       "the signature input is a signed or encrypted message, not a detached signature"},
      {"key as signature", [&] { return Err(Verify("d", G().Export(AliceFpr(), true), {&alice})); },
       "unexpected armor type \"PGP PUBLIC KEY BLOCK\", expected \"PGP SIGNATURE\""},
      {"subkey without valid binding",
       [&] { return Err(Verify("signed data", broken.signature, {&brokenKey})); },
       "the signature names key ID " + broken.subkeyID + ", which belongs to " +
           brokenKey.String() +
           ", but that key is not valid for signing (it lacks the signing capability, or the "
           "subkey lacks a valid binding)"},
      {"signer not given", [&] { return Err(Verify("d", sigBy(aliceKey, "d"), {&bob})); },
       "the signature was made by key ID " + alice.KeyID() +
           ", which is not among the keys given (" + bobDesc + ")"},
      {"no issuer",
       [&] {
         return Err(Verify("d", issuerless, {&bob, &legacy}));
       },
       "the signature was not made by any of the keys given (" + bobDesc + "; " + legacy.String() +
           ")"},
      {"signed after expiry", [&] { return Err(Verify("d", sigBy(expiredKey, "d"), {&expired})); },
       "the signature is by key 0x" + expired.KeyID() +
           " (Old <old@example.org>), which has expired"},
      {"signed by a revoked key",
       [&] { return Err(Verify("d", sigBy(revokedKey, "d"), {&revoked})); },
       "the signature is by key 0x" + revoked.KeyID() +
           " (Revoked <revoked@example.org>), which has been revoked"},
      {"expired signature", [&] { return Err(Verify("d", sigExpiring, {&older})); },
       "the signature by " + older.String() + " has expired"},
      {"changed data", [&] { return Err(Verify("e", sigBy(aliceKey, "d"), {&alice})); },
       "the signature is not valid: the data was changed after signing, or it was signed by "
       "another key (",
       true},
      {"text before clear text",
       [&] {
         std::string out;
         StringWriter w(&out);
         auto r = VerifySigned(w, "hello\n" + clear, {&alice});
         return Err(r) + (r.Err == errTextOutsideSignedBlock && out.empty() ? "" : " (wrong)");
       },
       errTextOutsideSignedBlock.Message()},
      {"text after clear text",
       [&] {
         std::string out;
         StringWriter w(&out);
         return Err(VerifySigned(w, clear + "more\n", {&alice}));
       },
       errTextOutsideSignedBlock.Message()},
      {"text after inline message",
       [&] {
         std::string out;
         StringWriter w(&out);
         return Err(VerifySigned(w, inlineMsg + "more\n", {&alice}));
       },
       errTextOutsideSignedBlock.Message()},
      // ------------------------------------------------------------ files
      {"output names a folder",
       [&] { return Err(internal::writeFileAtomic(dir.Path("adir") + "/", 0666, false, writeX)); },
       "output path \"" + dir.Path("adir") + "/\" names a directory"},
      {"output under a file",
       [&] { return Err(internal::writeFileAtomic(aFile + "/x", 0666, false, writeX)); },
       "cannot access " + aFile + "/x: ", true},
      {"output in a missing folder",
       [&] { return Err(internal::writeFileAtomic(dir.Path("none/x"), 0666, false, writeX)); },
       "cannot create a temporary file for " + dir.Path("none/x") + ": ", true},
      {"output over a folder",
       [&] { return Err(internal::writeFileAtomic(dir.Path("adir"), 0666, false, writeX)); },
       "cannot open " + dir.Path("adir") + " for writing: ", true},
      {"key file too large", [&] { return Err(ReadKeyFile(bigFile, "")); },
       "cannot read key file " + bigFile + ": file is larger than 16777216 bytes"},
      {"key file without key", [&] { return Err(ReadFirstKeyFile(dataFile, "")); },
       "key file " + dataFile +
           ": the input is neither binary OpenPGP data nor an ASCII armored key"},
      {"missing key file", [&] { return Err(ReadKeyFile(dir.Path("missing"), "")); },
       "cannot read key file " + dir.Path("missing") + ": ", true},
      {"key pair in a missing folder",
       [&] { return Err(GenerateKeyFiles(dir.Path("none"), "k", 1024)); },
       "cannot write the private key: ", true},
      {"public key file taken by a folder",
       [&] { return Err(GenerateKeyFiles(dir.path(), "pair", 1024)); },
       "cannot write the public key: ", true},
      {"key pair name with a separator",
       [&] { return Err(GenerateKeyFiles(dir.path(), "../k", 1024)); },
       "the key file name \"../k\" must not contain a path separator"},
      {"missing input",
       [&] { return Err(EncryptPath(dir.Path("missing"), dir.Path("o1"), toAlice)); },
       "cannot open the input file: ", true},
      {"missing input (decrypt)",
       [&] { return Err(DecryptPath(dir.Path("missing"), dir.Path("o2"), {&aliceSec}, "", {})); },
       "cannot open the input file: ", true},
      {"missing input (sign)",
       [&] {
         return Err(
             SignPath(dir.Path("missing"), dir.Path("o3"), &aliceSec, SignDetached, false, ""));
       },
       "cannot open the input file: ", true},
      {"missing signature file",
       [&] { return Err(VerifyPath(dir.Path("missing"), dir.Path("nosig"), {&alice})); },
       "cannot read the signature file: ", true},
      {"missing signed file",
       [&] { return Err(VerifyPath(dir.Path("missing"), sigFile, {&alice})); },
       "cannot open the signed file: ", true},
  };
  for (const auto& c : cases) {
    std::string got = c.run();
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.want))
          << c.name << "\n  got:  " << got << "\n  want: " << c.want << "...";
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // Every failed file operation above left no output and no temporary file.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("o1")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("o2")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("o3")));
  EXPECT_TRUE(
      std::filesystem::exists(dir.Path("pair.privkey")));  // kept when the public file fails
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

}  // namespace
}  // namespace kitbag::pgpx
