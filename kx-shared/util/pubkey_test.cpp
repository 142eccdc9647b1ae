#include "kx-shared/util/pubkey.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace kxshared::util {
namespace {

TEST(PublicKeys, ECDSAKeysRoundTripOthersAreRefused) {
  PKeyPtr ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  auto pem = MarshalPublicKey(ec.get());
  ASSERT_TRUE(pem) << pem.error().Message();
  EXPECT_EQ(pem->rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  auto back = ParsePublicKey("leading text\n" + *pem);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(EVP_PKEY_eq(back->get(), ec.get()), 1);

  PKeyPtr rsa(EVP_RSA_gen(2048));
  auto rsaPem = MarshalPublicKey(rsa.get());
  ASSERT_TRUE(rsaPem);
  EXPECT_EQ(ParsePublicKey(*rsaPem).error().Message(), "invalid public key format");
  EXPECT_EQ(ParsePublicKey("no block here").error().Message(), "invalid public key");
  auto garbage = ParsePublicKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().Message(), "invalid public key format");
}

}  // namespace
}  // namespace kxshared::util
