#include "storlay/staging/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace storlay::staging {
namespace {

TEST(StageNames, NewAndIs) {
  std::string n = NewTempName();
  EXPECT_EQ(n.size(), 38u);
  EXPECT_TRUE(tempname::Is(n, ".kxstage-", ".part", 24, false));
  EXPECT_TRUE(tempname::Is(n, ".kxstage-", ".part", 24, true));
  std::string up = n;
  std::transform(up.begin(), up.end(), up.begin(), ::toupper);
  EXPECT_FALSE(tempname::Is(up, ".kxstage-", ".part", 24, false));
  EXPECT_TRUE(tempname::Is(up, ".kxstage-", ".part", 24, true));
  EXPECT_NE(NewTempName(), n);
  std::string digits23 = ".kxstage-" + std::string(23, 'a') + ".part";
  std::string digits25 = ".kxstage-" + std::string(25, 'a') + ".part";
  std::string nonHex = ".kxstage-" + std::string(23, 'a') + "g.part";
  EXPECT_FALSE(IsTempName(digits23));
  EXPECT_FALSE(IsTempName(digits25));
  EXPECT_FALSE(IsTempName(nonHex));
}

TEST(StageNames, Reserved) {
  std::string n = NewTempName();
  EXPECT_TRUE(Reserved("/up/" + n));
  EXPECT_TRUE(Reserved("/up/" + n + ":stream"));
  EXPECT_TRUE(Reserved("/up/" + n + ". "));
  EXPECT_TRUE(Reserved("\\up\\" + n + "\\x"));
  EXPECT_TRUE(Reserved(n));
  EXPECT_FALSE(Reserved(n.substr(0, 37)));
  EXPECT_FALSE(Reserved("/up/" + n + "x"));
  EXPECT_FALSE(Reserved("/short"));
}

TEST(StageNames, FilterHidesAndPicksLeftovers) {
  SysTime now = std::chrono::system_clock::now();
  std::string oldName = NewTempName(), freshName = NewTempName(), dirName = NewTempName();
  std::vector<FileInfo> in = {
      NewFileInfo("a", false, 1, now), NewFileInfo(oldName, false, 1, now - std::chrono::hours(25)),
      NewFileInfo(freshName, false, 1, now),
      NewFileInfo(dirName, true, 0, now - std::chrono::hours(48)), NewFileInfo("b", false, 1, now)};
  auto [visible, leftovers] = Filter(in, now);
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0].Name(), "a");
  EXPECT_EQ(visible[1].Name(), "b");
  EXPECT_EQ(leftovers, std::vector<std::string>{oldName});
}

}  // namespace
}  // namespace storlay::staging
