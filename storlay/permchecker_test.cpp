#include "storlay/permchecker.h"

#include <gtest/gtest.h>

#include <thread>

namespace storlay {
namespace {

using namespace perm;

std::vector<int> All() { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}; }

// Error (null for success) of checking ids at path.
Error Check(const PermissionChecker& c, const std::string& path, std::vector<int> ids) {
  auto st = c.CheckPerms(path, ids);
  return st ? Error() : st.error();
}

TEST(PermChecker, Table) {
  auto root05 = NewPermissionChecker({dirList, fileGet});
  EXPECT_FALSE(Check(*root05, "/a/b/c.txt", {fileGet}));
  EXPECT_TRUE(Check(*root05, "/a/b/c.txt", {filePut}) == ErrDeniedFilePut);
  EXPECT_TRUE(Check(*root05, "/a", {filePut, fileGet}) == ErrDeniedFilePut);
  EXPECT_TRUE(Check(*root05, "/a", {fileModify, filePut}) == ErrDeniedFileModify)
      << "first missing";
  EXPECT_TRUE(Check(*root05, "/a", {12}) == ErrUnknownPermission);
  EXPECT_FALSE(Check(*root05, "/a", {}));

  auto c = NewPermissionChecker(All());
  c->AddPath("/pub", {dirList});
  c->AddPath("/pub/*.tmp", {dirList, fileGet, filePut});
  EXPECT_FALSE(Check(*c, "/pub/a.tmp", {filePut})) << "a matching pattern decides";
  EXPECT_TRUE(Check(*c, "/pub/a.txt", {filePut}) == ErrDeniedFilePut);
  EXPECT_TRUE(Check(*c, "/pub/sub/a.tmp", {filePut}) == ErrDeniedFilePut)
      << "patterns do not reach deeper";
  EXPECT_FALSE(Check(*c, "/pubx/y", {filePut})) << "whole keys, not prefixes";
  EXPECT_TRUE(Check(*c, "/pub", {filePut}) == ErrDeniedFilePut);
  EXPECT_TRUE(NewPermissionCheckerFull()->CheckPerms("/x", {12}).error() == ErrUnknownPermission);

  auto none = NewPermissionChecker({});
  EXPECT_TRUE(Check(*none, "/x", {dirList}) == ErrDeniedDirList);
  EXPECT_FALSE(Check(*none, "/x", {}));
}

TEST(PermChecker, AddRemoveAndRelativePaths) {
  auto c = NewPermissionChecker(All());
  c->RemovePath("/");
  EXPECT_FALSE(Check(*c, "/x", {symlink}));
  c->AddPath("", {});
  EXPECT_FALSE(Check(*c, "/x", {symlink}));
  c->AddPath("/a", {dirList});
  c->AddPath("/a", {fileGet});  // replaces, does not merge
  EXPECT_TRUE(Check(*c, "/a/x", {dirList}) == ErrDeniedDirList);
  c->RemovePath("/a");
  EXPECT_FALSE(Check(*c, "/a/x", {dirList}));
  auto rel = NewPermissionChecker({});
  rel->AddPath("a", {fileGet});
  EXPECT_FALSE(Check(*rel, "a/b", {fileGet}));
}

TEST(PermChecker, OverlappingPatternsMostSpecificWins) {
  // Added in both orders: the outcome is the same.
  for (bool reversed : {false, true}) {
    auto c = NewPermissionChecker({});
    std::vector<std::pair<std::string, std::vector<int>>> entries = {
        {"/in/*", {dirList}},
        {"/in/*.csv", {dirList, fileGet}},
        {"/in/report-*.csv", {fileDelete}}};
    if (reversed) std::reverse(entries.begin(), entries.end());
    for (auto& [p, ids] : entries) c->AddPath(p, ids);
    EXPECT_FALSE(Check(*c, "/in/report-1.csv", {fileDelete}));
    EXPECT_TRUE(Check(*c, "/in/report-1.csv", {fileGet}) == ErrDeniedFileGet);
    EXPECT_FALSE(Check(*c, "/in/a.csv", {fileGet}));
    EXPECT_TRUE(Check(*c, "/in/a.txt", {fileGet}) == ErrDeniedFileGet);
  }
  // Same specificity: the first added wins.
  auto c = NewPermissionChecker({});
  c->AddPath("/x/a?", {fileGet});
  c->AddPath("/x/?b", {filePut});
  EXPECT_FALSE(Check(*c, "/x/ab", {fileGet}));
  EXPECT_TRUE(MoreSpecificPattern("/a/b*", "/a/*"));
  EXPECT_TRUE(MoreSpecificPattern("/a/?", "/a/*"));
}

TEST(PermChecker, IgnoreCase) {
  auto c = NewPermissionChecker(All());
  c->AddPath("/Data", {dirList});
  c->AddPath("/data", {dirList, fileGet});
  c->IgnoreCase();
  c->IgnoreCase();
  EXPECT_TRUE(Check(*c, "/DATA/x", {fileGet}) == ErrDeniedFileGet);
  EXPECT_TRUE(Check(*c, "/data/x", {fileGet}) == ErrDeniedFileGet);
  c->AddPath("/other", {});
  EXPECT_TRUE(Check(*c, "/OTHER/y", {dirList}) == ErrDeniedDirList);
}

TEST(PermChecker, ContainersAndRename) {
  EXPECT_EQ(PermContainer(""), "/");
  EXPECT_EQ(PermContainer("/"), "/");
  EXPECT_EQ(PermContainer("a/b"), "/a");
  EXPECT_EQ(PermContainer("/a/../../b/c/"), "/b");
  auto c = NewPermissionChecker({});
  c->AddPath("/a", {dirRename});
  c->AddPath("/b", {dirRename});
  EXPECT_TRUE(CheckRenamePerms(*c, "/a/x", "/b/y", true));
  EXPECT_TRUE(CheckRenamePerms(*c, "/a/x", "/b/y", false).error() == ErrDeniedFileRename);
  c->AddPath("/b", {});
  EXPECT_TRUE(CheckRenamePerms(*c, "/a/x", "/b/y", true).error() == ErrDeniedDirRename);
  EXPECT_TRUE(c->CheckPermsForContainer("a/z", {dirRename}));
}

TEST(PermChecker, ConcurrentChecksAndChanges) {
  auto c = NewPermissionChecker(All());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      c->AddPath("/w/" + std::to_string(i % 10) + "*", {dirList});
      c->RemovePath("/w/" + std::to_string((i + 5) % 10) + "*");
    }
    stop = true;
  });
  while (!stop) EXPECT_FALSE(Check(*c, "/r/x", {fileGet}));
  writer.join();
}

}  // namespace
}  // namespace storlay
