#include "kitbag/dirlist.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>

#include "kitbag/oserror.h"
#include "platform/testing/temp_dir.h"

namespace kitbag {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DirListTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  void Touch(const std::string& rel, const std::string& content = "") {
    std::ofstream(P(rel)) << content;
  }
  platform::testing::TempDir tmp_{"dirlist"};
  fs::path dir_ = tmp_.path();
};

TEST_F(DirListTest, EmptyFolderAndEntryKinds) {
  auto empty = readDirectory(platform::Background(), dir_.string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Touch("file", "12345");
  fs::create_directory(P("sub"));
  fs::create_directory_symlink(P("sub"), P("link"));
  fs::permissions(P("file"), fs::perms::owner_read);
  auto [ctx, cancel] = WithProgressDeadline(platform::Background(), 0s);
  auto list = readDirectory(ctx, dir_.string());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  for (const FileInfo& fi : *list) {
    if (fi.Name() == "file") {
      EXPECT_EQ(fi.Size(), 5);
      EXPECT_EQ(fi.Mode(), 0400u);
      EXPECT_FALSE(fi.IsDir());
    } else if (fi.Name() == "sub") {
      EXPECT_TRUE(fi.IsDir());
    } else {
      EXPECT_EQ(fi.Name(), "link");
      EXPECT_FALSE(fi.IsDir()) << "links never carry the directory flag";
      EXPECT_TRUE(fi.Mode() & ModeSymlink);
    }
  }
  EXPECT_EQ(ProgressOf(ctx)->Count(), 5u) << "three entries plus . and ..";
  cancel();
}

TEST_F(DirListTest, MissingFolderIsPathError) {
  auto r = readDirectory(platform::Background(), P("none"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(r.error().Message(), "open " + P("none") + ": no such file or directory");
}

class ScriptedSource : public DirEntrySource {
 public:
  explicit ScriptedSource(std::vector<std::string> names) : names_(names.begin(), names.end()) {}
  Result<std::optional<FileInfo>> Next() override {
    if (names_.empty()) return std::optional<FileInfo>();
    std::string n = names_.front();
    names_.pop_front();
    return std::optional<FileInfo>(FileInfo(n, 0, 0, {}));
  }

 private:
  std::deque<std::string> names_;
};

TEST(DirList, ImplausibleListings) {
  ScriptedSource dup({".", "..", "a", "b", "a", "c"});
  auto r = collectDirEntries(platform::Background(), dup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrImplausibleListing));
  EXPECT_EQ(r.error().Message(),
            "the storage returned a directory listing that cannot be right: \"a\" was returned a "
            "second time after 2 entries");
  ScriptedSource unnamed({"a", ""});
  r = collectDirEntries(platform::Background(), unnamed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the storage returned a directory listing that cannot be right: an entry without a "
            "name after 1 entries");
  ScriptedSource dots({".", ".."});
  r = collectDirEntries(platform::Background(), dots);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(DirList, EndedContextStopsCollection) {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  ScriptedSource s({"a"});
  auto r = collectDirEntries(ctx, s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == platform::ErrCanceled);
}

// A thread control whose cancel wakes the blocked call only when allowed.
class FakeThreadIO : public ThreadIO {
 public:
  explicit FakeThreadIO(bool honours) : honours_(honours) {}
  uint64_t current() override { return 7; }
  void cancel(uint64_t id) override {
    EXPECT_EQ(id, 7u);
    ++cancels;
    if (honours_) woken = true;
  }
  std::atomic<int> cancels{0};
  std::atomic<bool> woken{false};

 private:
  bool honours_;
};

TEST(DirList, RunCancellableHonouredCancel) {
  auto tio = std::make_shared<FakeThreadIO>(true);
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 50ms);
  std::function<Result<int>()> call = [tio]() -> Result<int> {
    while (!tio->woken) std::this_thread::sleep_for(1ms);
    return platform::Fail(Errno(EINTR));
  };
  auto r = runCancellable<int>(ctx, call, *tio, 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "context deadline exceeded: interrupted system call");
  cancel();
}

TEST(DirList, RunCancellableAbandonsAfterGrace) {
  static FakeThreadIO tio(false);  // outlives the abandoned call
  static std::atomic<bool> release{false};
  release = false;
  auto started = std::make_shared<std::promise<void>>();
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  std::function<Result<int>()> call = [started]() -> Result<int> {
    started->set_value();
    while (!release) std::this_thread::sleep_for(1ms);
    return 1;
  };
  std::thread canceller([c = cancel, running = started->get_future()] {
    running.wait();  // the call is under way: cancel it
    c();
  });
  auto start = Clock::now();
  auto r = runCancellable<int>(ctx, call, tio, 300ms);
  auto took = Clock::now() - start;
  canceller.join();
  release = true;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::ErrCanceled));
  EXPECT_EQ(r.error().Message(),
            "context canceled: the storage did not answer and did not honor the cancellation");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_GE(tio.cancels.load(), 2) << "cancelled at once and again on every tick";
}

TEST(DirList, RunCancellableEndedContextDoesNotRun) {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  bool ran = false;
  std::function<Result<int>()> call = [&ran]() -> Result<int> {
    ran = true;
    return 1;
  };
  auto r = runCancellable<int>(ctx, call, SignalThreadIO(), 2s);
  EXPECT_FALSE(r);
  EXPECT_FALSE(ran);
  auto direct = runCancellable<int>(
      platform::Background(), [] { return Result<int>(5); }, SignalThreadIO(), 2s);
  EXPECT_EQ(*direct, 5);
}

TEST(DirList, SignalInterruptsBlockedRead) {
  // A read on an empty pipe blocks; the signal ends it with EINTR.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 50ms);
  std::function<Result<int>()> call = [fd = fds[0]]() -> Result<int> {
    char c;
    if (::read(fd, &c, 1) < 0) return platform::Fail(Errno(errno));
    return 1;
  };
  auto r = runCancellable<int>(ctx, call, SignalThreadIO(), 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded: interrupted system call");
  ::close(fds[0]);
  ::close(fds[1]);
  cancel();
}

TEST_F(DirListTest, BufferedReadDirAndGlob) {
  Touch("b.txt", "bb");
  Touch("a.txt", "a");
  Touch("c.log");
  fs::create_directory(P("d.txt"));
  auto file = BufferedReadDir(P("a.txt"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "not a directory: " + P("a.txt"));
  auto all = BufferedReadDir(dir_.string() + "/");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  auto txt = BufferedReadDirContext(platform::Background(), P("*.txt"));
  ASSERT_TRUE(txt) << txt.error().Message();
  ASSERT_EQ(txt->size(), 3u);
  EXPECT_EQ((*txt)[0].Name(), "a.txt");
  EXPECT_EQ((*txt)[1].Name(), "b.txt");
  EXPECT_EQ((*txt)[1].Size(), 2);
  EXPECT_TRUE((*txt)[2].IsDir());
  auto none = GlobContext(platform::Background(), P("nothere/*.txt"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto exact = GlobContext(platform::Background(), P("c.log"));
  ASSERT_EQ(exact->size(), 1u);
  auto miss = BufferedReadDir(P("none"));
  ASSERT_FALSE(miss);
  EXPECT_TRUE(IsNotExist(miss.error()));
}

TEST(DirList, GlobDirOf) {
  EXPECT_EQ(globDirOf(PathStyle::Posix, ""), ".");
  EXPECT_EQ(globDirOf(PathStyle::Posix, "/"), "/");
  EXPECT_EQ(globDirOf(PathStyle::Posix, "/a/b/"), "/a/b");
  EXPECT_EQ(globDirOf(PathStyle::Windows, "C:"), "C:.");
  EXPECT_EQ(globDirOf(PathStyle::Windows, "C:\\"), "C:\\");
  EXPECT_EQ(globDirOf(PathStyle::Windows, "C:\\logs\\"), "C:\\logs");
}

TEST(DirList, ModeWordRules) {
  struct C {
    uint32_t attrs, tag;
    FileMode current, legacy;
  } cases[] = {
      {0x10, 0, ModeDir | 0777, ModeDir | 0777},
      {0x1, 0, 0444, 0444},
      {0x400 | 0x10, kTagSymlink, ModeSymlink | 0666, ModeSymlink | 0666},
      {0x400 | 0x10, kTagMountPoint, ModeIrregular | 0666, ModeSymlink | 0666},
      {0x400 | 0x10, kTagAfUnix, ModeSocket | ModeDir | 0777, ModeSocket | ModeDir | 0777},
      {0x400 | 0x10, kTagDedup, ModeDir | 0777, ModeDir | 0777},
      {0x400 | 0x10, 0xA0000019, ModeIrregular | 0666, ModeDir | 0777},  // a name surrogate
      {0x400 | 0x10, 0x80000017, ModeIrregular | ModeDir | 0777, ModeDir | 0777},
      {0x400, 0x80000017, ModeIrregular | 0666, ModeIrregular | 0666},
  };
  for (auto& c : cases) {
    EXPECT_EQ(FindDataMode(c.attrs, c.tag, false), c.current)
        << std::hex << c.attrs << " " << c.tag;
    EXPECT_EQ(FindDataMode(c.attrs, c.tag, true), c.legacy) << std::hex << c.attrs << " " << c.tag;
  }
  EXPECT_TRUE(LegacyLinkRuleFrom("a=1, legacylink=0", ""));
  EXPECT_FALSE(LegacyLinkRuleFrom("legacylink=0,legacylink=1", ""));
  EXPECT_TRUE(LegacyLinkRuleFrom("", "legacylink=0"));
  EXPECT_FALSE(LegacyLinkRuleFrom("legacylink=1", "legacylink=0"));
  EXPECT_FALSE(LegacyLinkRuleFrom("", ""));
}

TEST_F(DirListTest, SocketEntryIsNotADirectory) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = P("sock");
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto list = readDirectory(platform::Background(), dir_.string());
  ::close(s);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Mode() & ModeSocket);
  EXPECT_FALSE((*list)[0].IsDir());
}

}  // namespace
}  // namespace kitbag
