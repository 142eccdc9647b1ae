#include "storlay/vfs.h"

#include <gtest/gtest.h>

namespace storlay {
namespace {

// Implements only what every backend must.
class Minimal final : public BaseFS {
 public:
  Status RemoveAll(const Ctx&, const std::string&) override { return platform::Ok(); }
  Result<int64_t> TreeSize(const Ctx&, const std::string&) override { return 0; }
};

TEST(Contracts, BaseDefaults) {
  Minimal m;
  auto ctx = platform::Background();
  EXPECT_EQ(m.SvcName(), "vfs-base");
  EXPECT_FALSE(m.SupportsAppend());
  EXPECT_FALSE(m.SupportsCombine());
  EXPECT_TRUE(m.Detach());
  m.Log(Severity::Error, "x", "f", "t", Error(), {}, 0, 0, {});  // no callback: nothing happens
  auto ns = [](const auto& r) { return !r && r.error() == ErrMethodNotSupported; };
  EXPECT_TRUE(ns(m.AbsPath("/a")));
  EXPECT_TRUE(ns(m.AbsPathInTargetFS("/a")));
  EXPECT_TRUE(ns(m.AbsPathInVFS("/a")));
  EXPECT_TRUE(ns(m.Chmod(ctx, "/a", 0644)));
  EXPECT_TRUE(ns(m.Chown(ctx, "/a", 1, 1)));
  EXPECT_TRUE(ns(m.Chtimes(ctx, "/a", {}, {})));
  EXPECT_TRUE(ns(m.CopyToVFS("/a", m, "/b")));
  EXPECT_TRUE(ns(m.MoveToVFS("/a", m, "/b")));
  EXPECT_TRUE(ns(m.ExportFile("/a", "/tmp/x")));
  EXPECT_TRUE(ns(m.ImportFile("/tmp/x", "/a")));
  EXPECT_TRUE(ns(m.GetFreeSpace(ctx, "/")));
  EXPECT_TRUE(ns(m.Hash(ctx, "/a", "md5", 0, 0)));
  EXPECT_TRUE(ns(m.Lstat(ctx, "/a")));
  EXPECT_TRUE(ns(m.Stat(ctx, "/a")));
  EXPECT_TRUE(ns(m.Mkdir(ctx, "/a")));
  EXPECT_TRUE(ns(m.MkdirAll(ctx, "/a")));
  EXPECT_TRUE(ns(m.Open(ctx, "/a", 0)));
  EXPECT_TRUE(ns(m.OpenFile(ctx, "/a", 0)));
  EXPECT_TRUE(ns(m.ReadDir(ctx, "/")));
  EXPECT_TRUE(ns(m.RelPath("/a")));
  EXPECT_TRUE(ns(m.Remove(ctx, "/a")));
  EXPECT_TRUE(ns(m.Rename(ctx, "/a", "/b")));
  EXPECT_TRUE(ns(m.Rmdir(ctx, "/a")));
  EXPECT_TRUE(ns(m.StatVFS(ctx, "/")));
  EXPECT_TRUE(ns(m.Symlink(ctx, "/a", "/b")));
  EXPECT_TRUE(ns(m.Truncate(ctx, "/a", 0)));
  int calls = 0;
  m.SetLogCB([&](Severity s, const std::string& svc, const std::string&, const std::string& tag,
                 const Error&, platform::TimePoint, int64_t, int64_t,
                 const std::vector<LogKV>& kv) {
    ++calls;
    EXPECT_EQ(s, Severity::Info);
    EXPECT_EQ(svc, "vfs-base");
    EXPECT_EQ(tag, "t");
    EXPECT_EQ(kv.at(0).Value, "42");
  });
  m.Log(Severity::Info, m.SvcName(), "f", "t", Error(), {}, 0, 0, {LKV("n", 42)});
  EXPECT_EQ(calls, 1);
}

TEST(Contracts, PermissionFamily) {
  Error e = PermissionError(perm::fileModify);
  EXPECT_TRUE(e == ErrDeniedFileModify);
  EXPECT_TRUE(e.Is(kitbag::ErrPermission));
  EXPECT_EQ(e.Message(), "permission denied: cannot overwrite/append to the file");
  EXPECT_TRUE(PermissionError(12) == ErrUnknownPermission);
  EXPECT_TRUE(PermissionError(-1) == ErrUnknownPermission);
  EXPECT_TRUE(ErrLinkNotFollowed.Is(kitbag::ErrPermission));
  EXPECT_FALSE(ErrDeniedFileGet.Is(ErrDeniedFilePut));
  for (int i = 0; i < perm::kCount; ++i) EXPECT_EQ(PermissionFromName(PermissionName(i)), i);
  EXPECT_EQ(SymlinkPolicyFromSetting("insideRoot"), SymlinkInsideRoot);
  EXPECT_EQ(SymlinkPolicyFromSetting("nowhere"), SymlinkNowhere);
  EXPECT_EQ(SymlinkPolicyFromSetting("anywhere"), SymlinkFollow);
  EXPECT_EQ(SymlinkPolicyFromSetting(""), SymlinkFollow);
}

TEST(Contracts, NewFileInfoAndSeverities) {
  FileInfo d = NewFileInfo("d", true, 0);
  EXPECT_TRUE(d.IsDir());
  EXPECT_EQ(d.Mode(), 0x800001EDu);
  EXPECT_EQ(d.ModTime().time_since_epoch().count(), 0);
  ASSERT_NE(d.Stat(), nullptr);
  EXPECT_EQ(d.Stat()->ino, 0u);
  EXPECT_EQ(NewFileInfo("f", false, 3).Mode(), 0644u);
  EXPECT_EQ(LookupSeverity(kitbag::PathErr("stat", "/x", ENOENT)), Severity::Debug);
  EXPECT_EQ(LookupSeverity(kitbag::PathErr("stat", "/x", EIO)), Severity::Error);
  EXPECT_EQ(OutcomeSeverity(Error()), Severity::Debug);
  EXPECT_EQ(OutcomeSeverity(ErrNotAFile), Severity::Error);
}

class PlainFile : public File {
 public:
  Result<size_t> Read(std::span<std::byte>) override { return platform::Fail(platform::ErrEOF); }
  Result<size_t> ReadAt(std::span<std::byte>, int64_t) override {
    return platform::Fail(platform::ErrEOF);
  }
  Result<int64_t> Seek(int64_t, int) override { return 0; }
  Result<FileInfo> Stat() override { return NewFileInfo("p", false, 0); }
  Result<size_t> Write(std::span<const std::byte> b) override { return b.size(); }
  Result<size_t> WriteAt(std::span<const std::byte> b, int64_t) override { return b.size(); }
  Status Close() override { return platform::Ok(); }
};
class AbortingFile : public PlainFile, public Aborter {
 public:
  Status Abort(const Error&) override { return platform::Ok(); }
};
class Wrapper : public PlainFile, public Unwrapper {
 public:
  explicit Wrapper(File* in) : in_(in) {}
  File* Unwrap() override { return in_; }

 private:
  File* in_;
};

TEST(Contracts, CapabilitiesThroughWrappers) {
  AbortingFile inner;
  Wrapper outer(&inner);
  EXPECT_EQ(AborterOf(&outer), static_cast<Aborter*>(&inner));
  PlainFile plain;
  EXPECT_EQ(AborterOf(&plain), nullptr);
  EXPECT_EQ(ReopenerOf(nullptr), nullptr);
  Wrapper empty(nullptr);
  EXPECT_EQ(ReopenerOf(&empty), nullptr);
}

}  // namespace
}  // namespace storlay
