#include "kitbag/treewalk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kitbag/oserror.h"
#include "platform/testing/temp_dir.h"

namespace kitbag {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TreeTest : public ::testing::Test {
 protected:
  // Folders a test made unreadable become removable again.
  void TearDown() override {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir_, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  void Touch(const std::string& rel, const std::string& content = "x") {
    fs::create_directories(fs::path(P(rel)).parent_path());
    std::ofstream(P(rel)) << content;
  }
  std::vector<std::string> Walk(
      const std::string& root,
      std::function<Error(const std::string&, const FileInfo*)> decide = {}) {
    std::vector<std::string> seen;
    Error err = WalkContext(
        platform::Background(), root,
        [&](const std::string& p, const FileInfo* fi, const Error& e) -> Error {
          seen.push_back(fs::path(p).lexically_relative(dir_).string() + (e ? "!" : ""));
          return decide ? decide(p, fi) : Error();
        });
    EXPECT_FALSE(err) << err.Message();
    return seen;
  }
  platform::testing::TempDir tmp_{"tree"};
  fs::path dir_ = tmp_.path();
};

TEST_F(TreeTest, WalkOrderAndLinksNotEntered) {
  Touch("t/B");
  Touch("t/a");
  Touch("t/C/x");
  Touch("outside/secret");
  fs::create_directory_symlink(P("outside"), P("t/L"));
  std::vector<std::string> want = {"t", "t/B", "t/C", "t/C/x", "t/L", "t/a"};
  EXPECT_EQ(Walk(P("t")), want);
}

TEST_F(TreeTest, SkipDirAndSkipAll) {
  Touch("t/a/1");
  Touch("t/b");
  Touch("t/c");
  Touch("t/d/1");
  auto seen = Walk(P("t"), [&](const std::string& p, const FileInfo*) -> Error {
    if (p == P("t/a")) return SkipDir;
    return Error();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"t", "t/a", "t/b", "t/c", "t/d", "t/d/1"}));
  seen = Walk(P("t"), [&](const std::string& p, const FileInfo*) -> Error {
    if (p == P("t/d/1")) return SkipDir;  // a file: its remaining siblings are skipped
    if (p == P("t/b")) return SkipDir;
    return Error();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"t", "t/a", "t/a/1", "t/b"}));
  seen = Walk(P("t"), [&](const std::string& p, const FileInfo*) -> Error {
    return p == P("t/a/1") ? SkipAll : Error();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"t", "t/a", "t/a/1"}));
}

TEST_F(TreeTest, VisitorErrorsAndUnqueryableRoot) {
  Error stop = platform::errors::New("stop");
  const FileInfo* seenInfo = reinterpret_cast<const FileInfo*>(1);
  Error err = WalkContext(platform::Background(), P("none"),
                          [&](const std::string&, const FileInfo* fi, const Error& e) -> Error {
                            seenInfo = fi;
                            EXPECT_TRUE(IsNotExist(e));
                            return stop;
                          });
  EXPECT_EQ(seenInfo, nullptr);
  EXPECT_TRUE(err == stop);

  Touch("t/x");
  FolderReader failing = [](const Ctx&, const std::string& p) -> Result<std::vector<FileInfo>> {
    return platform::Fail(PathErr("open", p, EACCES));
  };
  int calls = 0;
  err = walkWith(
      platform::Background(), P("t"),
      [&](const std::string&, const FileInfo*, const Error& e) -> Error {
        ++calls;
        EXPECT_TRUE(IsPermission(e));
        return Error();  // carry on
      },
      failing);
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 1);
}

TEST_F(TreeTest, ProgressDeadlineEndsStalledWalkOnly) {
  for (int i = 0; i < 50; ++i) Touch("t/d" + std::to_string(i % 5) + "/f" + std::to_string(i));
  auto [ctx, cancel] = WithProgressDeadline(platform::Background(), 300ms);
  int n = 0;
  FolderReader slow = [](const Ctx& c, const std::string& p) {
    std::this_thread::sleep_for(20ms);  // slow but responsive
    return readDirectory(c, p);
  };
  Error err = walkWith(
      ctx, P("t"),
      [&](const std::string&, const FileInfo*, const Error&) -> Error {
        ++n;
        return Error();
      },
      slow);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 56);
  cancel();

  auto [ctx2, cancel2] = WithProgressDeadline(platform::Background(), 200ms);
  FolderReader stalled = [](const Ctx& c, const std::string&) -> Result<std::vector<FileInfo>> {
    c->Done().WaitFor(10s);
    return platform::Fail(ctxDone(c));
  };
  err = walkWith(
      ctx2, P("t"), [&](const std::string&, const FileInfo*, const Error& e) -> Error { return e; },
      stalled);
  EXPECT_TRUE(err.Is(ErrNoProgress)) << err.Message();
  cancel2();
}

TEST_F(TreeTest, RemoveAllCases) {
  EXPECT_FALSE(RemoveAllContext(platform::Background(), P("none")));
  EXPECT_FALSE(RemoveAllContext(platform::Background(), ""));
  Error dot = RemoveAllContext(platform::Background(), P("x/."));
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot.Message(), "RemoveAll " + P("x/.") + ": invalid argument");

  Touch("t/a/b/c");
  Touch("t/f");
  Touch("keep/precious");
  fs::create_directory_symlink(P("keep"), P("t/a/link"));
  EXPECT_FALSE(RemoveAllContext(platform::Background(), P("t") + "//"));
  EXPECT_FALSE(fs::exists(P("t")));
  EXPECT_TRUE(fs::exists(P("keep/precious"))) << "a link is removed as an entry, not followed";

  Touch("ro/x");
  fs::create_directory(P("ro/emptyro"));
  fs::permissions(P("ro/emptyro"), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(RemoveAllContext(platform::Background(), P("ro")));
  EXPECT_FALSE(fs::exists(P("ro")));
  EXPECT_FALSE(RemoveAllContext(platform::Background(),
                                "/" + std::string("nonexistent-kx-") + std::to_string(::getpid())));
}

TEST_F(TreeTest, RemoveAllContinuesPastFailures) {
  Touch("t/a/locked/x");
  Touch("t/b/y");
  std::string locked = P("t/a/locked");
  FolderReader reader = [&](const Ctx& c, const std::string& p) -> Result<std::vector<FileInfo>> {
    if (p == locked) return platform::Fail(PathErr("open", p, EACCES));
    return readDirectory(c, p);
  };
  Error err = removeAllWith(platform::Background(), P("t"), reader);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsPermission(err)) << err.Message();
  EXPECT_FALSE(fs::exists(P("t/b"))) << "entries after the failure are still removed";
  EXPECT_TRUE(fs::exists(P("t/a/locked/x")));
}

TEST_F(TreeTest, RemoveAllHonoursCancellation) {
  Touch("t/a");
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  Error err = RemoveAllContext(ctx, P("t"));
  EXPECT_TRUE(err == platform::ErrCanceled);
  EXPECT_TRUE(fs::exists(P("t/a")));
}

}  // namespace
}  // namespace kitbag
