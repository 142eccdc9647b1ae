#include "platform/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/net.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

using FileIO = testing::TempDirTest;

TEST_F(FileIO, WritesAtomicallyWithTheModeAndReadsBack) {
  std::string p = dir_.Path("state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "first", 0640));
  ASSERT_TRUE(WriteFileAtomic(p, std::string("second\0x", 8), 0600));
  EXPECT_EQ(*ReadFile(p), std::string("second\0x", 8));
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) (void)e, ++n;
  EXPECT_EQ(n, 1u);
}

TEST_F(FileIO, ReportsMissingFilesAndFolders) {
  auto r = ReadFile(dir_.Path("nope"));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<ErrnoError>(), nullptr);
  EXPECT_EQ(r.error().As<ErrnoError>()->Errno(), ENOENT);
  EXPECT_NE(r.error().Message().find("open " + dir_.Path("nope")), std::string::npos);
  auto w = WriteFileAtomic(dir_.Path("no/such/folder/f"), "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message().rfind("write " + dir_.Path("no/such/folder/f"), 0), 0u);
}

}  // namespace
}  // namespace platform
