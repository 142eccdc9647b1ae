#include "logweave/syshelp/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <memory>

#include "platform/base64.h"
#include "platform/fileio.h"
#include "platform/testing/temp_dir.h"

namespace logweave::syshelp {
namespace {

struct Pair {
  std::string pub;
  std::shared_ptr<EVP_PKEY> key;
  std::string Sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(msg.data()),
                             msg.size()),
              1);
    return std::string(reinterpret_cast<char*>(sig), n);
  }
};

Pair NewPair() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  Pair p{std::string(32, '\0'), std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
  size_t n = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(p.pub.data()), &n), 1);
  return p;
}

TEST(Ed25519, Verify) {
  const Pair a = NewPair(), b = NewPair();
  const std::string msg = "release manifest";
  const std::string sig = a.Sign(msg);
  EXPECT_TRUE(Ed25519VerifyBytes(a.pub, msg, sig));
  EXPECT_TRUE(Ed25519VerifyBytesB64(platform::Base64Encode(a.pub), msg, sig));

  struct Case {
    const char* name;
    std::string pub, msg, sig, want;
  };
  const std::vector<Case> cases = {
      {"short key", a.pub.substr(0, 31), msg, sig, "invalid ed25519 public key size"},
      {"other key's signature", a.pub, msg, b.Sign(msg), "invalid signature"},
      {"other message", a.pub, msg + "!", sig, "invalid signature"},
      {"short signature", a.pub, msg, sig.substr(0, 63), "invalid signature"},
  };
  for (const auto& c : cases) {
    auto st = Ed25519VerifyBytes(c.pub, c.msg, c.sig);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
  auto bad = Ed25519VerifyBytesB64("not base64!", msg, sig);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "illegal base64 data at input byte 3");
}

TEST(Ed25519, KeyPairFile) {
  platform::testing::TempDir dir;
  Ed25519Keys k{"release key", std::string(64, '\x01'), std::string(32, '\x02')};
  const std::string path = dir.Path("release.json");
  ASSERT_TRUE(k.SaveToFile(path));
  EXPECT_EQ(*platform::ReadFile(path), "{\"comment\":\"release key\",\"private_key\":\"" +
                                           platform::Base64Encode(k.PrivateKey) +
                                           "\",\"public_key\":\"" +
                                           platform::Base64Encode(k.PublicKey) + "\"}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace logweave::syshelp
