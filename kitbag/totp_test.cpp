#include "kitbag/totp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "kitbag/hashes.h"
#include "kitbag/human_code.h"
#include "kitbag/trusted_device.h"

namespace kitbag {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The test key of RFC 4226 and RFC 6238 (SHA-1).
constexpr std::string_view kRfcKey = "12345678901234567890";
constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

system_clock::time_point At(int64_t unix, int64_t ms = 0) {
  return system_clock::time_point(seconds(unix) + milliseconds(ms));
}

TEST(TOTPTest, Rfc4226AppendixD) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t c = 0; c < 10; ++c) EXPECT_EQ(Hotp(Bytes(kRfcKey), c), want[c]) << c;
}

TEST(TOTPTest, Rfc6238Sha1Vectors) {
  // The RFC lists 8-digit values; the 6-digit profile keeps their last six.
  struct {
    int64_t unix;
    const char* code;
  } cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"},
  };
  for (const auto& c : cases) {
    auto got = VerifyTOTPCounterAt(kRfcSecret, c.code, At(c.unix), 0);
    EXPECT_TRUE(got.OK) << c.unix;
    EXPECT_EQ(got.Counter, c.unix / 30);
  }
  // 20000000000 lies beyond what a nanosecond clock holds; check its step.
  EXPECT_EQ(Hotp(Bytes(kRfcKey), 20000000000ull / 30), "353130");
}

std::string Oathtool(const std::string& secret, int64_t unix) {
  std::string cmd = "oathtool --totp -b " + secret + " -N @" + std::to_string(unix) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[128] = {0};
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(TOTPTest, CodesMatchOathtool) {
  auto secret = GenerateTOTPSecret();
  ASSERT_TRUE(secret);
  int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  for (int64_t t : {now, now + 30, int64_t{1234567890}}) {
    std::string code = Oathtool(*secret, t);
    ASSERT_EQ(code.size(), 6u) << "oathtool said: " << code;
    auto got = VerifyTOTPCounterAt(*secret, code, At(t), 0);
    EXPECT_TRUE(got.OK) << t << " " << code;
    EXPECT_EQ(got.Counter, t / 30);
  }
}

TEST(TOTPTest, WindowsAndCodeForms) {
  int64_t t = 1700000000;  // a step boundary lies 20 s before
  int64_t step = t / 30;
  std::string prev = Hotp(Bytes(kRfcKey), step - 1);
  std::string cur = Hotp(Bytes(kRfcKey), step);
  std::string next = Hotp(Bytes(kRfcKey), step + 1);
  struct {
    const char* name;
    std::string code;
    int window;
    bool ok;
    int64_t counter;
  } cases[] = {
      {"current", cur, 0, true, step},
      {"previous, window 1", prev, 1, true, step - 1},
      {"next, window 1", next, 1, true, step + 1},
      {"previous, window 0", prev, 0, false, 0},
      {"previous, window -5", prev, -5, false, 0},
      {"current, window -5", cur, -5, true, step},
      {"two groups of three", cur.substr(0, 3) + " " + cur.substr(3), 0, true, step},
      {"blanks around", "  " + cur + "\t", 0, true, step},
      {"seven digits", cur + "1", 1, false, 0},
      {"five digits", cur.substr(1), 1, false, 0},
      {"letters", "abcdef", 1, false, 0},
  };
  for (const auto& c : cases) {
    auto got = VerifyTOTPCounterAt(kRfcSecret, c.code, At(t), c.window);
    EXPECT_EQ(got.OK, c.ok) << c.name;
    EXPECT_EQ(got.Counter, c.counter) << c.name;
  }
}

TEST(TOTPTest, SecretFormsDecodeAlike) {
  auto want = DecodeTOTPSecret(kRfcSecret);
  ASSERT_TRUE(want);
  EXPECT_EQ(*want, kRfcKey);
  for (const char* form :
       {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", " GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ ",
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====", "GezdGNBVgy3tQOJQGEZDGNBVGY3TQOJQ="}) {
    auto got = DecodeTOTPSecret(form);
    ASSERT_TRUE(got) << form;
    EXPECT_EQ(*got, *want) << form;
  }
  for (const char* bad : {"GEZDGNBV1", "GEZ", "ABCDEFG!"}) {
    auto got = DecodeTOTPSecret(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message().rfind("illegal base32 data at input byte", 0), 0u);
  }
  // A secret that does not decode never matches, without an error.
  EXPECT_FALSE(VerifyTOTPCounterAt("not base32!", "123456", At(59), 1).OK);
}

TEST(TOTPTest, GeneratedSecretShape) {
  auto s = GenerateTOTPSecret();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 32u);
  EXPECT_EQ(DecodeTOTPSecret(*s)->size(), 20u);
  EXPECT_NE(*s, *GenerateTOTPSecret());
  EXPECT_EQ(Base32NoPadEncode("f"), "MY");
  EXPECT_EQ(Base32NoPadEncode("foobar"), "MZXW6YTBOI");
}

TEST(TOTPTest, ProvisioningURI) {
  EXPECT_EQ(TOTPProvisioningURI("Site 1", "user.one", "ABC"),
            "otpauth://totp/Site%201:user.one?algorithm=SHA1&digits=6&issuer=Site+1&period=30&"
            "secret=ABC");
  EXPECT_EQ(TOTPProvisioningURI("A/B;c,d?", "x@y+z=$&", "S"),
            "otpauth://totp/A%2FB%3Bc%2Cd%3F:x@y+z=$&?algorithm=SHA1&digits=6&issuer=A%2FB%3Bc%"
            "2Cd%3F&period=30&secret=S");
  EXPECT_EQ(TOTPProvisioningURI("Ü&", "a", "S"),
            "otpauth://totp/%C3%9C&:a?algorithm=SHA1&digits=6&issuer=%C3%9C%26&period=30&secret=S");
}

TEST(TrustedDeviceTest, NewDevice) {
  auto none = NewTrustedDevice("x", 0s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrTrustedDevicesDisabled));
  EXPECT_EQ(none.error().Message(), "trusted devices are disabled");
  EXPECT_FALSE(NewTrustedDevice("x", -1s));

  auto r = NewTrustedDevice("  my laptop ", hours(24 * 30));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Token.size(), 32u);
  EXPECT_EQ(r->Token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(r->Device.TokenHash, SHA256Hex(r->Token));
  EXPECT_EQ(r->Device.Label, "my laptop");
  EXPECT_EQ(r->Device.ExpiresAt - r->Device.CreatedOn, hours(24 * 30));
  EXPECT_EQ(r->Device.LastUsedOn, kZeroTime);
}

TEST(TrustedDeviceTest, MatchAndPrune) {
  auto a = NewTrustedDevice("a", 1h);
  auto b = NewTrustedDevice("b", 2h);
  ASSERT_TRUE(a && b);
  std::vector<TrustedDevice> list = {a->Device, b->Device};
  TimeStamp created = a->Device.CreatedOn;

  auto m = MatchTrustedDevice(list, " " + a->Token + " ", created + 30min);
  EXPECT_TRUE(m.Matched);
  ASSERT_EQ(m.Devices.size(), 2u);
  EXPECT_EQ(m.Devices[0].LastUsedOn, created + 30min);
  EXPECT_EQ(m.Devices[1].LastUsedOn, kZeroTime);

  // After a's expiry: no match, and a is dropped from the returned list.
  m = MatchTrustedDevice(list, a->Token, a->Device.ExpiresAt + 1ns);
  EXPECT_FALSE(m.Matched);
  ASSERT_EQ(m.Devices.size(), 1u);
  EXPECT_EQ(m.Devices[0].Label, "b");

  // Expiring exactly at the instant counts as expired; an empty token still
  // prunes.
  m = MatchTrustedDevice(list, "   ", a->Device.ExpiresAt);
  EXPECT_FALSE(m.Matched);
  EXPECT_EQ(m.Devices.size(), 1u);
  EXPECT_FALSE(MatchTrustedDevice(list, "wrong-token", created).Matched);
  EXPECT_EQ(PruneTrustedDevices(list, created).size(), 2u);
  EXPECT_TRUE(PruneTrustedDevices(list, b->Device.ExpiresAt).empty());
}

TEST(TrustedDeviceTest, TimeStampsAndJson) {
  struct {
    TimeStamp t;
    const char* text;
  } cases[] = {
      {kZeroTime, "0001-01-01T00:00:00Z"},
      {TimeStamp{}, "1970-01-01T00:00:00Z"},
      {TimeStamp{seconds(1700000000) + milliseconds(250)}, "2023-11-14T22:13:20.25Z"},
      {TimeStamp{seconds(1700000000) + nanoseconds(7)}, "2023-11-14T22:13:20.000000007Z"},
      {TimeStamp{seconds(-86400)}, "1969-12-31T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTimeStamp(c.t), c.text);
    auto back = ParseTimeStamp(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  EXPECT_EQ(*ParseTimeStamp("2023-11-14T23:13:20.25+01:00"),
            (TimeStamp{seconds(1700000000) + milliseconds(250)}));
  // The zero instant written with an offset is still the zero time.
  EXPECT_EQ(*ParseTimeStamp("0001-01-01T01:00:00+01:00"), kZeroTime);
  EXPECT_FALSE(ParseTimeStamp("1600-01-01T00:00:00Z"));  // before what a TimeStamp holds
  for (const char* bad :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z", "2023-11-14T22:13:20.Z",
        "2023-11-14T22:13:20Zx", "9999-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseTimeStamp(bad)) << bad;
  }

  TrustedDevice d{"ab12", "phone", TimeStamp{seconds(1700000000)}, TimeStamp{seconds(1700003600)},
                  kZeroTime};
  nlohmann::ordered_json j = d;
  EXPECT_EQ(j.dump(), R"({"tokenHash":"ab12","label":"phone","createdOn":"2023-11-14T22:13:20Z",)"
                      R"("expiresAt":"2023-11-14T23:13:20Z","lastUsedOn":"0001-01-01T00:00:00Z"})");
  auto back = nlohmann::json::parse(j.dump()).get<TrustedDevice>();
  EXPECT_EQ(back, d);
}

TEST(HumanCodeTest, Shapes) {
  std::string one = RandomHumanCode(0, 0);
  EXPECT_EQ(one.size(), 1u);
  std::string code = RandomHumanCode(4, 5);
  ASSERT_EQ(code.size(), 23u);
  for (size_t i = 0; i < code.size(); ++i) {
    if (i == 5 || i == 11 || i == 17) {
      EXPECT_EQ(code[i], '-');
    } else {
      EXPECT_NE(std::string_view("ABCDEFGHJKMNPQRSTVWXYZ23456789").find(code[i]),
                std::string_view::npos)
          << code;
    }
  }
  // Every letter of the alphabet turns up in a long enough run.
  std::set<char> seen;
  for (char c : RandomHumanCode(1, 3000)) seen.insert(c);
  EXPECT_EQ(seen.size(), 30u);
}

}  // namespace
}  // namespace kitbag
