#include "logweave/syshelp/pem_bundle.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "platform/testing/test_cert.h"

namespace logweave::syshelp {
namespace {

std::string CommonName(const platform::X509Ref& c) {
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_commonName, cn, sizeof cn);
  return cn;
}

TEST(PEMBundle, CertificatesInOrder) {
  auto a = platform::testing::MakeTestCert("a.test", {});
  auto b = platform::testing::MakeTestCert("b.test", {});
  auto certs = ParsePEMCertificates("leading text\n" + a.keyPEM + a.certPEM + "between\n" +
                                    b.certPEM + "trailing");
  ASSERT_TRUE(certs) << certs.error().Message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(CommonName((*certs)[0]), "a.test");
  EXPECT_EQ(CommonName((*certs)[1]), "b.test");

  auto keyOnly = ParsePEMCertificates(a.keyPEM);
  ASSERT_FALSE(keyOnly);
  EXPECT_EQ(keyOnly.error().Message(),
            "certificate bundle: the PEM input contains no usable certificate");

  // A certificate block whose content is not a certificate ends the call.
  auto damaged = ParsePEMCertificates(
      a.certPEM + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Message().starts_with("parse certificate: "))
      << damaged.error().Message();
}

}  // namespace
}  // namespace logweave::syshelp
