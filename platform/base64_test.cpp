#include "platform/base64.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Base64, EncodesEveryFormOfTheRfc4648Vectors) {
  struct Case {
    std::string in, std, rawURL;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std) << c.in;
    EXPECT_EQ(Base64Encode(c.in, Base64Form::RawURL), c.rawURL) << c.in;
    EXPECT_EQ(*Base64Decode(c.std), c.in);
    EXPECT_EQ(*Base64Decode(c.rawURL, Base64Form::RawURL), c.in);
  }
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Form::URL), "-_8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Form::RawStd), "+/8");
}

TEST(Base64, RefusesMalformedTextNamingTheByte) {
  struct Case {
    std::string in;
    Base64Form form;
    std::string err;
  } cases[] = {
      {"Zg", Base64Form::Std, "illegal base64 data at input byte 1"},      // padding missing
      {"Zg=", Base64Form::Std, "illegal base64 data at input byte 3"},     // padding short
      {"Z===", Base64Form::Std, "illegal base64 data at input byte 1"},    // padding too early
      {"Zg==Zg==", Base64Form::Std, "illegal base64 data at input byte 4"},  // data after padding
      {"Zm9v!", Base64Form::Std, "illegal base64 data at input byte 4"},
      {"-_8=", Base64Form::Std, "illegal base64 data at input byte 0"},    // URL alphabet
      {"+/8", Base64Form::RawURL, "illegal base64 data at input byte 0"},  // standard alphabet
      {"Zg==", Base64Form::RawURL, "illegal base64 data at input byte 2"},  // padding in raw form
      {"Zm9vY", Base64Form::RawURL, "illegal base64 data at input byte 4"},  // one char left
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in, c.form);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.err) << c.in;
  }
}

TEST(Base64, SkipsLineBreaksAnywhere) {
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=\n="), "foob");
  EXPECT_EQ(*Base64Decode("Zm\n9vYg", Base64Form::RawStd), "foob");
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  for (auto form : {Base64Form::Std, Base64Form::RawStd, Base64Form::URL, Base64Form::RawURL}) {
    for (size_t n = 0; n < 6; ++n) {
      std::string in = all.substr(n);
      EXPECT_EQ(*Base64Decode(Base64Encode(in, form), form), in);
    }
  }
}

}  // namespace
}  // namespace platform
