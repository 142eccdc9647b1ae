#include "logweave/syshelp/versions.h"

#include <gtest/gtest.h>

namespace logweave::syshelp {
namespace {

TEST(Versions, Less) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const std::vector<Case> cases = {
      {"6.1.0", "6.1.0", false},
      {"6.1.0-rc.1", "6.1.0", true},
      {"6.1.0", "6.1.0-rc.1", false},
      {"6.10.0", "6.9.0", false},
      {"6.9.0", "6.10.0", true},
      {"v6.2.0", "6.2.1", true},
      {"v6.2.1", "6.2.1", false},
      {"6", "6.0.1", true},
      {"6", "6.0.0", false},
      {"6.0.0", "6", false},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"1.0.0-beta.2", "1.0.0-beta.11", true},
      {"1.0.0-rc.1", "1.0.0-beta.11", false},
      {"1.0.0+build.9", "1.0.0+build.1", false},
      {"18446744073709551615.0.0", "1.0.0", false},
  };
  for (const auto& c : cases) {
    auto r = VersionLess(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b << ": " << r.error().Message();
    EXPECT_EQ(*r, c.less) << c.a << " < " << c.b;
  }
  struct Bad {
    const char* a;
    const char* b;
    const char* want;
  };
  const std::vector<Bad> bad = {
      {"", "1.0.0", "both versions are required to compare them"},
      {"1.0.0", "", "both versions are required to compare them"},
      {"6.x", "6.1.0", "parse version \"6.x\": invalid semantic version"},
      {"6.1.0", "6.1.0-01", "parse version \"6.1.0-01\": version segment starts with 0"},
      {"1.2.3.4", "1.0.0", "parse version \"1.2.3.4\": invalid semantic version"},
      {"1.0.0-", "1.0.0", "parse version \"1.0.0-\": invalid semantic version"},
      {"1.0.0", "99999999999999999999",
       "parse version \"99999999999999999999\": invalid semantic version"},
  };
  for (const auto& c : bad) {
    auto r = VersionLess(c.a, c.b);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(Versions, Constraints) {
  struct Case {
    const char* v;
    const char* op;
    const char* ref;
    bool want;
  };
  const std::vector<Case> cases = {
      {"8.13.0-beta", ">", "8.12.0", false},  // a pre-release never passes a release reference
      {"8.13.0", ">", "8.12.0", true},
      {"8.12.0", ">", "8.12.0", false},
      {"8.12.0", ">=", "8.12.0", true},
      {"8.11.9", "<", "8.12.0", true},
      {"8.12.0-rc.2", ">", "8.12.0-rc.1", true},
      {"8.12.0", "=", "v8.12", true},
      {"8.12.0", "!=", "8.12.0", false},
      {"8.12.0", "", "8.12.0", false},
      {"", ">", "8.12.0", false},
      {"8.12.0", ">", "", false},
      {"8.12.0", "~>", "8.12.0", false},
      {"x", ">", "8.12.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.v, c.op, c.ref), c.want) << c.v << " " << c.op << " " << c.ref;
  }
}

}  // namespace
}  // namespace logweave::syshelp
