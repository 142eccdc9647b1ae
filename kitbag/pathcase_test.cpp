#include "kitbag/pathcase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "kitbag/oserror.h"
#include "platform/testing/temp_dir.h"

namespace kitbag {
namespace {

namespace fs = std::filesystem;
constexpr PathStyle W = PathStyle::Windows;

TEST(PathCase, FoldPathWin32) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Docs/Report.txt:Zone.Identifier", "/DOCS/REPORT.TXT"},
      {"/a. .", "/A"},
      {"/../x", "/../X"},
      {"/:word", "/:WORD"},
      {"", ""},
      {"//a//", "//A//"},
      {"/...", "/..."},
      {"/straße/é", "/STRAßE/É"},  // simple mapping: ß has no single upper form
  };
  for (auto [in, want] : cases) EXPECT_EQ(FoldPathWin32(in), want) << in;
  EXPECT_EQ(FoldPathCase("ǆ ω"), "Ǆ Ω");
}

TEST(PathCase, ContainmentWindows) {
  struct C {
    const char *root, *path;
    bool want;
  } cases[] = {
      {"C:\\", "c:\\x", true},
      {"C:\\Data", "C:\\Database", false},
      {"", "C:\\x", false},
      {"C:\\x", "", false},
      {"C:\\Data\\", "c:\\DATA", true},
      {"C:\\Data", "c:\\data\\x", true},
      {"\\\\h\\s", "\\\\H\\S\\x", true},
      {"C:\\Data", "C:\\Data\\..\\x", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(IsPathInsideRoot(c.root, c.path, W), c.want) << c.root << " " << c.path;
}

TEST(PathCase, ContainmentPosixIsCaseSensitive) {
  EXPECT_TRUE(IsPathInsideRoot("/srv/root", "/srv/root/a"));
  EXPECT_TRUE(IsPathInsideRoot("/srv/root/", "/srv/root"));
  EXPECT_TRUE(IsPathInsideRoot("/", "/etc"));
  EXPECT_FALSE(IsPathInsideRoot("/srv/root", "/srv/rootx"));
  EXPECT_FALSE(IsPathInsideRoot("/srv/root", "/srv/ROOT/a")) << "a different folder on Linux";
  EXPECT_FALSE(IsPathInsideRoot("/srv/root", "/srv/root/../x"));
}

TEST(PathCase, RelPathTable) {
  struct C {
    PathStyle s;
    const char *base, *targ, *want;  // want null: an error
  } cases[] = {
      {W, "\\\\host\\share", "\\\\host\\share\\", "."},
      {W, "C:\\a", "D:\\a", nullptr},
      {W, "C:\\a\\b", "c:\\A\\c", "..\\c"},
      {W, "C:\\a", "C:\\a\\b\\c", "b\\c"},
      {W, "C:\\a", "a", nullptr},
      {W, "C:\\A", "c:\\a", "."},
      {PathStyle::Posix, "/a/b", "/a/c/d", "../c/d"},
      {PathStyle::Posix, "/a", "/A/x", "../A/x"},
      {PathStyle::Posix, "/a", "b", nullptr},
      {PathStyle::Posix, "../a", "b", nullptr},
      {PathStyle::Posix, "/", "/x/y", "x/y"},
      {PathStyle::Posix, "/x", "/x/", "."},
  };
  for (auto& c : cases) {
    Result<std::string> r = RelPath(c.base, c.targ, c.s);
    if (!c.want) {
      EXPECT_FALSE(r) << c.base << " -> " << c.targ;
      if (!r) {
        EXPECT_NE(r.error().Message().find(c.targ), std::string::npos);
      }
    } else {
      ASSERT_TRUE(r) << c.base << " -> " << c.targ << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.base << " -> " << c.targ;
    }
  }
  EXPECT_TRUE(relNeverReturns(W, "\\\\host\\share", "\\\\host\\share\\"));
  EXPECT_FALSE(relNeverReturns(W, "C:\\a", "C:\\b"));
}

TEST(PathCase, LongPathPrefix) {
  std::string p247 = "C:\\" + std::string(244, 'a');
  std::string p248 = p247 + "b";
  std::string unc248 = "\\\\h\\s\\" + std::string(242, 'x');
  ASSERT_EQ(p247.size(), 247u);
  ASSERT_EQ(unc248.size(), 248u);
  EXPECT_EQ(LongPathPrefix(p247), p247);
  EXPECT_EQ(LongPathPrefix(p248), "\\\\?\\" + p248);
  EXPECT_EQ(LongPathPrefix(unc248), "\\\\?\\UNC\\" + unc248.substr(2));
  EXPECT_EQ(LongPathPrefix("\\\\?\\" + p248), "\\\\?\\" + p248);
}

// A Windows volume described as a table: full path (lower case) -> stored
// entry; a trailing "@" marks a link (a junction).
class FakeVolume {
 public:
  void Add(std::string stored, bool link = false, std::string target = {}) {
    entries_[FoldPathLower(stored)] = {stored, link, target};
  }
  EntryLookup Lookup() const {
    return [this](const std::string& p) -> Result<StoredEntry> {
      auto it = entries_.find(FoldPathLower(lexpath::Clean(W, p)));
      if (it == entries_.end()) return platform::Fail(ErrNotExist);
      return StoredEntry{lexpath::Base(W, it->second.stored), it->second.link};
    };
  }
  LinkOps Ops() const {
    return {[this](const std::string& p) -> Result<bool> {
              auto it = entries_.find(FoldPathLower(lexpath::Clean(W, p)));
              if (it == entries_.end()) return platform::Fail(ErrNotExist);
              return it->second.link;
            },
            [this](const std::string& p) -> Result<std::string> {
              return entries_.at(FoldPathLower(lexpath::Clean(W, p))).target;
            }};
  }

 private:
  struct E {
    std::string stored;
    bool link;
    std::string target;
  };
  std::map<std::string, E> entries_;
};

TEST(PathCase, StoredNamesWindowsTable) {
  FakeVolume v;
  v.Add("C:\\Data\\Reports");
  v.Add("C:\\Data\\Reports\\Q1.txt");
  auto spell = [&](const char* rel) {
    return spellAndCheckElements(W, "C:\\Data", rel, v.Lookup());
  };
  auto r = spell("reports\\q1.TXT");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "Reports\\Q1.txt");
  EXPECT_TRUE(r->linkFree);
  r = spell("reports\\q2.TXT");
  EXPECT_EQ(r->path, "Reports\\q2.TXT");
  EXPECT_TRUE(r->linkFree);
  r = spell("reports\\*.txt");
  EXPECT_EQ(r->path, "Reports\\*.txt");
  EXPECT_FALSE(r->linkFree);
  r = spell(".");
  EXPECT_EQ(r->path, "");
  EXPECT_TRUE(r->linkFree);

  FakeVolume j;
  j.Add("C:\\Data\\Reports", true, "C:\\Elsewhere");
  j.Add("C:\\Data\\Reports\\Q1.txt");
  r = spellAndCheckElements(W, "C:\\Data", "reports\\q1.TXT", j.Lookup());
  EXPECT_EQ(r->path, "Reports\\Q1.txt");
  EXPECT_FALSE(r->linkFree);

  EntryLookup failing = [](const std::string& p) -> Result<StoredEntry> {
    return platform::Fail(PathErr("FindFirstFile", p, EACCES));
  };
  r = spellAndCheckElements(W, "C:\\Data", "x", failing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsPermission(r.error()));
}

TEST(PathCase, ResolveLinksWindowsTable) {
  FakeVolume v;
  v.Add("C:\\R\\a");
  // A chain of links l1 -> l2 -> ... -> l40 -> a
  for (int i = 1; i <= 41; ++i)
    v.Add("C:\\R\\l" + std::to_string(i), true, i == 41 ? "a" : "C:\\R\\l" + std::to_string(i + 1));
  v.Add("C:\\R\\out", true, "D:\\Other");
  auto res = resolveLinksUnder(W, "C:\\R", "l2\\x", {}, v.Ops());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->path, "C:\\R\\a\\x");
  EXPECT_TRUE(res->inside);
  EXPECT_TRUE(res->followed);
  res = resolveLinksUnder(W, "C:\\R", "l1", {}, v.Ops());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error() == ErrTooManyLinks);
  res = resolveLinksUnder(W, "C:\\R", "out\\y\\z", {}, v.Ops());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->path, "D:\\Other\\y\\z");
  EXPECT_FALSE(res->inside);
  Error refused = platform::errors::New("refused");
  res = resolveLinksUnder(
      W, "C:\\R", "out",
      [&](const std::string& t) {
        EXPECT_EQ(t, "D:\\Other");
        return refused;
      },
      v.Ops());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error() == refused);
  res = resolveLinksUnder(W, "C:\\R", "missing\\z", {}, v.Ops());
  EXPECT_EQ(res->path, "C:\\R\\missing\\z");
  EXPECT_FALSE(res->followed);
}

// The same rules on a real tree, with symbolic links for junctions.
class PathCaseTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_ / "root").string();
    fs::create_directories(root_ + "/Reports");
    std::ofstream(root_ + "/Reports/Q1.txt") << "q1";
    fs::create_directories(dir_ / "outside");
  }
  platform::testing::TempDir tmp_{"pathcase"};
  fs::path dir_ = tmp_.path();
  std::string root_;
};

TEST_F(PathCaseTree, StoredNamesAndLinkFlag) {
  auto r = OnDiskSpellingLinks(root_, "Reports/Q1.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "Reports/Q1.txt");
  EXPECT_TRUE(r->linkFree);
  r = OnDiskSpellingLinks(root_, "reports/q1.TXT");
  EXPECT_EQ(r->path, "reports/q1.TXT") << "Linux names compare exactly";
  r = OnDiskSpellingLinks(root_, "reports/q1.TXT", /*foldCase=*/true);
  EXPECT_EQ(r->path, "Reports/Q1.txt");
  fs::create_directory_symlink(root_ + "/Reports", root_ + "/Link");
  r = OnDiskSpellingLinks(root_, "Link/Q1.txt");
  EXPECT_EQ(r->path, "Link/Q1.txt");
  EXPECT_FALSE(r->linkFree);
  r = OnDiskSpellingLinks(root_, "Reports/none/x");
  EXPECT_EQ(r->path, "Reports/none/x");
  EXPECT_TRUE(r->linkFree);
}

TEST_F(PathCaseTree, ResolveChainOutsideAndRestart) {
  // Chain of 40 links inside the root resolves; 41 fails.
  for (int i = 1; i <= 41; ++i) {
    std::string target = i == 41 ? "Reports" : root_ + "/l" + std::to_string(i + 1);
    fs::create_symlink(target, root_ + "/l" + std::to_string(i));
  }
  auto r = ResolveLinksUnder(root_, "l2/Q1.txt");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->path, root_ + "/Reports/Q1.txt");
  EXPECT_TRUE(r->inside);
  EXPECT_TRUE(r->followed);
  r = ResolveLinksUnder(root_, "l1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrTooManyLinks);
  EXPECT_EQ(r.error().Message(), "too many levels of symbolic links");

  // A link out of the root ends the walk there, nothing beyond is examined.
  fs::create_directory_symlink(dir_ / "outside", root_ + "/out");
  r = ResolveLinksUnder(root_, "out/a/b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, (dir_ / "outside/a/b").string());
  EXPECT_FALSE(r->inside);

  // A link whose target path holds another link inside the root: restart.
  fs::create_directory_symlink("Reports", root_ + "/rep");
  fs::create_directory_symlink(root_ + "/rep", root_ + "/via");
  r = ResolveLinksUnder(root_, "via/Q1.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, root_ + "/Reports/Q1.txt");

  // The whole path from the volume root, the root itself reached by a link.
  fs::create_directory_symlink(root_, dir_ / "rootlink");
  r = ResolveLinks((dir_ / "rootlink/Reports").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, root_ + "/Reports");
}

TEST_F(PathCaseTree, RelativeClimbIsRefused) {
  auto r = ResolveLinksUnder(root_, "../outside");
  EXPECT_FALSE(r);
}

TEST(PathCase, InvalidName) {
  EXPECT_TRUE(IsInvalidName(PathErr("lstat", "x", ENAMETOOLONG)));
  EXPECT_FALSE(IsInvalidName(PathErr("lstat", "x", ENOENT)));
  auto r = StoredEntryOnDisk("/tmp/" + std::string(300, 'n'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
}

}  // namespace
}  // namespace kitbag
