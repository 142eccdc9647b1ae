#include "logweave/syshelp/passphrase_box.h"

#include <gtest/gtest.h>

#include "kitbag/jsonx.h"
#include "platform/base64.h"

namespace logweave::syshelp {
namespace {

// A box built by hand with cheap parameters.
PassphraseBox CheapBox(std::string_view value, std::string_view passphrase) {
  const std::string salt = "0123456789abcdef";
  PassphraseBox b{"argon2id", platform::Base64Encode(salt, platform::Base64Form::RawStd), 1, 8, 1,
                  ""};
  auto key = derivePassphraseKey(passphrase, salt, b.Time, b.Memory, b.Threads);
  EXPECT_TRUE(key);
  b.Payload = *kitbag::EncryptStringK(value, *key);
  return b;
}

TEST(PassphraseBox, SealAndOpen) {
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "\xc3\xa9";  // 12 code points, 24 bytes
  auto a = SealWithPassphrase("backup key", twelve);
  ASSERT_TRUE(a) << a.error().Message();
  auto b = SealWithPassphrase("backup key", twelve);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->KDF, "argon2id");
  EXPECT_EQ(a->Time, 3u);
  EXPECT_EQ(a->Memory, 65536u);
  EXPECT_EQ(a->Threads, 4);
  EXPECT_EQ(a->Salt.size(), 22u);
  EXPECT_NE(a->Salt, b->Salt);
  EXPECT_NE(a->Payload, b->Payload);
  EXPECT_EQ(*a->Open(twelve), "backup key");
  EXPECT_EQ(*b->Open(twelve), "backup key");
  auto wrong = a->Open("another passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrPassphraseMismatch));
  EXPECT_EQ(wrong.error().Message(), "the passphrase does not open this payload");
}

TEST(PassphraseBox, SealRefusals) {
  struct Case {
    std::string value, passphrase, want;
  };
  const std::vector<Case> cases = {
      {"v", "", "a passphrase is required"},
      {"v", "elevenchars", "the passphrase must be at least 12 characters long"},
      {"", "twelve chars", "refusing to seal an empty value"},
  };
  for (const auto& c : cases) {
    auto r = SealWithPassphrase(c.value, c.passphrase);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(PassphraseBox, OpenRefusals) {
  const PassphraseBox good = CheapBox("v", "pass phrase 1");
  ASSERT_EQ(*good.Open("pass phrase 1"), "v");
  struct Case {
    const char* name;
    void (*change)(PassphraseBox&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no payload", [](PassphraseBox& b) { b.Payload.clear(); }, "this box holds nothing to open"},
      {"kdf", [](PassphraseBox& b) { b.KDF = "scrypt"; },
       "unsupported key derivation \"scrypt\", this build understands \"argon2id\""},
      {"time", [](PassphraseBox& b) { b.Time = 17; },
       "the key derivation cost 17 is outside the accepted range 1 to 16"},
      {"memory", [](PassphraseBox& b) { b.Memory = 7; },
       "the key derivation memory 7 KiB is outside the accepted range 8 to 1048576"},
      // A box asking for more than 1 GiB is refused before any derivation.
      {"memory cap", [](PassphraseBox& b) { b.Memory = 1048577; },
       "the key derivation memory 1048577 KiB is outside the accepted range 8 to 1048576"},
      {"threads", [](PassphraseBox& b) { b.Threads = 0; },
       "the key derivation parallelism 0 is outside the accepted range 1 to 16"},
      {"salt", [](PassphraseBox& b) { b.Salt = std::string(65, 'A'); },
       "the key derivation salt is implausibly long"},
      {"salt that does not decode", [](PassphraseBox& b) { b.Salt = "!!"; },
       "the passphrase does not open this payload"},
      {"damaged payload", [](PassphraseBox& b) { b.Payload[5] ^= 1; },
       "the passphrase does not open this payload"},
  };
  for (const auto& c : cases) {
    PassphraseBox b = good;
    c.change(b);
    auto r = b.Open("pass phrase 1");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // An empty passphrase is refused before the box is looked at.
  PassphraseBox empty;
  EXPECT_TRUE(empty.Open("").error().Is(ErrPassphraseRequired));
  EXPECT_FALSE((PassphraseBox{"argon2id", "", 1, 8, 1, "payload"}).IsSealed());
  EXPECT_TRUE(good.IsSealed());
}

TEST(PassphraseBox, JsonForm) {
  const PassphraseBox b = CheapBox("v", "pass phrase 1");
  auto text = kitbag::EncodeJSON(b);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"kdf\":\"argon2id\",\"salt\":\"" + b.Salt +
                       "\",\"time\":1,\"memory\":8,\"threads\":1,\"payload\":\"" + b.Payload +
                       "\"}");
  PassphraseBox back;
  ASSERT_TRUE(kitbag::DecodeJSON(*text, &back));
  EXPECT_EQ(*back.Open("pass phrase 1"), "v");
  // Numbers that do not fit their fields are refused, not wrapped.
  PassphraseBox wrapped;
  EXPECT_FALSE(kitbag::DecodeJSON(R"({"threads":260})", &wrapped));
  EXPECT_FALSE(kitbag::DecodeJSON(R"({"time":-1})", &wrapped));
  EXPECT_FALSE(kitbag::DecodeJSON(R"({"memory":4294967296})", &wrapped));
}

}  // namespace
}  // namespace logweave::syshelp
