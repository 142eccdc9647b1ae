// Tests of the small shared pieces: byte sizes, language tags and Unicode
// classes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "kx-shared/model/bytesize.h"
#include "kx-shared/model/language.h"
#include "kx-shared/model/services.h"
#include "kx-shared/model/unicode_class.h"

namespace kxshared::model {
namespace {

TEST(ByteSize, ParseTable) {
  struct Case {
    const char* in;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"10 GB", true, 10000000000ULL},
      {"5GB", true, 5000000000ULL},
      {"1 GiB", true, 1073741824ULL},
      {"1gib", true, 1073741824ULL},
      {"1.5 KiB", true, 1536},
      {"1,000 kb", true, 1000000},
      {"512", true, 512},
      {"512 b", true, 512},
      {"0.0000001 kb", true, 0},
      {"0.1 b", true, 0},
      {"16 EiB", false, 0},
      {"15 EiB", true, 15ULL << 60},
      {"18446744073709551615", true, 18446744073709551615ULL},
      {"18446744073709551616", false, 0},
      {"2 zb", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"1.2.3 k", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseByteSize(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(ByteSize, FormatMetric) {
  EXPECT_EQ(FormatMetricBytes(1500), "1.500000 k");
  EXPECT_EQ(FormatMetricBytes(999), "999.000000 ");
  EXPECT_EQ(FormatMetricBytes(5000000000ULL), "5.000000 G");
  EXPECT_EQ(*ParseByteSize(FormatMetricBytes(1500)), 1500u);
}

TEST(Language, NormalFormTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  EN_us ", "en-US"},
      {"de_ch", "de-CH"},
      {"zh_Hant_tw", "zh-Hant-TW"},
      {"sl-rozaj-1994-ab", "sl-rozaj-1994-AB"},
      {"en--gb", "en--GB"},
      {"-en", ""},
      {"   ", ""},
      {"FR", "fr"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePreferredLanguage(c.in), c.want) << c.in;
}

TEST(Language, EnvironmentValues) {
  EXPECT_EQ(languageFromEnvironment("de_CH.UTF-8"), "de-CH");
  EXPECT_EQ(languageFromEnvironment("sr_RS@latin"), "sr-RS");
  EXPECT_EQ(languageFromEnvironment("fr_FR.UTF-8@euro"), "fr-FR");
  EXPECT_EQ(languageFromEnvironment("C"), "");
  EXPECT_EQ(languageFromEnvironment(" POSIX "), "");
  EXPECT_EQ(languageFromEnvironment(""), "");
}

class LanguageEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"MUI_LANGUAGE_NAME", "LANG", "LANGUAGE"}) {
      if (const char* v = getenv(n)) saved_.emplace_back(n, v);
      unsetenv(n);
    }
  }
  void TearDown() override {
    for (const char* n : {"MUI_LANGUAGE_NAME", "LANG", "LANGUAGE"}) unsetenv(n);
    for (auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(LanguageEnv, DefaultChain) {
  ModelServices svc;
  EXPECT_EQ(ServerDefaultPreferredLanguage(svc), "en");
  EXPECT_EQ(NormalizePreferredLanguage(svc, "-x"), "en");
  setenv("LANGUAGE", "it_IT", 1);
  setenv("LANG", "C", 1);
  EXPECT_EQ(fallbackDefaultPreferredLanguage(), "it-IT");
  setenv("MUI_LANGUAGE_NAME", "pt_br", 1);
  EXPECT_EQ(platformDefaultPreferredLanguage(), "pt-BR");
  svc.defaultLanguage = [] { return platform::Result<std::string>("DE_at"); };
  EXPECT_EQ(ServerDefaultPreferredLanguage(svc), "de-AT");
  EXPECT_EQ(NormalizePreferredLanguage(svc, ""), "de-AT");
  EXPECT_EQ(NormalizeConfiguredDefaultLanguage(""), "pt-BR");
  svc.defaultLanguage = [] {
    return platform::Result<std::string>(platform::Fail(platform::errors::New("down")));
  };
  EXPECT_EQ(ServerDefaultPreferredLanguage(svc), "pt-BR");
}

TEST(UnicodeClass, Samples) {
  EXPECT_EQ(ClassOf('A'), UnicodeClass::kLu);
  EXPECT_EQ(ClassOf('z'), UnicodeClass::kLl);
  EXPECT_EQ(ClassOf(0x01C5), UnicodeClass::kLt);
  EXPECT_EQ(ClassOf(0x00B2), UnicodeClass::kN);
  EXPECT_EQ(ClassOf('_'), UnicodeClass::kP);
  EXPECT_EQ(ClassOf('^'), UnicodeClass::kS);
  EXPECT_EQ(ClassOf(0x0301), UnicodeClass::kM);
  EXPECT_EQ(ClassOf(' '), UnicodeClass::kZ);
  EXPECT_EQ(ClassOf(0x4E00), UnicodeClass::kNone);  // Lo
  EXPECT_EQ(ClassOf(0x10FFFF), UnicodeClass::kNone);
}

}  // namespace
}  // namespace kxshared::model
