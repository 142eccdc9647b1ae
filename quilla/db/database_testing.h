// Test helpers for the database core: a temporary root folder and an open
// database with a discarding logger.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logweave/logger.h"
#include "quilla/db/database.h"

namespace quilla::db::testing {

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "quilla-dbcore-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Opens name under root with a discarding logger, no background workers
// and a short lock time-out, then the given options.
inline platform::Result<DatabaseImplPtr> openTestDB(const std::string& root,
                                                    const std::string& name = "testdb",
                                                    std::vector<Option> extra = {}) {
  std::vector<Option> opts{WithLogger(logweave::NewDiscard()),
                           WithCompactionInterval(Duration::zero()),
                           WithOpenLockTimeout(std::chrono::milliseconds(200)),
                           [](Options& o) { o.cleanupInterval = Duration::zero(); }};
  for (auto& o : extra) opts.push_back(std::move(o));
  return OpenOrCreateDatabase(root, name, opts);
}

// A fixture: a test database in a temporary folder, open, with its "users"
// collection; open(extra) opens it again with more options.
class UsersDBTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (db) (void)db->Close(nullptr);
  }
  void open(std::vector<Option> extra = {}) {
    auto d = openTestDB(dir.path(), "testdb", std::move(extra));
    ASSERT_TRUE(d) << d.error().Message();
    db = *d;
    auto c = db->Collection("users");
    ASSERT_TRUE(c) << c.error().Message();
    users = *c;
  }

  TempDir dir;
  DatabaseImplPtr db;
  std::shared_ptr<CollectionEx> users;
};

}  // namespace quilla::db::testing
