// Test helpers for the database core: an open database with a discarding
// logger in a temporary folder (platform/testing/temp_dir.h).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logweave/logger.h"
#include "platform/testing/temp_dir.h"
#include "quilla/db/database.h"

namespace quilla::db::testing {

using TempDir = platform::testing::TempDir;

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
