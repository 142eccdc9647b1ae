#include "kitbag/certs.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "platform/testing/test_cert.h"

namespace kitbag {
namespace {

using Bytes = std::vector<uint8_t>;
using platform::testing::MakeTestCert;
using platform::testing::TestCert;

Bytes DERFromPEM(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  EXPECT_NE(x, nullptr);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

platform::CertPool PoolOf(std::initializer_list<const TestCert*> certs) {
  platform::CertPool pool;
  for (const TestCert* c : certs) pool.AppendCertsFromPEM(c->certPEM);
  return pool;
}

TEST(SelfSignedCert, HasTheNamesUsagesAndBackdating) {
  time_t before = std::time(nullptr);
  auto r = GenerateSelfSignedCert("agent", {"agent.example", "agent"},
                                  {*IPAddr::Parse("192.0.2.7"), *IPAddr::Parse("2001:db8::7")},
                                  std::chrono::hours(24));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->CertPEM.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(r->KeyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  ASSERT_TRUE(platform::X509KeyPair(r->CertPEM, r->KeyPEM).has_value());  // the key belongs to it

  Bytes der = DERFromPEM(r->CertPEM);
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  char cn[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "agent");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_EQ(X509_get_extended_key_usage(x), uint32_t(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_key_usage(x), uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);

  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 4);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    const ASN1_STRING* s = g->type == GEN_DNS ? g->d.dNSName : g->d.iPAddress;
    got.push_back(std::to_string(g->type) + ":" +
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                              ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(sans);
  EXPECT_EQ(got[0], std::to_string(GEN_DNS) + ":agent.example");
  EXPECT_EQ(got[1], std::to_string(GEN_DNS) + ":agent");
  EXPECT_EQ(got[2], std::to_string(GEN_IPADD) + ":" + std::string("\xc0\x00\x02\x07", 4));
  EXPECT_EQ(got[3].size(), std::to_string(GEN_IPADD).size() + 1 + 16);

  // Valid from 5 minutes before creation, for the validity given.
  int days = 0, secs = 0;
  ASN1_TIME* at = ASN1_TIME_new();
  ASN1_TIME_set(at, before);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, at, X509_get0_notBefore(x)), 1);
  EXPECT_NEAR(days * 86400 + secs, -300, 5);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, at, X509_get0_notAfter(x)), 1);
  EXPECT_NEAR(days * 86400 + secs, 86400, 5);
  ASN1_TIME_free(at);
  // A fresh 128-bit serial each time.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  EXPECT_LE(ASN1_STRING_length(serial), 17);
  X509_free(x);
  auto again = GenerateSelfSignedCert("agent", {}, {}, std::chrono::hours(1));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->CertPEM, r->CertPEM);
}

TEST(SelfSignedCert, SpecGivesSubjectKeyFormAndValidity) {
  SelfSignedOptions opts;
  opts.Subject = {{"C", "US"}, {"ST", ""}, {"O", "Example Org"}, {"CN", "Example web"}};
  opts.PrintableNames = true;
  opts.DNSNames = {"localhost"};
  opts.Validity = std::chrono::hours(24 * 3650);
  opts.KeyForm = KeyPEMForm::PKCS8;
  time_t before = std::time(nullptr);
  auto r = BuildSelfSignedCert(opts);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->KeyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  ASSERT_TRUE(platform::X509KeyPair(r->CertPEM, r->KeyPEM).has_value());

  Bytes der = DERFromPEM(r->CertPEM);
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  X509_NAME* name = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(name), 4);
  const char* types[] = {"C", "ST", "O", "CN"};
  const char* values[] = {"US", "", "Example Org", "Example web"};
  for (int i = 0; i < 4; ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    EXPECT_STREQ(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))), types[i]);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    EXPECT_EQ(ASN1_STRING_type(v), V_ASN1_PRINTABLESTRING) << types[i];
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v)),
        values[i]);
  }
  EXPECT_EQ(X509_NAME_cmp(name, X509_get_issuer_name(x)), 0);
  int days = 0, secs = 0;
  ASN1_TIME* at = ASN1_TIME_new();
  ASN1_TIME_set(at, before);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, at, X509_get0_notBefore(x)), 1);
  EXPECT_NEAR(days * 86400 + secs, 0, 5) << "no backdating unless asked";
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, at, X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 3650);
  ASN1_TIME_free(at);
  X509_free(x);
}

TEST(CertPool, FromPEMSkipsUnusableBlocks) {
  TestCert ca = MakeTestCert("ca", {}, true);
  std::string pem = "junk before\n" + ca.keyPEM +
                    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + ca.certPEM;
  auto pool = CertPoolFromPEM(pem);
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  EXPECT_EQ((*pool)->Certs().size(), 1u);
  auto none = CertPoolFromPEM(ca.keyPEM);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "certificate authority: the PEM input contains no usable certificate");
}

// A leaf signed by issuer with only the client-authentication usage.
TestCert ClientOnlyLeaf(const TestCert& issuer) {
  TestCert leaf = MakeTestCert("client", {}, false, &issuer);
  BIO* b = BIO_new_mem_buf(leaf.certPEM.data(), static_cast<int>(leaf.certPEM.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, "clientAuth");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  BIO* kb = BIO_new_mem_buf(issuer.keyPEM.data(), static_cast<int>(issuer.keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  X509_sign(x, key, EVP_sha256());
  EVP_PKEY_free(key);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, x);
  X509_free(x);
  leaf.certPEM = platform::testing::detail::BioText(out);
  return leaf;
}

TEST(VerifyChainToCA, PoolCertificatesAreTheOnlyAnchors) {
  TestCert root = MakeTestCert("root", {}, true);
  TestCert inter = MakeTestCert("intermediate", {}, true, &root);
  TestCert viaInter = MakeTestCert("leaf1", {"DNS:leaf1.test"}, false, &inter);
  TestCert direct = MakeTestCert("leaf2", {}, false, &root);
  TestCert clientOnly = ClientOnlyLeaf(root);
  TestCert stranger = MakeTestCert("stranger", {}, false);

  auto ok = VerifyChainToCA(DERFromPEM(viaInter.certPEM), PoolOf({&inter}));
  EXPECT_FALSE(ok.Err) << ok.Err.Message();
  ASSERT_TRUE(ok.Cert);
  EXPECT_FALSE(VerifyChainToCA(DERFromPEM(direct.certPEM), PoolOf({&root})).Err);
  EXPECT_FALSE(VerifyChainToCA(DERFromPEM(clientOnly.certPEM), PoolOf({&root})).Err);  // any usage

  auto noInter = VerifyChainToCA(DERFromPEM(viaInter.certPEM), PoolOf({&root}));
  ASSERT_TRUE(noInter.Err);
  EXPECT_TRUE(noInter.Cert);
  EXPECT_EQ(
      noInter.Err.Message(),
      "peer certificate was not issued by a known CA: unable to get local issuer certificate");
  EXPECT_TRUE(VerifyChainToCA(DERFromPEM(stranger.certPEM), PoolOf({&root})).Err);
}

TEST(VerifyChainToCA, ExpiryIsCheckedBeforeTheChainAndGarbageIsRefused) {
  auto expired = GenerateSelfSignedCert("old", {}, {}, -std::chrono::hours(1));
  ASSERT_TRUE(expired.has_value());
  platform::CertPool pool;  // empty: the chain check would fail too
  auto r = VerifyChainToCA(DERFromPEM(expired->CertPEM), pool);
  EXPECT_TRUE(r.Cert);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(), "peer certificate is not valid yet or has expired");

  Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x01};
  auto g = VerifyChainToCA(garbage, pool);
  EXPECT_FALSE(g.Cert);
  ASSERT_TRUE(g.Err);
  EXPECT_TRUE(g.Err.Message().starts_with("parse peer certificate: ")) << g.Err.Message();
}

// --------------------------------------------------------- lenient RSA keys

TEST(LenientRSA, ReadDERElementErrorsInOrder) {
  struct Case {
    Bytes in;
    const char* want;
  } cases[] = {
      {{0x30}, "truncated element"},
      {{0x1f, 0x01, 0x00}, "multi octet tags are not supported"},
      {{0x30, 0x80, 0x00, 0x00}, "indefinite length is not DER"},
      {{0x30, 0x85, 0, 0, 0, 0, 1}, "length is too long or truncated"},
      {{0x30, 0x82, 0x01}, "length is too long or truncated"},
      {{0x30, 0x03, 0x02, 0x01}, "content is truncated"},
      {{0x30, 0x84, 0xff, 0xff, 0xff, 0xff}, "content is truncated"},
  };
  for (const Case& c : cases) {
    auto r = detail::readDERElement(c.in);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  Bytes lenient{0x04, 0x82, 0x00, 0x02, 0xaa, 0xbb, 0xcc};  // long form of a short length
  auto r = detail::readDERElement(lenient);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tag, 0x04);
  EXPECT_EQ(Bytes(r->content.begin(), r->content.end()), (Bytes{0xaa, 0xbb}));
  EXPECT_EQ(Bytes(r->rest.begin(), r->rest.end()), (Bytes{0xcc}));
}

TEST(LenientRSA, NormalizeRewritesLengthsAndIntegers) {
  // Outer length in long form below 128; integers with redundant 00 / ff
  // octets (ff ff 80 is -128, one octet 80); a nested element copied
  // unchanged.
  Bytes in{0x30, 0x81, 0x12, 0x02, 0x03, 0x00, 0x00, 0x05, 0x02, 0x03, 0xff,
           0xff, 0x80, 0x02, 0x02, 0x00, 0x80, 0x04, 0x81, 0x01, 0x09};
  auto out = NormalizePKCS1PrivateKeyDER(in);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, (Bytes{0x30, 0x0d, 0x02, 0x01, 0x05, 0x02, 0x01, 0x80, 0x02, 0x02, 0x00, 0x80,
                         0x04, 0x01, 0x09}));
  EXPECT_EQ(NormalizePKCS1PrivateKeyDER(Bytes{0x31, 0x00}).error().Message(), "not a SEQUENCE");
  EXPECT_EQ(NormalizePKCS1PrivateKeyDER(Bytes{0x30, 0x00, 0x00}).error().Message(),
            "trailing data after the SEQUENCE");
  EXPECT_EQ(NormalizePKCS1PrivateKeyDER(Bytes{0x30, 0x02, 0x02, 0x05}).error().Message(),
            "content is truncated");
}

Bytes PKCS1(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* enc =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  unsigned char* der = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(enc, &der, &len), 1);
  OSSL_ENCODER_CTX_free(enc);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string PEMOf(const char* type, const Bytes& der) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio(b, type, "", der.data(), static_cast<long>(der.size()));
  return platform::testing::detail::BioText(b);
}

// Re-encodes a DER element with its length in the long form plus a zero
// octet, and every INTEGER with two extra leading zero octets.
Bytes Sloppy(const Bytes& strict) {
  auto outer = detail::readDERElement(strict);
  Bytes body;
  std::span<const uint8_t> in = outer->content;
  while (!in.empty()) {
    auto el = detail::readDERElement(in);
    Bytes content(el->content.begin(), el->content.end());
    if (el->tag == 0x02) content.insert(content.begin(), {0x00, 0x00});
    body.push_back(el->tag);
    body.insert(body.end(), {0x84, uint8_t(content.size() >> 24), uint8_t(content.size() >> 16),
                             uint8_t(content.size() >> 8), uint8_t(content.size())});
    body.insert(body.end(), content.begin(), content.end());
    in = el->rest;
  }
  Bytes out{0x30,
            0x84,
            uint8_t(body.size() >> 24),
            uint8_t(body.size() >> 16),
            uint8_t(body.size() >> 8),
            uint8_t(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(LenientRSA, ParsesARepairedKeyAndReturnsTheStrictForm) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  Bytes strict = PKCS1(key);
  Bytes sloppy = Sloppy(strict);
  ASSERT_NE(sloppy, strict);
  auto r = ParseRSAPrivateKeyPEMLenient("comment line\n" + PEMOf("RSA PRIVATE KEY", sloppy) +
                                        PEMOf("CERTIFICATE", Bytes{1, 2, 3}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->PEM, PEMOf("RSA PRIVATE KEY", strict));
  EXPECT_EQ(EVP_PKEY_eq(r->Key.get(), key), 1);
  EVP_PKEY_free(key);
}

TEST(LenientRSA, Refusals) {
  EXPECT_EQ(ParseRSAPrivateKeyPEMLenient("no pem here").error().Message(), "no PEM block found");
  TestCert c = MakeTestCert("x", {});
  EXPECT_EQ(ParseRSAPrivateKeyPEMLenient(c.keyPEM).error().Message(),
            "PEM block is \"PRIVATE KEY\", not an RSA PRIVATE KEY");
  auto indefinite = ParseRSAPrivateKeyPEMLenient(
      PEMOf("RSA PRIVATE KEY", Bytes{0x30, 0x80, 0x02, 0x01, 0x00, 0, 0}));
  ASSERT_FALSE(indefinite.has_value());
  EXPECT_EQ(indefinite.error().Message(),
            "normalize the key encoding: indefinite length is not DER");
  // Well-formed DER that is not an RSA key.
  auto notKey =
      ParseRSAPrivateKeyPEMLenient(PEMOf("RSA PRIVATE KEY", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}));
  ASSERT_FALSE(notKey.has_value());
  // The parser's failure comes back as it is, with no text of ours around it.
  EXPECT_FALSE(notKey.error().Message().empty());
  EXPECT_FALSE(notKey.error().Message().starts_with("parse the RSA private key"))
      << notKey.error().Message();
}

}  // namespace
}  // namespace kitbag
