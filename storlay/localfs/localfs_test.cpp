#include "storlay/localfs/localfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include "kitbag/pathcase.h"
#include "platform/testing/temp_dir.h"
#include "storlay/permchecker.h"
#include "storlay/staging/names.h"
#include "storlay/vfstest/conformance.h"

namespace storlay::localfs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A new folder for one conformance case, below a temporary folder that the
// test program removes when it ends.
std::string NewStorageFolder() {
  static platform::testing::TempDir base("localfs-conformance");
  static std::atomic<int> n{0};
  fs::path p = fs::path(base.path()) / ("case-" + std::to_string(n++));
  fs::create_directories(p);
  return p.string();
}

EndpointBreaker& TestBreaker() {
  static EndpointBreaker b(DefaultBreakerEnv());
  return b;
}

vfstest::Backend LocalBackend() {
  vfstest::Backend b;
  b.name = "localfs";
  b.newStorage = [] { return NewStorageFolder(); };
  b.open = [](const std::string& dir, PermissionCheckerPtr perms) -> Result<VirtualFSPtr> {
    auto fs = New({WithRoot(dir), WithPermissionChecker(perms), WithBreaker(&TestBreaker())});
    if (!fs) return platform::Fail(fs.error());
    return VirtualFSPtr(*fs);
  };
  b.drop = [](const std::string& dir) { fs::remove_all(dir); };
  b.secret = [](const std::string& dir) { return dir; };
  return b;
}

using vfstest::VFSConformance;
INSTANTIATE_TEST_SUITE_P(Local, VFSConformance, ::testing::Values(LocalBackend()),
                         [](const auto&) { return std::string("localfs"); });

class LocalFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_ + "/root";
    fs::create_directories(root_);
    fs::create_directories(base_ + "/outside");
    std::ofstream(base_ + "/outside/secret") << "top secret";
  }

  std::shared_ptr<LocalFS> Make(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {WithRoot(root_), WithPermissionChecker(NewPermissionCheckerFull()),
                                WithBreaker(&TestBreaker())};
    for (auto& o : extra) opts.push_back(o);
    auto r = New(opts);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << content;
  }
  std::string ReadDisk(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::span<const std::byte> B(const std::string& s) {
    return std::as_bytes(std::span<const char>(s.data(), s.size()));
  }
  Ctx ctx_ = platform::Background();
  platform::testing::TempDir tmp_{"localfs"};
  std::string base_ = tmp_.path(), root_;
};

TEST_F(LocalFSTest, Construction) {
  // A relative root resolves against the current folder; a trailing
  // separator is cleaned away.
  auto cwd = fs::current_path();
  fs::current_path(base_);
  auto rel = New({WithRoot("root/"), WithBreaker(&TestBreaker())});
  fs::current_path(cwd);
  ASSERT_TRUE(rel);
  EXPECT_EQ((*rel)->Root(), root_);
  EXPECT_EQ((*rel)->SvcName(), "vfs-localfs");

  auto missing = New({WithRoot(base_ + "/nope/x"), WithBreaker(&TestBreaker())});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kitbag::IsNotExist(missing.error()));
  auto made =
      New({WithRoot(base_ + "/nope/x"), WithRootAutoCreate(true), WithBreaker(&TestBreaker())});
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(base_ + "/nope/x"));

  std::ofstream(base_ + "/file") << "x";
  auto file = New({WithRoot(base_ + "/file"), WithBreaker(&TestBreaker())});
  ASSERT_FALSE(file);
  EXPECT_TRUE(kitbag::IsNotExist(file.error()));
  EXPECT_FALSE(
      New({WithRoot(base_ + "/file"), WithRootAutoCreate(true), WithBreaker(&TestBreaker())}));

  // Without a checker only listing is allowed.
  Write("a.txt", "x");
  auto plain = New({WithRoot(root_), WithBreaker(&TestBreaker()), WithName("vfs-other")});
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->SvcName(), "vfs-other");
  EXPECT_TRUE((*plain)->Stat(ctx_, "/a.txt"));
  EXPECT_TRUE((*plain)->OpenFile(ctx_, "/b", OpenWriteOnly | OpenCreate).error() ==
              ErrDeniedFilePut);
  EXPECT_TRUE((*plain)->RelPath("/a").error() == ErrMethodNotSupported);

  // The root became a file: the probe says so.
  std::string r2 = base_ + "/r2";
  fs::create_directory(r2);
  auto fs2 = New({WithRoot(r2), WithBreaker(&TestBreaker())});
  ASSERT_TRUE(fs2);
  fs::remove(r2);
  std::ofstream(r2) << "now a file";
  EXPECT_TRUE((*fs2)->Probe(ctx_).error() == ErrNotADirectory);
}

TEST_F(LocalFSTest, BreakerRefusesUnavailableRoot) {
  EndpointBreaker breaker(DefaultBreakerEnv());
  breaker.Report(root_, "", kitbag::PathErr("stat", root_, EHOSTDOWN));
  auto r = New({WithRoot(root_), WithBreaker(&breaker)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStorageEndpointUnavailable));
  EXPECT_NE(r.error().Message().find("host is down"), std::string::npos);
}

TEST_F(LocalFSTest, AbsPathInVFSWithMountPoint) {
  auto fs = Make({WithVirtualMountpoint("/home/u")});
  EXPECT_EQ(*fs->AbsPathInVFS("/home/u"), "/home/u");
  EXPECT_EQ(*fs->AbsPathInVFS("/home/u/a/../b"), "/home/u/b");
  EXPECT_TRUE(fs->AbsPathInVFS("/home/u/../x").error() == ErrOutsideMountPoint);
  EXPECT_TRUE(fs->AbsPathInVFS("a/b").error() == ErrOutsideMountPoint);
  EXPECT_TRUE(fs->AbsPathInVFS("/home/uX").error() == ErrOutsideMountPoint);
  auto whole = Make();
  EXPECT_EQ(*whole->AbsPathInVFS(""), "/");
  EXPECT_EQ(*whole->AbsPathInVFS("."), "/");
  EXPECT_EQ(*whole->AbsPathInVFS(".."), "/");
  EXPECT_EQ(*whole->AbsPathInVFS("a//b/"), "/a/b");
  EXPECT_TRUE(kitbag::IsNotExist(whole->AbsPathInTargetFS("/none").error()));
  Write("x/y", "1");
  EXPECT_EQ(*whole->AbsPath("/x/y"), root_ + "/x/y");
}

TEST_F(LocalFSTest, LocateTable) {
  auto fs = Make({WithVirtualMountpoint("/shared")});
  for (std::string p : {"/shared", "/shared/", "/shared//", "/shared/a/..", "\\shared"}) {
    auto loc = fs->locate(p, nullptr);
    ASSERT_TRUE(loc) << p;
    EXPECT_FALSE(loc->isRoot) << "only \"/\" itself is the virtual root";
    EXPECT_EQ(loc->abs, root_) << p;
    EXPECT_EQ(loc->virt, "/shared") << p;
  }
  EXPECT_EQ(fs->locate("/shared/a/../../shared/b", nullptr)->abs, root_ + "/b");
  EXPECT_EQ(fs->locate("\\shared\\x\\..\\y", nullptr)->virt, "/shared/y");
  for (std::string p : {"/sharedx", "/Shared/x", "/", "", "/other"})
    EXPECT_TRUE(fs->locate(p, nullptr).error() == ErrOutsideMountPoint) << p;
  auto whole = Make();
  for (std::string p : {"", ".", "/", "////"}) {
    auto loc = whole->locate(p, nullptr);
    EXPECT_TRUE(loc->isRoot) << p;
    EXPECT_EQ(loc->virt, "/");
  }
  EXPECT_EQ(whole->locate("/a/../../b", nullptr)->virt, "/b");
  std::string tmp = staging::NewTempName();
  std::string upper = tmp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string p : {"/" + tmp, "/d/" + upper + ":s", "/d/" + tmp + ". ", "/" + tmp + "/x"})
    EXPECT_TRUE(whole->locate(p, nullptr).error() == ErrReservedName) << p;
}

TEST_F(LocalFSTest, StoredSpellingWhenCaseInsensitive) {
  Write("docs/Report.txt", "r");
  auto fs = Make({WithCaseInsensitive(true), WithVirtualMountpoint("/m")});
  auto loc = fs->locate("/m/DOCS/report.TXT", nullptr);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->abs, root_ + "/docs/Report.txt");
  EXPECT_EQ(loc->virt, "/m/docs/Report.txt");
  EXPECT_EQ(fs->locate("/m/Docs/missing/X", nullptr)->virt, "/m/docs/missing/X");
  EXPECT_EQ(*fs->CanonicalPath("/m/DOCS"), "/m/docs");
  EXPECT_TRUE(fs->CaseInsensitive());
  auto exact = Make();
  EXPECT_FALSE(exact->Stat(ctx_, "/DOCS")) << "Linux names compare exactly by default";
}

// Random mixes of "..", "//", "\\", "." and reserved names never reach a
// disk path outside the root, whatever the link policy.
TEST_F(LocalFSTest, TraversalNeverLeavesTheRoot) {
  Write("a/b/c.txt", "c");
  fs::create_directory_symlink(base_ + "/outside", root_ + "/esc");
  fs::create_directory_symlink(root_ + "/a", root_ + "/in");
  const std::vector<std::string> tokens = {"..",
                                           "//",
                                           "\\",
                                           ".",
                                           "a",
                                           "b",
                                           "c.txt",
                                           "esc",
                                           "in",
                                           "secret",
                                           staging::NewTempName(),
                                           "x:y",
                                           "...",
                                           " ",
                                           "../..",
                                           "..\\..",
                                           "/"};
  std::mt19937 rng(20240611);
  for (SymlinkPolicy policy : {SymlinkInsideRoot, SymlinkNowhere, SymlinkFollow}) {
    auto fs = Make({WithSymlinkPolicy(policy)});
    for (int i = 0; i < 3000; ++i) {
      std::string p;
      int n = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < n; ++k) {
        p += tokens[rng() % tokens.size()];
        if (rng() % 3) p += (rng() % 2) ? "/" : "\\";
      }
      auto loc = fs->locate(p, nullptr);
      if (loc) {
        ASSERT_TRUE(kitbag::IsPathInsideRoot(root_, loc->abs)) << p << " -> " << loc->abs;
        ASSERT_EQ(loc->virt[0], '/') << p;
      }
      Resolved r = fs->resolvePath(p, false, {perm::dirList});
      if (policy != SymlinkFollow && r.exists) {
        ASSERT_TRUE(kitbag::IsPathInsideRoot(root_, fs::weakly_canonical(r.disk).string()))
            << p << " -> " << r.disk;
      }
      auto st = fs->Stat(ctx_, p);
      if (st && policy != SymlinkFollow) {
        ASSERT_NE(st->Size(), 10) << p << " reached the secret";
      }
      if (!st) {
        ASSERT_EQ(st.error().Message().find(base_), std::string::npos) << st.error().Message();
      }
    }
  }
}

class LinkPolicies : public LocalFSTest {
 protected:
  void SetUp() override {
    LocalFSTest::SetUp();
    Write("data/f.txt", "inside");
    fs::create_directory_symlink(root_ + "/data", root_ + "/inlink");
    fs::create_directory_symlink(base_ + "/outside", root_ + "/outlink");
    fs::create_symlink(root_ + "/data/f.txt", root_ + "/filelink");
    for (int i = 1; i <= 41; ++i)
      fs::create_symlink(i == 41 ? root_ + "/data" : root_ + "/c" + std::to_string(i + 1),
                         root_ + "/c" + std::to_string(i));
  }
};

TEST_F(LinkPolicies, FollowAnywhere) {
  auto fs = Make({WithSymlinkPolicy(SymlinkFollow)});
  EXPECT_EQ(fs->Stat(ctx_, "/inlink/f.txt")->Size(), 6);
  EXPECT_EQ(fs->Stat(ctx_, "/outlink/secret")->Size(), 10);
  EXPECT_TRUE(fs->Stat(ctx_, "/c2/f.txt")) << "40 links";
  auto tooMany = fs->Stat(ctx_, "/c1/f.txt");
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(tooMany.error().Is(kitbag::ErrTooManyLinks));
  EXPECT_NE(tooMany.error().Message().find("too many levels of symbolic links"), std::string::npos);
  // Permissions at the link only: the out-of-root target has no virtual path.
  auto perms = NewPermissionCheckerFull();
  perms->AddPath("/data", {});
  auto limited = Make({WithSymlinkPolicy(SymlinkFollow), WithPermissionChecker(perms)});
  EXPECT_TRUE(limited->Stat(ctx_, "/outlink/secret"));
}

TEST_F(LinkPolicies, InsideRootChecksBothEnds) {
  auto fs = Make({WithSymlinkPolicy(SymlinkInsideRoot)});
  EXPECT_EQ(fs->Stat(ctx_, "/inlink/f.txt")->Size(), 6);
  EXPECT_TRUE(fs->Stat(ctx_, "/filelink"));
  EXPECT_TRUE(fs->Stat(ctx_, "/outlink/secret").error() == ErrLinkNotFollowed);
  EXPECT_TRUE(fs->Open(ctx_, "/outlink/secret", 0).error() == ErrLinkNotFollowed);
  EXPECT_TRUE(fs->Stat(ctx_, "/c1/f.txt").error().Is(kitbag::ErrTooManyLinks));
  auto perms = NewPermissionCheckerFull();
  perms->AddPath("/data", {perm::dirList});
  auto limited = Make({WithSymlinkPolicy(SymlinkInsideRoot), WithPermissionChecker(perms)});
  EXPECT_TRUE(limited->Open(ctx_, "/inlink/f.txt", 0).error() == ErrDeniedFileGet)
      << "the link's target grants less than the link's own path";
  EXPECT_TRUE(limited->Open(ctx_, "/filelink", 0).error() == ErrDeniedFileGet);
  EXPECT_TRUE(limited->Stat(ctx_, "/filelink"));
}

TEST_F(LinkPolicies, NowhereRefusesEveryLink) {
  auto fs = Make({WithSymlinkPolicy(SymlinkNowhere)});
  EXPECT_TRUE(fs->Stat(ctx_, "/inlink/f.txt").error() == ErrLinkNotFollowed);
  EXPECT_TRUE(fs->Stat(ctx_, "/filelink").error() == ErrLinkNotFollowed);
  auto l = fs->Lstat(ctx_, "/filelink");
  ASSERT_TRUE(l) << "the final link itself may be described";
  EXPECT_TRUE(l->Mode() & ModeSymlink);
  EXPECT_TRUE(fs->Stat(ctx_, "/c1").error() == ErrLinkNotFollowed);
  EXPECT_TRUE(fs->Stat(ctx_, "/data/f.txt"));
  // Listings show links as empty files under "nowhere", as folders otherwise.
  auto r = fs->ReadDir(ctx_, "/");
  ASSERT_TRUE(r);
  for (auto& fi : (*r)->ListAll())
    if (fi.Name() == "inlink") {
      EXPECT_FALSE(fi.IsDir());
      EXPECT_EQ(fi.Size(), 0);
    }
  auto follow = Make();
  for (auto& fi : (*follow->ReadDir(ctx_, "/"))->ListAll())
    if (fi.Name() == "inlink") {
      EXPECT_TRUE(fi.IsDir());
    }
}

TEST_F(LinkPolicies, StoredAtUnderLinkedRoot) {
  fs::create_directory_symlink(root_, base_ + "/rootlink");
  auto fs = New({WithRoot(base_ + "/rootlink"), WithBreaker(&TestBreaker()),
                 WithPermissionChecker(NewPermissionCheckerFull())});
  ASSERT_TRUE(fs);
  EXPECT_EQ((*fs)->RealRoot(), root_);
  EXPECT_EQ(*(*fs)->StoredAt("/data/f.txt"), root_ + "/data/f.txt");
  EXPECT_EQ(*(*fs)->StoredAt("/inlink/f.txt"), root_ + "/data/f.txt");
}

TEST_F(LocalFSTest, AbortKeepsOrRemoves) {
  const std::string old(100, 'o');
  struct Case {
    const char* name;
    int flags;
    std::function<void(File&)> write;
    bool kept;
  } cases[] = {
      {"overwrite at 0", OpenWriteOnly, [](File& f) { (void)f.Write(B("new")); }, false},
      {"append", OpenWriteOnly | OpenAppend,
       [](File& f) { (void)f.Write(B(std::string(50, 'a'))); }, true},
      {"write past end", OpenWriteOnly, [](File& f) { (void)f.WriteAt(B("x"), 100); }, true},
      {"write inside", OpenReadWrite, [](File& f) { (void)f.WriteAt(B("x"), 99); }, false},
      {"truncated", OpenWriteOnly | OpenTruncate, [](File& f) { (void)f.Write(B("x")); }, false},
      // A positioned write the system refuses writes nothing: the old file
      // is untouched and must survive the abort.
      {"refused write inside", OpenReadWrite, [](File& f) { EXPECT_FALSE(f.WriteAt(B("x"), -1)); },
       true},
  };
  auto fs = Make();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("f", old);
    auto f = fs->OpenFile(ctx_, "/f", c.flags);
    ASSERT_TRUE(f);
    c.write(**f);
    ASSERT_TRUE(AborterOf(f->get())->Abort(platform::errors::New("cut")));
    if (c.kept)
      EXPECT_EQ(ReadDisk("f"), old);
    else
      EXPECT_FALSE(fs::exists(root_ + "/f"));
  }
  auto created = fs->OpenFile(ctx_, "/new", OpenWriteOnly | OpenCreate);
  ASSERT_TRUE(created);
  (void)(*created)->Write(B("x"));
  EXPECT_TRUE(AborterOf(created->get())->Abort(Error()));
  EXPECT_FALSE(fs::exists(root_ + "/new"));
}

TEST_F(LocalFSTest, ReopenContent) {
  auto fs = Make();
  auto rw = fs->OpenFile(ctx_, "/rw", OpenReadWrite | OpenCreate);
  ASSERT_TRUE(rw);
  ASSERT_TRUE((*rw)->Write(B("so far")));
  auto back = ReopenerOf(rw->get())->ReopenContent(ctx_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, 6);
  char buf[16];
  auto n = back->reader->Read(std::as_writable_bytes(std::span<char>(buf)));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "so far");
  EXPECT_TRUE(back->reader->Close());
  ASSERT_TRUE((*rw)->Close());

  auto wo = fs->OpenFile(ctx_, "/wo", OpenWriteOnly | OpenCreate);
  ASSERT_TRUE(wo);
  ASSERT_TRUE((*wo)->Write(B("abc")));
  auto ok = ReopenerOf(wo->get())->ReopenContent(ctx_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size, 3);
  (void)ok->reader->Close();
  fs::remove(root_ + "/wo");
  Write("wo", "another file");
  auto swapped = ReopenerOf(wo->get())->ReopenContent(ctx_);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().Message(), "the file being written is no longer the one at its path");
  auto rd = fs->Open(ctx_, "/wo", 0);
  EXPECT_TRUE(ReopenerOf(rd->get())->ReopenContent(ctx_).error() == ErrNotSupported);
  ASSERT_TRUE((*wo)->Close());
  EXPECT_FALSE((*wo)->Close()) << "a second close reaches the platform";
}

class Staged : public LocalFSTest {
 protected:
  std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root_))
      if (staging::IsTempName(e.path().filename().string())) out.push_back(e.path().string());
    return out;
  }
};

TEST_F(Staged, RefusalsAndPublish) {
  Write("target", "old content");
  fs::permissions(root_ + "/target", fs::perms(0640));
  fs::create_directory(root_ + "/dir");
  fs::create_symlink(root_ + "/target", root_ + "/link");
  auto fs = Make();
  EXPECT_TRUE(fs->OpenStaged(ctx_, "/target", OpenReadOnly, true).error() == ErrInvalidFlag);
  EXPECT_TRUE(fs->OpenStaged(ctx_, "/dir", OpenWriteOnly, true).error() == ErrNotAFile);
  EXPECT_TRUE(fs->OpenStaged(ctx_, "/link", OpenWriteOnly, true).error() == ErrCannotStage);
  auto noPut = Make({WithPermissionChecker(NewPermissionChecker({perm::dirList}))});
  EXPECT_TRUE(noPut->OpenStaged(ctx_, "/target", OpenWriteOnly, true).error() == ErrDeniedFilePut);

  auto f = fs->OpenStaged(ctx_, "/target", OpenWriteOnly | OpenCreate | OpenTruncate, true);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE((*f)->Write(B("new content")));
  EXPECT_EQ(ReadDisk("target"), "old content") << "the target is untouched until published";
  EXPECT_EQ(TempFiles().size(), 1u);
  auto dir = fs->ReadDir(ctx_, "/");
  for (auto& fi : (*dir)->ListAll()) {
    EXPECT_FALSE(staging::IsTempName(fi.Name()));
  }
  auto back = ReopenerOf(f->get())->ReopenContent(ctx_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, 11);
  (void)back->reader->Close();
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(ReadDisk("target"), "new content");
  EXPECT_EQ(fs::status(root_ + "/target").permissions(), fs::perms(0640));
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE((*f)->Close()) << "later calls return the first outcome";

  auto g = fs->OpenStaged(ctx_, "/fresh", OpenWriteOnly | OpenCreate, false);
  ASSERT_TRUE(g);
  ASSERT_TRUE((*g)->Write(B("x")));
  ASSERT_TRUE(AborterOf(g->get())->Abort(platform::errors::New("cancelled")));
  EXPECT_TRUE(AborterOf(g->get())->Abort(Error()));
  EXPECT_TRUE((*g)->Close());
  EXPECT_FALSE(fs::exists(root_ + "/fresh"));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(Staged, FailedPublishNeverReplacesTheGoodFile) {
  Write("target", "good");
  std::atomic<int> calls{0};
  std::atomic<int> failWith{EBUSY};
  auto fs = Make({WithRenameFunc([&](const std::string& a, const std::string& b) {
    ++calls;
    if (failWith) return failWith.load();
    return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno;
  })});
  // In use until the deadline: about 3 s of retries, then the in-use error.
  auto f = fs->OpenStaged(ctx_, "/target", OpenWriteOnly | OpenTruncate, true);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(B("partial")));
  auto start = platform::Clock::now();
  Status st = (*f)->Close();
  auto took = platform::Clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("the file is in use and could not be replaced: "),
            std::string::npos)
      << st.error().Message();
  EXPECT_EQ(st.error().Message().find(root_), std::string::npos) << "no disk paths for clients";
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 10s);
  EXPECT_GE(calls.load(), 8) << "25, 50, 100, 200, 400, 400... ms pauses";
  EXPECT_EQ(ReadDisk("target"), "good");
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_FALSE((*f)->Close()) << "the failure is kept";

  // Any other failure ends the publish at once.
  failWith = EIO;
  calls = 0;
  auto g = fs->OpenStaged(ctx_, "/target", OpenWriteOnly | OpenTruncate, true);
  ASSERT_TRUE((*g)->Write(B("partial")));
  EXPECT_FALSE((*g)->Close());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ReadDisk("target"), "good");
  EXPECT_TRUE(TempFiles().empty());

  // In use briefly, then free: published.
  failWith = EBUSY;
  calls = 0;
  auto h = fs->OpenStaged(ctx_, "/target", OpenWriteOnly | OpenTruncate, true);
  ASSERT_TRUE((*h)->Write(B("complete")));
  std::thread release([&] {
    while (calls < 3) std::this_thread::sleep_for(1ms);
    failWith = 0;
  });
  EXPECT_TRUE((*h)->Close());
  release.join();
  EXPECT_EQ(ReadDisk("target"), "complete");
}

TEST_F(LocalFSTest, ListingHidesAndSweepsLeftovers) {
  auto fs = Make();
  auto old = std::chrono::system_clock::now() - 25h;
  auto setOld = [&](const std::string& p) {
    struct timespec t[2];
    auto s = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
    t[0] = t[1] = {static_cast<time_t>(s), 0};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  };
  std::string fresh = staging::NewTempName();
  Write("d/" + fresh, "f");
  for (int i = 0; i < 70; ++i) {
    std::string n = staging::NewTempName();
    Write("d/" + n, "o");
    setOld(root_ + "/d/" + n);
  }
  std::string folder = staging::NewTempName();
  fs::create_directory(root_ + "/d/" + folder);
  setOld(root_ + "/d/" + folder);
  Write("d/visible", "v");
  auto count = [&] {
    return std::distance(fs::directory_iterator(root_ + "/d"), fs::directory_iterator{});
  };
  auto r = fs->ReadDir(ctx_, "/d");
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)->Count(), 1);
  EXPECT_EQ((*r)->ListAll()[0].Name(), "visible");
  EXPECT_EQ(count(), 73 - 64);
  ASSERT_TRUE(fs->ReadDir(ctx_, "/d"));
  EXPECT_EQ(count(), 3) << "the fresh file, the temporary-named folder and the visible file";
  EXPECT_TRUE(fs::exists(root_ + "/d/" + fresh));
}

TEST_F(LocalFSTest, SymlinkChownRenameAcrossDevices) {
  Write("a", "aa");
  auto fs = Make();
  EXPECT_TRUE(fs->Symlink(ctx_, "/missing", "/l").error() == ErrSymlinkTargetMissing);
  ASSERT_TRUE(fs->Symlink(ctx_, "/a", "/l"));
  EXPECT_TRUE(fs->Symlink(ctx_, "/a", "/l").error() == ErrSymlinkNameExists);
  EXPECT_EQ(fs::read_symlink(root_ + "/l").string(), root_ + "/a");
  auto chown = fs->Chown(ctx_, "/a", 0, 0);
  ASSERT_FALSE(chown);
  EXPECT_EQ(chown.error().Message(), "chown /a: operation not supported");
  auto noMeta = Make({WithPermissionChecker(NewPermissionChecker({perm::dirList}))});
  EXPECT_TRUE(noMeta->Chown(ctx_, "/a", 0, 0).error() == ErrDeniedFileEditMetadata);

  Write("tree/x/y", "yy");
  auto cross = Make({WithRenameFunc([](const std::string&, const std::string&) { return EXDEV; })});
  ASSERT_TRUE(cross->Rename(ctx_, "/tree", "/moved"));
  EXPECT_EQ(ReadDisk("moved/x/y"), "yy");
  EXPECT_FALSE(fs::exists(root_ + "/tree"));
  ASSERT_TRUE(cross->Rename(ctx_, "/a", "/b"));
  EXPECT_EQ(ReadDisk("b"), "aa");
}

TEST(LocalFSHelpers, RootPlaceholderValuesAndPayload) {
  for (std::string ok : {"alice", "bob.smith", "user-1", "Ünïcode"})
    EXPECT_TRUE(CheckRootPlaceholderValue(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "../x",
                                                  "c:", std::string("a\0b", 3), "tab\t"})
    EXPECT_FALSE(CheckRootPlaceholderValue(bad)) << bad;
  EXPECT_EQ(ValidLocalFsPayloadFromString(R"({"encryption_pass":"pw"})").EncryptionPass, "pw");
  EXPECT_EQ(ValidLocalFsPayloadFromString("not json").EncryptionPass, "");
}

}  // namespace
}  // namespace storlay::localfs
