#include "kitbag/pgpx/sign.h"

#include <gtest/gtest.h>

#include "kitbag/pgpx/testing/keyset.h"

namespace kitbag::pgpx {
namespace {

using namespace testing;

std::string SignText(const Key& key, SignMode mode, bool armor, std::string_view text,
                     std::string_view name = "") {
  std::string out;
  StringWriter w(&out);
  StringReader r(text);
  auto st = Sign(w, r, &key, mode, armor, name);
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

// A reader that cannot start again.
class OnceReader : public Reader {
 public:
  explicit OnceReader(std::string_view d) : r_(d) {}
  Result<size_t> Read(std::span<std::byte> b) override { return r_.Read(b); }

 private:
  StringReader r_;
};

TEST(Sign, DetachedSignaturesInBothForms) {
  Key alice = SecretKeyOf(AliceFpr());
  Key pub = PublicKeyOf(AliceFpr());
  std::string armored = SignText(alice, SignDetached, true, "data");
  EXPECT_TRUE(armored.starts_with("-----BEGIN PGP SIGNATURE-----\n\n"));
  std::string binary = SignText(alice, SignDetached, false, "data");
  ASSERT_FALSE(binary.empty());
  EXPECT_TRUE(uint8_t(binary[0]) & 0x80);
  for (const auto& sig : {armored, binary}) {
    StringReader data("data");
    auto info = VerifyDetached(data, sig, {&pub});
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->SignerKeyID, pub.KeyID());
    EXPECT_EQ(info->SignerFingerprint, AliceFpr());
    EXPECT_GT(info->SignedAt.Unix(), 0);
  }
}

TEST(Sign, ClearSignedTextIgnoresTheArmorSwitch) {
  Key alice = SecretKeyOf(AliceFpr());
  std::string clear = SignText(alice, SignClear, false, "line one\nline two\n");
  EXPECT_TRUE(
      clear.starts_with("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nline one\n"
                        "line two\n-----BEGIN PGP SIGNATURE-----\n"))
      << clear;
  EXPECT_TRUE(clear.ends_with("-----END PGP SIGNATURE-----\n"));
}

TEST(Interop, OurSignaturesVerifyInGnuPG) {
  Key bob = SecretKeyOf(BobFpr());
  std::string text = "signed text\nwith two lines\n";
  std::string data = G().Write("signed.txt", text);
  for (bool armor : {false, true}) {
    std::string sig = G().Write("detached.sig", SignText(bob, SignDetached, armor, text));
    auto r = G().Cmd({"--status-fd", "2", "--verify", sig, data});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("GOODSIG " + BobFpr().substr(24)), std::string::npos) << r.err;

    auto in =
        G().Cmd({"--status-fd", "2", "--decrypt"}, SignText(bob, SignInline, armor, text, "n"));
    EXPECT_EQ(in.exit, 0) << in.err;
    EXPECT_EQ(in.out, text);
    EXPECT_NE(in.err.find("GOODSIG " + BobFpr().substr(24)), std::string::npos) << in.err;
  }
  auto clear = G().Cmd({"--status-fd", "2", "--decrypt"}, SignText(bob, SignClear, true, text));
  EXPECT_EQ(clear.exit, 0) << clear.err;
  EXPECT_EQ(clear.out, text);
  EXPECT_NE(clear.err.find("GOODSIG " + BobFpr().substr(24)), std::string::npos) << clear.err;
}

TEST(Interop, GnuPGSignaturesVerifyHere) {
  Key alice = PublicKeyOf(AliceFpr());
  std::string text = "from gnupg\n  with trailing blanks  \n- and a dash line\n";
  std::string data = G().Write("gpg-signed.txt", text);
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--local-user", AliceFpr()});
    args.insert(args.end(), {"--output", "-", data});
    auto r = G().Cmd(args);
    EXPECT_EQ(r.exit, 0) << r.err;
    return r.out;
  };
  for (const auto& sig : {run({"--detach-sign"}), run({"--detach-sign", "--armor"}),
                          run({"--detach-sign", "--textmode"})}) {
    StringReader r(text);
    auto info = VerifyDetached(r, sig, {&alice});
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->SignerFingerprint, AliceFpr());
  }
  for (const auto& msg : {run({"--sign"}), run({"--sign", "--armor"}), run({"--clearsign"})}) {
    std::string out;
    StringWriter w(&out);
    auto res = VerifySigned(w, msg, {&alice});
    ASSERT_TRUE(res) << res.Err.Message();
    EXPECT_TRUE(res.Info->SignatureValid);
    EXPECT_EQ(res.Info->SignerFingerprint, AliceFpr());
    if (msg.starts_with("-----BEGIN PGP SIGNED")) {
      // Clear-signed text comes back without trailing blanks.
      EXPECT_EQ(out, "from gnupg\n  with trailing blanks\n- and a dash line\n");
    } else {
      EXPECT_EQ(out, text);
    }
  }
}

TEST(VerifyDetached, LegacySignatureWithoutIssuerNeedsDataThatCanBeReadAgain) {
  Key legacy = MustRead(LegacyPublic());
  SecretKey carol = SecretKeys(G().ExportSecret(CarolFpr())).at(0);
  std::string data = "old signed data";
  std::string sig = MakeSignature(
      carol, 0x00, data,
      packet::EncodeSubpacket(packet::kSubCreationTime, packet::BE32(NowSeconds())), "");

  StringReader seekable(data);
  auto info = VerifyDetached(seekable, sig, {&legacy});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->SignerKeyID, legacy.KeyID());
  EXPECT_EQ(info->SignerFingerprint, CarolFpr());

  OnceReader once(data);
  EXPECT_FALSE(VerifyDetached(once, sig, {&legacy}));

  StringReader changed("changed data");
  EXPECT_FALSE(VerifyDetached(changed, sig, {&legacy}));
}

TEST(VerifySigned, LegacyKeysCheckTheirOwnSignatures) {
  Key pub = MustRead(LegacyPublic());
  Key sec = MustRead(LegacySecret());
  for (SignMode mode : {SignClear, SignInline}) {
    std::string out;
    StringWriter w(&out);
    auto res = VerifySigned(w, SignText(sec, mode, true, "legacy text\n"), {&pub});
    ASSERT_TRUE(res) << res.Err.Message();
    EXPECT_EQ(out, "legacy text\n");
    EXPECT_EQ(res.Info->SignerFingerprint, CarolFpr());
  }
  StringReader data("detached");
  auto info = VerifyDetached(data, SignText(sec, SignDetached, false, "detached"), {&pub});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->SignerKeyID, pub.KeyID());
}

TEST(VerifySigned, SignedTextAloneOrWithBlankLinesAround) {
  Key alice = SecretKeyOf(AliceFpr());
  Key pub = PublicKeyOf(AliceFpr());
  std::string clear = SignText(alice, SignClear, true, "clear\n");
  std::string inl = SignText(alice, SignInline, true, "inline\n", "name.txt");
  struct Case {
    std::string msg, content;
  } cases[] = {
      {"\xEF\xBB\xBF\n\n  \n" + clear + "\n\n", "clear\n"},
      {inl, "inline\n"},
      {"\n" + inl + "\n", "inline\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    StringWriter w(&out);
    auto res = VerifySigned(w, c.msg, {&pub});
    ASSERT_TRUE(res) << res.Err.Message();
    EXPECT_EQ(out, c.content);
    EXPECT_TRUE(res.Info->Signed);
    EXPECT_TRUE(res.Info->SignatureValid);
    EXPECT_EQ(res.Info->SignerKeyID, pub.KeyID());
  }
}

TEST(VerifySigned, OnlyArmorBlock) {
  struct Case {
    std::string data;
    bool ok;
  } cases[] = {
      {"", true},
      {"\x90\x01", true},
      {"-----BEGIN PGP MESSAGE-----\n\nabc\n-----END PGP MESSAGE-----", true},
      {"\xEF\xBB\xBF  -----BEGIN X-----\n-----END X-----\n\n", true},
      {"text\n-----BEGIN X-----\n-----END X-----", false},
      {"-----BEGIN X-----\n-----END X-----\nmore", false},
      {"-----BEGIN X-----\n-----END X-----\n-----BEGIN X-----\n-----END X-----", false},
  };
  for (const auto& c : cases) {
    auto st = internal::onlyArmorBlock(c.data);
    EXPECT_EQ(bool(st), c.ok) << c.data;
    if (!st) {
      EXPECT_TRUE(st.error().Is(errTextOutsideSignedBlock));
    }
  }
}

}  // namespace
}  // namespace kitbag::pgpx
