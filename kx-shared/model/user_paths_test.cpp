#include <gtest/gtest.h>

#include "kx-shared/model/user.h"

namespace kxshared::model {
namespace {

// No log sink: the trace lines are dropped.
const ModelServices kServices;

User WithHome(std::vector<std::string> perms) {
  User u;
  u.ID = "bob";
  u.Home = {"home", std::move(perms), false, ""};
  return u;
}

TEST(UserPaths, HomeOnly) {
  User u = WithHome({"dirList", "fileGet"});
  EXPECT_TRUE(u.HasPermissionsForPathEx(kServices, "/a/b/file", "fileGet", false, false));
  EXPECT_TRUE(u.HasPermissionsForPathEx(kServices, "/a/b/file", "fileGet", true, false));
  EXPECT_FALSE(u.HasPermissionsForPathEx(kServices, "/a/b/file", "filePut", true, false));
  EXPECT_FALSE(u.HasPermissionsForPath(kServices, "/a/b/file", "fileget", false));  // exact words
  EXPECT_EQ(u.GetPermissionsByPath("/x/y"), (std::vector<std::string>{"dirList", "fileGet"}));
  EXPECT_EQ(u.GetPermissionsByPath("\\x\\..\\..\\y"), u.Home.Permissions);
}

TEST(UserPaths, OverridesReplaceFolderLists) {
  User u = WithHome({"dirList"});
  u.VirtualFolders["/pub"] = {"pubfs", {"fileGet"}, true, ""};
  u.PermissionOverride["/pub/in"] = {{"filePut"}};
  struct Case {
    const char* path;
    const char* perm;
    bool parent;
    bool want;
  } cases[] = {
      {"/pub/in/f", "filePut", true, true},
      {"/pub/f", "filePut", true, false},
      {"/pub/in/f", "fileGet", true, false},
      {"/pub/f", "fileGet", true, true},
      {"/pub", "fileGet", false, true},
      {"/pub", "fileGet", true, false},  // the parent of /pub is the home
      {"/other", "dirList", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u.HasPermissionsForPathEx(kServices, c.path, c.perm, c.parent, false), c.want)
        << c.path << " " << c.perm << " parent=" << c.parent;
  }
  EXPECT_EQ(u.GetPermissionsByPath("/pub/in/deeper/x"), std::vector<std::string>{"filePut"});
}

TEST(UserPaths, WildcardOverridesIgnoreTheParentFlag) {
  User u = WithHome({});
  u.PermissionOverride["/logs/*.log"] = {{"fileGet"}};
  EXPECT_TRUE(u.HasPermissionsForPathEx(kServices, "/logs/a.log", "fileGet", true, false));
  EXPECT_TRUE(u.HasPermissionsForPathEx(kServices, "/logs/a.log", "fileGet", false, false));
  EXPECT_FALSE(u.HasPermissionsForPathEx(kServices, "/logs/sub/a.log", "fileGet", false, false));
  EXPECT_TRUE(u.HasPermissionsForPathEx(kServices, "/LOGS/A.LOG", "fileGet", false, true));
}

TEST(UserPaths, OverridesBeatDeeperFolders) {
  User u = WithHome({});
  u.PermissionOverride["/data"] = {{"dirList"}};
  u.VirtualFolders["/data/in"] = {"infs", {"filePut"}, true, ""};
  EXPECT_TRUE(u.HasPermissionsForPathEx(kServices, "/data/in/x", "dirList", false, false));
  EXPECT_FALSE(u.HasPermissionsForPathEx(kServices, "/data/in/x", "filePut", false, false));
  EXPECT_TRUE(u.HasPermissionsForPathEx(kServices, "/data/in", "dirList", true, false));
}

TEST(UserPaths, IgnoreCaseFoldsPaths) {
  User u = WithHome({"dirList"});
  u.VirtualFolders["/pub"] = {"pubfs", {"fileGet"}, true, ""};
  EXPECT_TRUE(u.HasPermissionsForPathEx(kServices, "/PUB/file", "fileGet", false, true));
  EXPECT_FALSE(u.HasPermissionsForPathEx(kServices, "/PUB/file", "fileGet", false, false));
  EXPECT_EQ(u.GetPermissionsByPathEx("/Pub/x", true), std::vector<std::string>{"fileGet"});
  // The deepest key wins; the longer of two containing keys is chosen.
  u.VirtualFolders["/pub/deep"] = {"deepfs", {"fileDelete"}, true, ""};
  EXPECT_EQ(u.GetPermissionsByPath("/pub/deep/x"), std::vector<std::string>{"fileDelete"});
}

TEST(UserPaths, VfsForPath) {
  User u = WithHome({});
  u.VirtualFolders["/a"] = {"afs", {}, true, ""};
  u.VirtualFolders["/a/b"] = {"bfs", {}, true, ""};
  EXPECT_EQ(u.GetVFSIDForPath("/a/b/c"), (std::pair<std::string, std::string>{"/a/b", "bfs"}));
  EXPECT_EQ(u.GetVFSIDForPath("/a/b"), (std::pair<std::string, std::string>{"/a", "afs"}));
  EXPECT_EQ(u.GetVFSIDForPath("/z"), (std::pair<std::string, std::string>{"/", "home"}));

  ModelServices svc;
  svc.kv = std::make_shared<MemoryKVStore>();
  for (const char* id : {"home", "afs", "bfs"}) {
    ASSERT_TRUE(KVUpsert(svc, "KX_s", "VFS", id, Doc{{"_id", id}, {"name", id}}));
  }
  struct Case {
    const char* path;
    const char* mount;
    const char* id;
  } cases[] = {{"/a/b/c", "/a/b", "bfs"}, {"/a/b", "/a/b", "bfs"}, {"/a/c", "/a", "afs"},
               {"/a", "/a", "afs"},       {"a", "/a", "afs"},      {"/z", "/", "home"},
               {"/", "/", "home"},        {"", "/", "home"},       {".", "/", "home"}};
  for (const auto& c : cases) {
    VirtualFileSystem v;
    auto mount = u.GetVirtualFsForPath(svc, "s", c.path, v);
    ASSERT_TRUE(mount) << c.path;
    EXPECT_EQ(*mount, c.mount) << c.path;
    EXPECT_EQ(v.ID, c.id) << c.path;
    EXPECT_EQ(v.SymlinkPolicy, "anywhere");
  }
  VirtualFileSystem v;
  u.Home.VFSID = "gone";
  EXPECT_TRUE(u.GetVirtualFsForPath(svc, "s", "/", v).error().Is(quilla::ErrDocumentNotFound));
}

TEST(UserPaths, ListingsShowVisibleFolders) {
  User u = WithHome({});
  u.VirtualFolders["/a/b"] = {"x", {}, true, ""};
  u.VirtualFolders["/c"] = {"x", {}, true, ""};
  u.VirtualFolders["/hidden"] = {"x", {}, false, ""};
  EXPECT_EQ(u.GetVirtualFoldersInPath("/"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(u.GetVirtualFoldersInPath("/a"), std::vector<std::string>{"b"});
  EXPECT_TRUE(u.GetVirtualFoldersInPath("/c").empty());
}

TEST(UserPaths, StepsTowardNestedMounts) {
  User u = WithHome({});
  u.VirtualFolders["/a/b/c"] = {"x", {}, true, ""};
  EXPECT_TRUE(u.IsVirtualFolderStep("/a", false));
  EXPECT_TRUE(u.IsVirtualFolderStep("/a/b", false));
  EXPECT_FALSE(u.IsVirtualFolderStep("/a/b/c", false));
  EXPECT_TRUE(u.IsVirtualFolderMountPoint("/a/b/c", false));
  EXPECT_FALSE(u.IsVirtualFolderStep("/", false));
  EXPECT_FALSE(u.IsVirtualFolderMountPoint("/", false));
  EXPECT_EQ(u.VirtualFolderStepAt("/a/x", false), std::optional<std::string>("/a"));
  EXPECT_EQ(u.VirtualFolderStepAt("/a/b/x", false), std::optional<std::string>("/a/b"));
  EXPECT_EQ(u.VirtualFolderStepAt("/q", false), std::nullopt);
  EXPECT_EQ(u.VirtualFolderStepAt("/a/b/c/d", false), std::nullopt);  // inside the mount
  EXPECT_TRUE(u.HasVirtualFolderSteps());
  // Windows folding: case and trailing dots do not matter.
  EXPECT_TRUE(u.IsVirtualFolderStep("/A/B.", true));
  EXPECT_TRUE(u.IsVirtualFolderMountPoint("/a/B/c", true));
  EXPECT_EQ(u.VirtualFolderStepAt("/A/x", true), std::optional<std::string>("/A"));

  User flat = WithHome({});
  flat.VirtualFolders["/c"] = {"x", {}, true, ""};
  EXPECT_FALSE(flat.HasVirtualFolderSteps());
}

TEST(UserPaths, PermissionTexts) {
  EXPECT_EQ(VFSPermissionListToString({"fileDelete", "dirList", "fileDelete", "bogus"}),
            "list directories, delete files");
  EXPECT_EQ(VFSPermissionListToString({}), "");
  EXPECT_EQ(PermissionWords().size(), 12u);
}

TEST(UserPaths, DirsForPath) {
  EXPECT_EQ(GetDirsForPath("a/b/"), (std::vector<std::string>{"/a/b", "/a", "/"}));
  EXPECT_EQ(GetDirsForPath(""), std::vector<std::string>{"/"});
  EXPECT_EQ(EnsureCleanRootBasedPosixPath("."), "/");
  EXPECT_EQ(EnsureCleanRootBasedPosixPath("x/./y//"), "/x/y");
}

}  // namespace
}  // namespace kxshared::model
