#include "kitbag/pgpx/key.h"

#include <gtest/gtest.h>

#include "kitbag/pgpx/armor.h"
#include "kitbag/pgpx/testing/keyset.h"
#include "platform/ascii.h"

namespace kitbag::pgpx {
namespace {

using namespace testing;

TEST(KeyRead, ArmoredAndBinaryKeysDescribeThemselves) {
  Key k = MustRead(G().Export(AliceFpr(), true));
  EXPECT_EQ(k.Fingerprint(), AliceFpr());
  EXPECT_EQ(k.KeyID(), AliceFpr().substr(24));
  EXPECT_EQ(k.UserIDs(), std::vector<std::string>{"Alice <alice@example.org>"});
  EXPECT_EQ(k.String(), "key 0x" + AliceFpr().substr(24) + " (Alice <alice@example.org>)");
  EXPECT_EQ(k.Algorithm(), "EdDSA");
  EXPECT_EQ(k.keyIDs().size(), 2u);
  EXPECT_TRUE(k.CanEncrypt());
  EXPECT_TRUE(k.CanSign());
  EXPECT_FALSE(k.HasPrivate());
  EXPECT_FALSE(k.Legacy());
  EXPECT_FALSE(k.Expires());

  Key rsa = MustRead(G().Export(CarolFpr()));
  EXPECT_EQ(rsa.Algorithm(), "RSA");
  EXPECT_EQ(rsa.Bits(), 2048);
}

TEST(KeyRead, SizeLimitIsSixteenMebibytes) {
  std::string armored = G().Export(AliceFpr(), true);
  std::string exact = armored + std::string(16 * 1024 * 1024 - armored.size(), ' ');
  EXPECT_TRUE(ReadKey(exact, ""));
  auto over = ReadKey(exact + " ", "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "the input is too large to be a key");
}

TEST(KeyRead, OtherBlocksAroundKeysAreSkipped) {
  std::string sig = Armor("PGP SIGNATURE", "\x88\x00");
  Key k = MustRead("intro text\n" + G().Export(AliceFpr(), true) + "\n" + sig + "trailing");
  EXPECT_EQ(k.Fingerprint(), AliceFpr());
}

TEST(KeyRead, SameKeyTwiceKeepsThePrivatePartInEitherOrder) {
  std::string pub = G().Export(BobFpr(), true), sec = G().ExportSecret(BobFpr(), "", true);
  for (const auto& input : {pub + sec, sec + pub}) {
    auto fk = ReadFirstKey(input, "");
    ASSERT_TRUE(fk) << fk.error().Message();
    EXPECT_EQ(fk->count, 1);
    EXPECT_TRUE(fk->key.HasPrivate());
  }
}

TEST(KeyRead, TwoKeysAreCountedAndTheFirstReturned) {
  std::string both = G().Export(AliceFpr(), true) + G().Export(BobFpr(), true);
  auto fk = ReadFirstKey(both, "");
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->count, 2);
  EXPECT_EQ(fk->key.Fingerprint(), AliceFpr());
}

TEST(KeyRead, LoneKeyPacketIsALegacyKey) {
  Key k = MustRead(LegacyPublic());
  EXPECT_TRUE(k.Legacy());
  EXPECT_TRUE(k.UserIDs().empty());
  EXPECT_EQ(k.String(), "legacy key 0x" + CarolFpr().substr(24));
  EXPECT_EQ(k.Fingerprint(), CarolFpr());
  EXPECT_EQ(k.keyIDs(), std::vector<std::string>{CarolFpr().substr(24)});
  EXPECT_TRUE(k.CanEncrypt());
  EXPECT_TRUE(k.CanSign());
  EXPECT_FALSE(k.HasPrivate());
  // Exported as the lone packet it was read from.
  auto armored = k.ArmorPublic();
  ASSERT_TRUE(armored);
  EXPECT_EQ(MustRead(*armored).Fingerprint(), CarolFpr());
  EXPECT_TRUE(MustRead(*armored).Legacy());

  Key sec = MustRead(LegacySecret());
  EXPECT_TRUE(sec.Legacy());
  EXPECT_TRUE(sec.HasPrivate());
  EXPECT_FALSE(sec.Locked());
  auto priv = sec.serializePrivate();
  ASSERT_TRUE(priv);
  EXPECT_EQ(*priv, LegacySecret());
}

TEST(KeyRead, MissingKeyFlagsFollowTheAlgorithm) {
  Key dsa = MustRead(FlaglessDSA());
  EXPECT_TRUE(dsa.CanSign());
  EXPECT_FALSE(dsa.CanEncrypt());

  Key sub = MustRead(FlaglessSubkey());
  EXPECT_TRUE(sub.CanEncrypt());
  EXPECT_FALSE(sub.CanSign());  // the primary only certifies; the flagless subkey never signs
}

TEST(KeyMatch, FingerprintInItsUsualWritings) {
  Key k = MustRead(G().Export(AliceFpr()));
  std::string fp = AliceFpr();
  std::string lower = platform::ToLowerASCII(fp);
  std::string grouped, colons;
  for (size_t i = 0; i < fp.size(); i += 4) {
    grouped += (i ? " " : "") + fp.substr(i, 4);
    colons += (i ? ":" : "") + fp.substr(i, 4);
  }
  for (const std::string& t : {fp, lower, grouped, colons, "0x" + fp, "  0X" + lower + "\t"}) {
    EXPECT_TRUE(k.MatchesFingerprint(t)) << t;
  }
  for (const std::string& t : {std::string(), std::string("  "), fp.substr(1), "0x0x" + fp}) {
    EXPECT_FALSE(k.MatchesFingerprint(t)) << t;
  }
}

TEST(KeyAlgorithm, NamesByID) {
  std::vector<std::pair<int, std::string>> cases = {
      {1, "RSA"},      {2, "RSA"},    {3, "RSA"},          {16, "ElGamal"}, {17, "DSA"},
      {18, "ECDH"},    {19, "ECDSA"}, {22, "EdDSA"},       {25, "X25519"},  {26, "X448"},
      {27, "Ed25519"}, {28, "Ed448"}, {99, "algorithm 99"}};
  for (const auto& [id, name] : cases) EXPECT_EQ(AlgorithmName(id), name) << id;
}

TEST(KeyUnlock, PassphraseDecryptsInPlace) {
  Key k = MustRead(G().ExportSecret(LockedFpr(), "locked-pass"));
  EXPECT_TRUE(k.Locked());
  EXPECT_FALSE(k.Unlock("wrong"));
  EXPECT_TRUE(k.Locked());
  ASSERT_TRUE(k.Unlock("locked-pass"));
  EXPECT_FALSE(k.Locked());
  EXPECT_TRUE(k.Unlock("anything"));  // not locked: the passphrase is ignored

  auto fk = ReadFirstKey(G().ExportSecret(LockedFpr(), "locked-pass"), "locked-pass");
  ASSERT_TRUE(fk);
  EXPECT_FALSE(fk->key.Locked());
}

TEST(KeyExport, ProtectingCopiesAndLeavesTheKeyAsItWas) {
  Key k = MustRead(G().ExportSecret(AliceFpr()));
  auto block = k.ArmorPrivate("new-pass");
  ASSERT_TRUE(block) << block.error().Message();
  EXPECT_TRUE(block->starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n"));
  EXPECT_FALSE(k.Locked());
  Key again = MustRead(*block);
  EXPECT_TRUE(again.Locked());
  EXPECT_TRUE(again.Unlock("new-pass"));

  auto plain = k.ArmorPrivate("");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(MustRead(*plain).Locked());

  auto pub = k.ArmorPublic();
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"));
  EXPECT_FALSE(MustRead(*pub).HasPrivate());
}

TEST(KeyExport, LockedKeyWithoutNewPassphraseKeepsItsOldOne) {
  Key k = MustRead(G().ExportSecret(LockedFpr(), "locked-pass"));
  auto block = k.ArmorPrivate("");
  ASSERT_TRUE(block);
  Key again = MustRead(*block);
  EXPECT_TRUE(again.Locked());
  EXPECT_TRUE(again.Unlock("locked-pass"));
}

TEST(KeyGenerate, MakesAUsableKey) {
  auto k = GenerateKey(" Dana ", "work", "dana@example.org", "Ed25519", 0, std::chrono::hours(24));
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->UserIDs(), std::vector<std::string>{"Dana (work) <dana@example.org>"});
  EXPECT_EQ(k->Algorithm(), "EdDSA");
  EXPECT_TRUE(k->CanSign());
  EXPECT_TRUE(k->CanEncrypt());
  EXPECT_TRUE(k->HasPrivate());
  EXPECT_FALSE(k->Locked());
  ASSERT_TRUE(k->Expires());
  EXPECT_EQ(k->Expires()->Unix() - k->Created().Unix(), 24 * 3600);
  EXPECT_EQ(k->keyIDs().size(), 2u);

  auto never = GenerateKey("", "", "x@example.org", "curve25519", 0, {});
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->Expires());
  EXPECT_EQ(never->UserIDs(), std::vector<std::string>{"<x@example.org>"});
}

TEST(KeyGenerate, SingleRSAKeyCertifiesSignsAndEncrypts) {
  auto k = internal::generateKey(true, "Solo", "", "", "rsa", 1024, {}, true);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->keyIDs().size(), 1u);
  EXPECT_EQ(k->Bits(), 1024);
  EXPECT_TRUE(k->CanSign());
  EXPECT_TRUE(k->CanEncrypt());
}

}  // namespace
}  // namespace kitbag::pgpx
