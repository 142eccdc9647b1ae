// The VirtualFS conformance suite: operations x permissions, written once
// and run against every backend. A backend's test file includes this header,
// describes how to make storage and a backend over it, and instantiates the
// suite:
//
//   INSTANTIATE_TEST_SUITE_P(Local, VFSConformance, ::testing::Values(MyBackend()));
//
// Every test starts from fresh, empty storage.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "storlay/listing.h"
#include "storlay/permchecker.h"
#include "storlay/vfs.h"

namespace storlay::vfstest {

struct Backend {
  std::string name;
  // Makes fresh, empty storage; returns its handle (for example a folder).
  std::function<std::string()> newStorage;
  // A backend over the storage, with the given checker.
  std::function<Result<VirtualFSPtr>(const std::string& storage, PermissionCheckerPtr)> open;
  // Removes the storage.
  std::function<void(const std::string& storage)> drop;
  // Text that must never appear in an error returned to a caller (for
  // example the server's folder), or empty.
  std::function<std::string(const std::string& storage)> secret;
  bool symlinks = true;
};

inline void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class VFSConformance : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    storage_ = GetParam().newStorage();
    auto fs = GetParam().open(storage_, NewPermissionCheckerFull());
    ASSERT_TRUE(fs) << fs.error().Message();
    full_ = *fs;
  }
  void TearDown() override {
    full_.reset();
    GetParam().drop(storage_);
  }

  VirtualFSPtr With(PermissionCheckerPtr perms) {
    auto fs = GetParam().open(storage_, std::move(perms));
    EXPECT_TRUE(fs) << fs.error().Message();
    return fs ? *fs : nullptr;
  }
  // Every id on "/" except one.
  VirtualFSPtr Without(int id) {
    std::vector<int> ids;
    for (int i = 0; i < perm::kCount; ++i)
      if (i != id) ids.push_back(i);
    return With(NewPermissionChecker(ids));
  }

  static std::span<const std::byte> Bytes(const std::string& s) {
    return std::as_bytes(std::span<const char>(s.data(), s.size()));
  }
  void Put(const std::string& path, const std::string& content) {
    auto f = full_->OpenFile(ctx_, path, OpenWriteOnly | OpenCreate | OpenTruncate);
    ASSERT_TRUE(f) << path << ": " << f.error().Message();
    if (!content.empty()) {
      ASSERT_TRUE((*f)->Write(Bytes(content)));
    }
    ASSERT_TRUE((*f)->Close());
  }
  static std::string ReadRest(File& f) {
    std::string out;
    char buf[4096];
    while (true) {
      auto n = f.Read(std::as_writable_bytes(std::span<char>(buf, sizeof buf)));
      if (!n) {
        EXPECT_TRUE(n.error().Is(platform::ErrEOF)) << n.error().Message();
        break;
      }
      out.append(buf, *n);
    }
    return out;
  }
  std::string Get(const std::string& path, int64_t offset = 0) {
    auto f = full_->Open(ctx_, path, offset);
    if (!f) return "<" + f.error().Message() + ">";
    std::string s = ReadRest(**f);
    EXPECT_TRUE((*f)->Close());
    return s;
  }
  // The whole tree: path -> content, or "<dir>".
  std::map<std::string, std::string> Snapshot(const std::string& dir = "/") {
    std::map<std::string, std::string> out;
    auto r = full_->ReadDir(ctx_, dir);
    if (!r) return out;
    for (const FileInfo& fi : (*r)->ListAll()) {
      std::string p = (dir == "/" ? "" : dir) + "/" + fi.Name();
      if (fi.IsDir()) {
        out[p] = "<dir>";
        for (auto& [k, v] : Snapshot(p)) out[k] = v;
      } else {
        out[p] = Get(p);
      }
    }
    return out;
  }
  void Seed() {
    Put("/f", "hello");
    ASSERT_TRUE(full_->Mkdir(ctx_, "/d"));
    Put("/d/a.txt", "aaa");
    Put("/d/b.csv", "bb");
    ASSERT_TRUE(full_->Mkdir(ctx_, "/empty"));
  }
  void ExpectNoSecret(const Error& e) {
    if (!e || !GetParam().secret) return;
    std::string s = GetParam().secret(storage_);
    if (!s.empty()) {
      EXPECT_EQ(e.Message().find(s), std::string::npos) << e.Message();
    }
  }

  Ctx ctx_ = platform::Background();
  std::string storage_;
  VirtualFSPtr full_;
};

// One operation that needs one permission.
struct PermCase {
  const char* name;
  int id;
  std::function<Status(VirtualFS&, const Ctx&)> op;
  bool needsSymlinks = false;
};

inline Status AsStatus(const Error& e) { return e ? Status(platform::Fail(e)) : platform::Ok(); }
template <class T>
Status AsStatus(const Result<T>& r) {
  return r ? platform::Ok() : Status(platform::Fail(r.error()));
}

inline std::vector<PermCase> PermCases() {
  using V = VirtualFS;
  class Sink : public Writer {
   public:
    Result<size_t> Write(std::span<const std::byte> b) override { return b.size(); }
  };
  class Src : public Reader {
   public:
    Result<size_t> Read(std::span<std::byte>) override { return platform::Fail(platform::ErrEOF); }
  };
  return {
      {"Stat", perm::dirList, [](V& fs, const Ctx& c) { return AsStatus(fs.Stat(c, "/f")); }},
      {"Lstat", perm::dirList, [](V& fs, const Ctx& c) { return AsStatus(fs.Lstat(c, "/f")); }},
      {"ReadDir", perm::dirList, [](V& fs, const Ctx& c) { return AsStatus(fs.ReadDir(c, "/d")); }},
      {"ReadDirMask", perm::dirList,
       [](V& fs, const Ctx& c) { return AsStatus(fs.ReadDir(c, "/d/*.txt")); }},
      {"TreeSize", perm::dirList,
       [](V& fs, const Ctx& c) { return AsStatus(fs.TreeSize(c, "/d")); }},
      {"Mkdir", perm::dirMake, [](V& fs, const Ctx& c) { return fs.Mkdir(c, "/new"); }},
      {"MkdirAll", perm::dirMake, [](V& fs, const Ctx& c) { return fs.MkdirAll(c, "/n1/n2"); }},
      {"Rmdir", perm::dirDelete, [](V& fs, const Ctx& c) { return fs.Rmdir(c, "/empty"); }},
      {"RemoveAll", perm::dirDelete, [](V& fs, const Ctx& c) { return fs.RemoveAll(c, "/d"); }},
      {"Remove", perm::fileDelete, [](V& fs, const Ctx& c) { return fs.Remove(c, "/f"); }},
      {"RenameFile", perm::fileRename,
       [](V& fs, const Ctx& c) { return fs.Rename(c, "/f", "/g"); }},
      {"RenameDir", perm::dirRename, [](V& fs, const Ctx& c) { return fs.Rename(c, "/d", "/e"); }},
      {"Open", perm::fileGet, [](V& fs, const Ctx& c) { return AsStatus(fs.Open(c, "/f", 0)); }},
      {"OpenFileRead", perm::fileGet,
       [](V& fs, const Ctx& c) { return AsStatus(fs.OpenFile(c, "/f", OpenReadOnly)); }},
      {"OpenFileCreate", perm::filePut,
       [](V& fs, const Ctx& c) {
         auto f = fs.OpenFile(c, "/new.txt", OpenWriteOnly | OpenCreate | OpenTruncate);
         if (f) (void)(*f)->Close();
         return AsStatus(f);
       }},
      {"Hash", perm::fileGet,
       [](V& fs, const Ctx& c) { return AsStatus(fs.Hash(c, "/f", "md5", 0, 0)); }},
      {"Truncate", perm::fileModify, [](V& fs, const Ctx& c) { return fs.Truncate(c, "/f", 1); }},
      {"ChmodFile", perm::fileEditMetadata,
       [](V& fs, const Ctx& c) { return fs.Chmod(c, "/f", 0600); }},
      {"ChmodDir", perm::dirEditMetadata,
       [](V& fs, const Ctx& c) { return fs.Chmod(c, "/d", 0700); }},
      {"Chtimes", perm::fileEditMetadata,
       [](V& fs, const Ctx& c) {
         return fs.Chtimes(c, "/f", SysTime{}, SysTime(std::chrono::hours(24)));
       }},
      {"ExportToWriter", perm::fileGet,
       [](V& fs, const Ctx&) {
         Sink s;
         return fs.ExportToWriter("/f", s);
       }},
      {"ImportFromReader", perm::filePut,
       [](V& fs, const Ctx&) {
         Src s;
         return fs.ImportFromReader(s, "/imported");
       }},
      {"Symlink", perm::symlink, [](V& fs, const Ctx& c) { return fs.Symlink(c, "/f", "/l"); },
       true},
  };
}

TEST_P(VFSConformance, EachOperationNeedsItsPermission) {
  for (const PermCase& pc : PermCases()) {
    SCOPED_TRACE(pc.name);
    if (pc.needsSymlinks && !GetParam().symlinks) continue;
    TearDown();
    SetUp();
    Seed();
    auto before = Snapshot();
    VirtualFSPtr denied = Without(pc.id);
    ASSERT_TRUE(denied);
    Status st = pc.op(*denied, ctx_);
    ASSERT_FALSE(st) << pc.name << " succeeded without " << PermissionName(pc.id);
    EXPECT_TRUE(st.error() == PermissionError(pc.id)) << pc.name << ": " << st.error().Message();
    EXPECT_TRUE(st.error().Is(kitbag::ErrPermission));
    EXPECT_EQ(Snapshot(), before) << pc.name << " changed storage although refused";
    VirtualFSPtr allowed = With(NewPermissionChecker({pc.id}));
    // Operations that also look at the item need dirList only through the
    // backend's own lookups, which ask no permission: the single id is enough.
    Status ok = pc.op(*allowed, ctx_);
    EXPECT_TRUE(ok) << pc.name << " with only " << PermissionName(pc.id) << ": "
                    << (ok ? "" : ok.error().Message());
  }
}

TEST_P(VFSConformance, PermissionsFollowThePathTable) {
  Seed();
  auto perms = NewPermissionChecker({perm::dirList, perm::fileGet, perm::filePut, perm::dirMake});
  perms->AddPath("/d", {perm::dirList, perm::fileGet});
  perms->AddPath("/d/*.tmp", {perm::dirList, perm::filePut});
  auto fs = With(perms);
  auto w = [&](const std::string& p) {
    auto f = fs->OpenFile(ctx_, p, OpenWriteOnly | OpenCreate | OpenTruncate);
    if (f) (void)(*f)->Close();
    return f ? Error() : f.error();
  };
  EXPECT_FALSE(w("/top.txt"));
  EXPECT_TRUE(w("/d/x.txt") == ErrDeniedFilePut);
  EXPECT_FALSE(w("/d/x.tmp"));
  EXPECT_TRUE(fs->Mkdir(ctx_, "/d/sub").error() == ErrDeniedDirMake);
  EXPECT_TRUE(fs->Open(ctx_, "/d/a.txt", 0));
  EXPECT_TRUE(fs->Remove(ctx_, "/f").error() == ErrDeniedFileDelete);
}

TEST_P(VFSConformance, WriteReadStatAndOffsets) {
  Put("/a.bin", "0123456789");
  EXPECT_EQ(Get("/a.bin"), "0123456789");
  EXPECT_EQ(Get("/a.bin", 4), "456789");
  EXPECT_EQ(Get("/a.bin", 100), "");
  auto st = full_->Stat(ctx_, "/a.bin");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name(), "a.bin");
  EXPECT_EQ(st->Size(), 10);
  EXPECT_FALSE(st->IsDir());
  auto root = full_->Stat(ctx_, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name(), "/");
  EXPECT_TRUE(root->IsDir());
  auto missing = full_->Stat(ctx_, "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kitbag::IsNotExist(missing.error()));
  ExpectNoSecret(missing.error());
  auto ro = full_->OpenFile(ctx_, "/nothing", OpenReadOnly);
  ASSERT_FALSE(ro);
  EXPECT_TRUE(kitbag::IsNotExist(ro.error()));
  ExpectNoSecret(ro.error());
  // Append keeps what is there.
  auto ap = full_->OpenFile(ctx_, "/a.bin", OpenWriteOnly | OpenAppend);
  ASSERT_TRUE(ap);
  ASSERT_TRUE((*ap)->Write(Bytes("AB")));
  ASSERT_TRUE((*ap)->Close());
  EXPECT_EQ(Get("/a.bin"), "0123456789AB");
}

TEST_P(VFSConformance, KindsOfEntriesAreChecked) {
  Seed();
  EXPECT_TRUE(full_->Mkdir(ctx_, "/d"));
  EXPECT_TRUE(full_->Mkdir(ctx_, "/f").error() == ErrMkdirTargetExists);
  EXPECT_TRUE(full_->MkdirAll(ctx_, "/f").error() == ErrMkdirTargetExists);
  EXPECT_TRUE(full_->Remove(ctx_, "/d").error() == ErrNotAFile);
  EXPECT_TRUE(full_->RemoveAll(ctx_, "/f").error() == ErrNotADirectory);
  EXPECT_TRUE(full_->Rmdir(ctx_, "/f").error() == ErrNotADirectory);
  EXPECT_TRUE(full_->ReadDir(ctx_, "/f").error() == ErrNotADirectory);
  EXPECT_TRUE(full_->TreeSize(ctx_, "/f").error() == ErrNotADirectory);
  EXPECT_TRUE(full_->Open(ctx_, "/d", 0).error() == ErrNotAFile);
  EXPECT_TRUE(full_->Truncate(ctx_, "/d", 0).error() == ErrNotAFile);
  EXPECT_TRUE(full_->Hash(ctx_, "/d", "md5", 0, 0).error() == ErrNotAFile);
  Status notEmpty = full_->Rmdir(ctx_, "/d");
  ASSERT_FALSE(notEmpty);
  ExpectNoSecret(notEmpty.error());
  EXPECT_TRUE(full_->RemoveAll(ctx_, "/d"));
  EXPECT_FALSE(full_->Stat(ctx_, "/d"));
}

TEST_P(VFSConformance, ListingsSortAndMasks) {
  Seed();
  auto r = full_->ReadDir(ctx_, "/");
  ASSERT_TRUE(r);
  (*r)->Sort(DirSortByNameDirsFirst, Ascending);
  std::vector<std::string> names;
  for (auto& fi : (*r)->ListAll()) names.push_back(fi.Name() + (fi.IsDir() ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"d/", "empty/", "f"}));
  auto m = full_->ReadDir(ctx_, "/d/*.txt");
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ((*m)->Count(), 1);
  EXPECT_EQ((*m)->ListAll()[0].Name(), "a.txt");
  EXPECT_EQ((*m)->ListAll()[0].Size(), 3);
  auto w = (*r)->List(1, 1);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 1u);
  EXPECT_EQ((*w)[0].Name(), "empty");
  EXPECT_EQ(*full_->TreeSize(ctx_, "/"), 10);
}

TEST_P(VFSConformance, RenameReplacesAndMoves) {
  Seed();
  ASSERT_TRUE(full_->Rename(ctx_, "/d/a.txt", "/f"));
  EXPECT_EQ(Get("/f"), "aaa");
  EXPECT_FALSE(full_->Stat(ctx_, "/d/a.txt"));
  ASSERT_TRUE(full_->Rename(ctx_, "/d", "/empty/moved"));
  EXPECT_EQ(Get("/empty/moved/b.csv"), "bb");
  auto missing = full_->Rename(ctx_, "/nothing", "/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kitbag::IsNotExist(missing.error()));
  ExpectNoSecret(missing.error());
}

TEST_P(VFSConformance, Digests) {
  Put("/h", "hello");
  Put("/empty.bin", "");
  EXPECT_EQ(*full_->Hash(ctx_, "/h", "md5", 0, 0), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(*full_->Hash(ctx_, "/h", "sha1", 0, 0), "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
  EXPECT_EQ(*full_->Hash(ctx_, "/h", "crc32", 0, 0), "3610a686");
  EXPECT_EQ(*full_->Hash(ctx_, "/empty.bin", "sha256", 0, 0),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Put("/el", "el");
  EXPECT_EQ(*full_->Hash(ctx_, "/h", "md5", 1, 3), *full_->Hash(ctx_, "/el", "md5", 0, 0));
  EXPECT_EQ(*full_->Hash(ctx_, "/h", "md5", 3, 3), *full_->Hash(ctx_, "/empty.bin", "md5", 0, 0));
  Put("/lo", "lo");
  EXPECT_EQ(*full_->Hash(ctx_, "/h", "md5", 3, 0), *full_->Hash(ctx_, "/lo", "md5", 0, 0));
  auto bad = full_->Hash(ctx_, "/h", "SHA256", 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported hash type: SHA256");
  auto past = full_->Hash(ctx_, "/h", "md5", 2, 20);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(platform::ErrEOF));
}

TEST_P(VFSConformance, CopyAndMoveBetweenBackends) {
  Seed();
  std::string other = GetParam().newStorage();
  auto target = GetParam().open(other, NewPermissionCheckerFull());
  ASSERT_TRUE(target);
  ASSERT_TRUE(full_->CopyToVFS("/f", **target, "/x/y/copy"));
  EXPECT_EQ(Get("/f"), "hello");
  ASSERT_TRUE(full_->MoveToVFS("/d/a.txt", **target, "/moved"));
  EXPECT_FALSE(full_->Stat(ctx_, "/d/a.txt"));
  auto f = (*target)->Open(ctx_, "/x/y/copy", 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(ReadRest(**f), "hello");
  (void)(*f)->Close();
  // A move whose source may not be removed keeps both copies and succeeds.
  auto noDelete = Without(perm::fileDelete);
  EXPECT_TRUE(noDelete->MoveToVFS("/f", **target, "/kept"));
  EXPECT_EQ(Get("/f"), "hello");
  target->reset();
  GetParam().drop(other);
}

TEST_P(VFSConformance, AbortedUploadLeavesNothing) {
  auto f = full_->OpenFile(ctx_, "/up", OpenWriteOnly | OpenCreate | OpenTruncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write(Bytes("partial")));
  Aborter* a = AborterOf(f->get());
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->Abort(platform::errors::New("client went away")));
  EXPECT_TRUE(a->Abort(Error()));
  EXPECT_TRUE((*f)->Close());
  EXPECT_TRUE((*f)->Write(Bytes("x")).error() == ErrWriteAborted);
  EXPECT_FALSE(full_->Stat(ctx_, "/up"));
}

TEST_P(VFSConformance, ImportExport) {
  class Src : public Reader {
   public:
    Result<size_t> Read(std::span<std::byte> b) override {
      if (done_) return platform::Fail(platform::ErrEOF);
      done_ = true;
      std::memcpy(b.data(), "imported", 8);
      return size_t{8};
    }
    bool done_ = false;
  } src;
  ASSERT_TRUE(full_->ImportFromReader(src, "/new/dir/file"));
  EXPECT_EQ(Get("/new/dir/file"), "imported");
  class Sink : public Writer {
   public:
    Result<size_t> Write(std::span<const std::byte> b) override {
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      return b.size();
    }
    std::string out;
  } sink;
  ASSERT_TRUE(full_->ExportToWriter("/new/dir/file", sink));
  EXPECT_EQ(sink.out, "imported");
  EXPECT_TRUE(full_->ImportFromReader(src, "/").error() == ErrNotAFile);
}

TEST_P(VFSConformance, VirtualPathCleaning) {
  auto p = full_->AbsPathInVFS("a//b/");
  if (!p && p.error() == ErrMethodNotSupported) GTEST_SKIP();
  EXPECT_EQ(*p, "/a/b");
  EXPECT_EQ(*full_->AbsPathInVFS(""), "/");
  EXPECT_EQ(*full_->AbsPathInVFS(".."), "/");
  EXPECT_EQ(*full_->AbsPathInVFS("/x/../../y"), "/y");
}

}  // namespace storlay::vfstest
