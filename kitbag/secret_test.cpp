#include "kitbag/secret.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kitbag/keyring.h"
#include "platform/base64.h"

namespace kitbag {
namespace {

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override { internal::ResetSecretRingForTest(); }
  void TearDown() override { internal::ResetSecretRingForTest(); }
};

SecretKey KeyOf(char c) {
  SecretKey k;
  k.fill(static_cast<uint8_t>(c));
  return k;
}

TEST_F(SecretTest, SealedTextRoundTripsAndDiffersEachTime) {
  SecretKey k = KeyOf('k');
  auto a = EncryptStringK("hunter2", k);
  auto b = EncryptStringK("hunter2", k);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto raw = platform::Base64Decode(*a);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 7u + 28u);
  auto clear = DecryptStringK(*a, k);
  ASSERT_TRUE(clear);
  EXPECT_EQ(*clear, "hunter2");
}

TEST_F(SecretTest, EmptyTextSealsToTwentyEightBytes) {
  SecretKey k = KeyOf('k');
  auto sealed = EncryptStringK("", k);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(platform::Base64Decode(*sealed)->size(), 28u);
  auto clear = DecryptStringK(*sealed, k);
  ASSERT_TRUE(clear);
  EXPECT_EQ(*clear, "");
}

TEST_F(SecretTest, DecryptFailures) {
  SecretKey k = KeyOf('k');
  auto sealed = EncryptStringK("text", k);
  ASSERT_TRUE(sealed);
  std::string altered = *platform::Base64Decode(*sealed);
  altered[14] ^= 1;

  struct Case {
    const char* name;
    std::string input;
    SecretKey key;
    Error want;  // none: compare the message prefix instead
    const char* prefix;
  } cases[] = {
      {"eleven bytes", platform::Base64Encode(std::string(11, 'x')), k, ErrMalformedCiphertext,
       nullptr},
      {"wrong key", *sealed, KeyOf('w'), ErrMessageAuthFailed, nullptr},
      {"altered", platform::Base64Encode(altered), k, ErrMessageAuthFailed, nullptr},
      {"shorter than the tag", platform::Base64Encode(std::string(20, 'x')), k,
       ErrMessageAuthFailed, nullptr},
      {"not base64", "abc$", k, Error(), "illegal base64 data at input byte 3"},
      {"missing padding", "QUJD RA", k, Error(), "illegal base64 data"},
  };
  for (const Case& c : cases) {
    auto got = DecryptStringK(c.input, c.key);
    ASSERT_FALSE(got) << c.name;
    if (c.want) {
      EXPECT_TRUE(got.error().Is(c.want)) << c.name << ": " << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message().rfind(c.prefix, 0), 0u)
          << c.name << ": " << got.error().Message();
    }
  }
}

TEST_F(SecretTest, BeforeTheKeyIsSetNothingSealsOrOpens) {
  Secret s;
  auto st = s.Set("clear");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrSecretKeyNotSet));
  EXPECT_EQ(st.error().Message(), "secret key not set: call kitbag.SetSecretKey at startup");
  // The record keeps no clear text after a failed Set (it is left as it was).
  EXPECT_EQ(s, Secret{});

  Secret prior{"Encrypted", "c2VhbGVk"};
  Secret copy = prior;
  EXPECT_FALSE(copy.Set("new clear text"));
  EXPECT_EQ(copy, prior);

  AddSecretDecryptionKey("A");
  auto got = prior.Get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrSecretKeyNotSet));
  EXPECT_TRUE(internal::SecretReadKeys().error().Is(ErrSecretKeyNotSet));
}

TEST_F(SecretTest, KeyRotationWithOldKeyAddedForReading) {
  SetSecretKey("A");
  Secret s;
  ASSERT_TRUE(s.Set("pw"));
  EXPECT_TRUE(s.IsEncrypted());

  SetSecretKey("B");
  AddSecretDecryptionKey("A");
  EXPECT_EQ(*s.Get(), "pw");

  std::string before = s.Payload;
  auto changed = s.ReEncrypt();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_NE(s.Payload, before);
  EXPECT_TRUE(DecryptStringK(s.Payload, SecretKeyFromPassphrase("B")));

  before = s.Payload;
  changed = s.ReEncrypt();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_NE(s.Payload, before);  // a new nonce every time
  EXPECT_EQ(*s.Get(), "pw");
}

TEST_F(SecretTest, KeyRotationWithoutOldKeyFailsWithCurrentKeysError) {
  SetSecretKey("A");
  Secret s;
  ASSERT_TRUE(s.Set("pw"));
  SetSecretKey("B");
  AddSecretDecryptionKey("C");
  auto got = s.Get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrMessageAuthFailed));
  Secret copy = s;
  EXPECT_FALSE(copy.Decrypt());
  EXPECT_EQ(copy, s);
  EXPECT_FALSE(copy.ReEncrypt());
  EXPECT_EQ(copy, s);
}

TEST_F(SecretTest, DecryptionKeysAreDeduplicatedButMayEqualCurrent) {
  SetSecretKey("A");
  AddSecretDecryptionKey("B");
  AddSecretDecryptionKey("B");
  AddSecretDecryptionKey("A");
  auto keys = internal::SecretReadKeys();
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0], SecretKeyFromPassphrase("A"));
  EXPECT_EQ((*keys)[1], SecretKeyFromPassphrase("B"));
  EXPECT_EQ((*keys)[2], SecretKeyFromPassphrase("A"));
}

TEST_F(SecretTest, StatusTable) {
  SetSecretKey("A");
  std::string sealed = *EncryptStringK("x", SecretKeyFromPassphrase("A"));
  enum Want { kSame, kBlank, kErr, kSealed, kPlainX, kRedactedEmpty, kEmptyPayloadSameStatus };
  struct Case {
    const char* name;
    Secret in;
    Want encrypt, decrypt;
    const char* get;  // nullptr: error
    Want redact;
    Error err;  // expected error of the failing operations
  } cases[] = {
      {"encrypted", {"Encrypted", sealed}, kSame, kPlainX, "x", kRedactedEmpty, Error()},
      {"encrypted empty", {"Encrypted", ""}, kSame, kErr, "", kSame, ErrCannotDecryptSecret},
      {"blank leftover", {"Blank", "left"}, kBlank, kSame, "", kSame, Error()},
      {"plain empty", {"Plain", ""}, kBlank, kSame, "", kSame, Error()},
      {"plain", {"Plain", "x"}, kSealed, kSame, "x", kRedactedEmpty, Error()},
      {"redacted", {"Redacted", ""}, kErr, kErr, nullptr, kSame, Error()},
      {"redacted leftover",
       {"Redacted", "y"},
       kErr,
       kErr,
       nullptr,
       kEmptyPayloadSameStatus,
       Error()},
      {"zero", {"", ""}, kErr, kErr, "", kSame, Error()},
      {"other plain", {"weird", "x"}, kSealed, kErr, nullptr, kRedactedEmpty, Error()},
      {"other sealed", {"weird", sealed}, kSealed, kPlainX, "x", kRedactedEmpty, Error()},
  };
  auto check = [&](const char* name, const char* op, const Secret& in, const Secret& out,
                   const Status& st, Want want) {
    SCOPED_TRACE(std::string(name) + " " + op);
    switch (want) {
      case kSame:
        EXPECT_TRUE(st);
        EXPECT_EQ(out, in);
        break;
      case kBlank:
        EXPECT_TRUE(st);
        EXPECT_EQ(out, (Secret{"Blank", ""}));
        break;
      case kErr:
        EXPECT_FALSE(st);
        EXPECT_EQ(out, in);
        break;
      case kSealed:
        EXPECT_TRUE(st);
        EXPECT_EQ(out.Status, "Encrypted");
        EXPECT_EQ(*DecryptStringK(out.Payload, SecretKeyFromPassphrase("A")), in.Payload);
        break;
      case kPlainX:
        EXPECT_TRUE(st);
        EXPECT_EQ(out, (Secret{"Plain", "x"}));
        break;
      case kRedactedEmpty:
        EXPECT_EQ(out, (Secret{"Redacted", ""}));
        break;
      case kEmptyPayloadSameStatus:
        EXPECT_EQ(out, (Secret{in.Status, ""}));
        break;
    }
  };
  for (const Case& c : cases) {
    Secret e = c.in;
    check(c.name, "Encrypt", c.in, e, e.Encrypt(), c.encrypt);
    Secret d = c.in;
    Status ds = d.Decrypt();
    check(c.name, "Decrypt", c.in, d, ds, c.decrypt);
    if (c.err && !ds) {
      EXPECT_TRUE(ds.error().Is(c.err)) << c.name;
    }
    auto g = c.in.Get();
    if (c.get) {
      ASSERT_TRUE(g) << c.name << ": " << g.error().Message();
      EXPECT_EQ(*g, c.get) << c.name;
    } else {
      EXPECT_FALSE(g) << c.name;
    }
    Secret r = c.in;
    r.Redact();
    check(c.name, "Redact", c.in, r, platform::Ok(), c.redact);
  }
}

TEST_F(SecretTest, ErrorTexts) {
  SetSecretKey("A");
  Secret redacted{"Redacted", ""};
  EXPECT_EQ(redacted.Encrypt().error().Message(),
            "cannot encrypt an empty, redacted, or blank secret");
  EXPECT_EQ(redacted.Decrypt().error().Message(), "cannot decrypt an empty or redacted secret");
  EXPECT_EQ(redacted.Get().error().Message(), "cannot read a redacted secret");
}

TEST_F(SecretTest, SetEmptyBlanksAndReEncryptIgnoresOtherStates) {
  SetSecretKey("A");
  Secret s{"Plain", "x"};
  ASSERT_TRUE(s.Set(""));
  EXPECT_EQ(s, (Secret{"Blank", ""}));
  for (Secret in : {Secret{"Plain", "x"}, Secret{"Encrypted", ""}, Secret{"Blank", ""}}) {
    auto r = in.ReEncrypt();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST_F(SecretTest, RedactSecretFingerprint) {
  EXPECT_EQ(RedactSecret(""), "(empty)");
  // SHA-256("abc") begins ba7816bf.
  EXPECT_EQ(RedactSecret("abc"), "fp:ba7816bf");
  EXPECT_EQ(RedactSecret("anything else").size(), 11u);
}

TEST_F(SecretTest, JsonWritesBothKeysAndReadsCaseInsensitively) {
  nlohmann::json j = Secret{};
  EXPECT_EQ(j.dump(), R"({"payload":"","status":""})");
  nlohmann::ordered_json oj = Secret{"Plain", "x"};
  EXPECT_EQ(oj.dump(), R"({"status":"Plain","payload":"x"})");

  auto s = nlohmann::json::parse(R"({"Status":"Encrypted","PAYLOAD":"abc"})").get<Secret>();
  EXPECT_EQ(s, (Secret{"Encrypted", "abc"}));
  s = nlohmann::json::parse(R"({"STATUS":"x","status":"Plain"})").get<Secret>();
  EXPECT_EQ(s.Status, "Plain");
}

}  // namespace
}  // namespace kitbag
