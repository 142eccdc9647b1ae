#include "storlay/listing.h"

#include <gtest/gtest.h>

#include <cstring>

namespace storlay {
namespace {

std::vector<std::string> Names(const std::vector<FileInfo>& v) {
  std::vector<std::string> out;
  for (auto& f : v) out.push_back(f.Name());
  return out;
}

TEST(Listing, SortTable) {
  std::vector<FileInfo> v = {NewFileInfo("b", false, 5, SysTime(std::chrono::seconds(30))),
                             NewFileInfo("a", true, 1, SysTime(std::chrono::seconds(10))),
                             NewFileInfo("c", true, 3, SysTime(std::chrono::seconds(20)))};
  auto sorted = [&](int by, int dir) {
    auto copy = v;
    SortFileInfos(copy, by, dir);
    return Names(copy);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(sorted(0, 1), (V{"c", "a", "b"}));
  EXPECT_EQ(sorted(0, 0), (V{"a", "c", "b"}));
  EXPECT_EQ(sorted(1, 1), (V{"c", "b", "a"}));
  EXPECT_EQ(sorted(2, 0), (V{"a", "c", "b"}));
  EXPECT_EQ(sorted(3, 1), (V{"b", "c", "a"}));
  EXPECT_EQ(sorted(7, 0), (V{"b", "a", "c"}));
  EXPECT_EQ(DirSortByString(0), "DirSortByNameDirsFirst");
  EXPECT_EQ(DirSortByString(9), "Unknown");
  EXPECT_EQ(DirSortDirectionString(1), "Descending");
  EXPECT_EQ(DirSortDirectionString(2), "Unknown");
}

TEST(Listing, MasksAndNames) {
  EXPECT_EQ(SplitListingMask("/in/*.csv"), (std::pair<std::string, std::string>{"/in", "*.csv"}));
  EXPECT_EQ(SplitListingMask("/in/data"), (std::pair<std::string, std::string>{"/in/data", ""}));
  EXPECT_EQ(SplitListingMask("*.txt"), (std::pair<std::string, std::string>{".", "*.txt"}));
  auto r = NewMemDirReader(
      {NewFileInfo("ab", false, 0), NewFileInfo("cb", false, 0), NewFileInfo("x", false, 0)});
  EXPECT_EQ(NamesMatching(*r, {"a*", "*b"}), (std::vector<std::string>{"ab", "cb"}));
  EXPECT_TRUE(NamesMatching(*r, {}).empty());
  FilterDirReaderByGlob(*r, "report");
  EXPECT_EQ(r->Count(), 3);
  FilterDirReaderByGlob(*r, "?b");
  EXPECT_EQ(Names(r->ListAll()), (std::vector<std::string>{"ab", "cb"}));
  auto [kept, n] = RemoveNamed({NewFileInfo("a", false, 0)}, {"A"});
  EXPECT_EQ(n, 0);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(NestedPaths("//x/./y/"), (std::vector<std::string>{"/x", "/x/y"}));
  EXPECT_EQ(NestedPaths("/a/b/c"), (std::vector<std::string>{"/a", "/a/b", "/a/b/c"}));
  EXPECT_EQ(NestedPaths("/"), (std::vector<std::string>{"/"}));
}

TEST(Listing, MemReaderWindows) {
  std::vector<FileInfo> v;
  for (int i = 0; i < 12; ++i) v.push_back(NewFileInfo("f" + std::to_string(i), false, i));
  auto r = NewMemDirReader(v);
  EXPECT_EQ(r->SvcName(), "vfs-mem-dir");
  auto w = r->List(5, 10);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 7u);
  EXPECT_EQ((*w)[0].Name(), "f5");
  EXPECT_TRUE(r->List(12, 1)->empty());
  EXPECT_EQ(r->List(-3, 0)->size(), 12u);
  EXPECT_EQ(r->List(10, 0)->size(), 2u);
  r->RemoveFromList({"f0", "f11"});
  r->AddToList({NewFileInfo("z", true, 0)});
  EXPECT_EQ(r->Count(), 11);
  r->Sort(DirSortByNameDirsFirst, Ascending);
  EXPECT_EQ(r->ListAll()[0].Name(), "z");
}

TEST(Listing, InfoTypes) {
  EXPECT_EQ(InfoTypeToStr(nullptr), "unknown");
  FileInfo f = NewFileInfo("f", false, 0);
  EXPECT_EQ(InfoTypeToStr(&f), "file");
  FileInfo l("l", 0, ModeSymlink | 0777, {});
  EXPECT_EQ(InfoTypeToStr(&l), "symlink");
  FileInfo ld("l", 0, ModeSymlink | ModeDir | 0777, {});
  EXPECT_EQ(InfoTypeToStr(&ld), "dir");
  FileInfo p("p", 0, ModeNamedPipe | 0600, {});
  EXPECT_EQ(InfoTypeToStr(&p), "unknown");
}

class StringReader : public Reader {
 public:
  explicit StringReader(std::string s, size_t chunk = 7) : s_(std::move(s)), chunk_(chunk) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (pos_ >= s_.size()) return platform::Fail(platform::ErrEOF);
    size_t n = std::min({buf.size(), chunk_, s_.size() - pos_});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t chunk_, pos_ = 0;
};
class StringWriter : public Writer {
 public:
  Result<size_t> Write(std::span<const std::byte> b) override {
    if (failAfter_ >= 0 && static_cast<int64_t>(out.size()) >= failAfter_)
      return platform::Fail(platform::errors::New("disk full"));
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return b.size();
  }
  std::string out;
  int64_t failAfter_ = -1;
};

TEST(Listing, CopyContents) {
  StringReader empty("");
  StringWriter w;
  EXPECT_EQ(*CopyContents(w, empty), 0);
  StringReader src(std::string(100, 'q'));
  EXPECT_EQ(*CopyContents(w, src), 100);
  EXPECT_EQ(w.out, std::string(100, 'q'));
  StringReader src2(std::string(100, 'q'));
  StringWriter failing;
  failing.failAfter_ = 10;
  auto r = CopyContents(failing, src2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
}

TEST(Listing, StatVFS) {
  auto s = StatVFSFromUsage(1000000000, 500000000, 0, 0);
  EXPECT_EQ(s.Blocks, 244140u);
  EXPECT_EQ(s.Bfree, 122070u);
  EXPECT_EQ(s.Bavail, 122070u);
  EXPECT_EQ(s.Files, 61035u);
  EXPECT_EQ(s.Ffree, 30517u);
  EXPECT_EQ(s.Namemax, 255u);
  auto d = DefaultStatVFSValueWhenUnavailable();
  EXPECT_EQ(d.Blocks * d.Bsize, 16ull << 40);
  EXPECT_EQ(d.Bfree * d.Bsize, 8ull << 40);
  auto real = GetStatVFSforLocalFS("/tmp");
  ASSERT_TRUE(real);
  EXPECT_GT(real->Blocks, 0u);
  EXPECT_TRUE(kitbag::IsNotExist(GetStatVFSforLocalFS("/nonexistent-kx").error()));
  EXPECT_EQ(SafePtrToString(std::nullopt), "");
  EXPECT_EQ(SafePtrToInt64(7), 7);
  EXPECT_FALSE(StringOrNil(""));
  EXPECT_EQ(*StringOrNil("a"), "a");
}

}  // namespace
}  // namespace storlay
