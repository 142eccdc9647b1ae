// Remote databases against the fake server: catalogue, drop, statistics,
// sweep progress and the bulk transfers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/fileio.h"
#include "platform/testing/temp_dir.h"
#include "quillasrv/client/client_core.h"
#include "quillasrv/client/testing/test_support.h"

namespace quillasrv::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::StartFake;
using testing::URIFor;

class RemoteDatabaseTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    srv = StartFake();
    ASSERT_TRUE(srv);
    auto c = ClientCore::Create(URIFor(*srv), {}, nullptr);
    ASSERT_TRUE(c) << c.error().Message();
    core = *c;
    db = *core->DB("d");
    auto coll = *db->Collection("c");
    ASSERT_TRUE(coll->UpsertManyJSON(nullptr, {R"({"_id":"a","v":1})", R"({"_id":"b","v":2})"}));
  }
  // A new path in the test's folder; nothing is there yet.
  std::string TempPath() { return dir_.Path("file-" + std::to_string(++files)); }

  std::unique_ptr<FakeServer> srv;
  std::shared_ptr<ClientCore> core;
  std::shared_ptr<quilla::ClientDatabase> db;
  int files = 0;
};

TEST_F(RemoteDatabaseTest, Catalogue) {
  EXPECT_EQ(*db->ListCollections(), std::vector<std::string>{"c"});
  auto ex = db->ListCollectionsEx();
  ASSERT_TRUE(ex);
  EXPECT_EQ(*ex, (std::vector<quilla::CollectionInfo>{{"c", 2}}));
  EXPECT_EQ(db->Collection("").error().Message(), "collection name cannot be empty");
  EXPECT_EQ(db->DropCollection("").error().Message(), "collection name cannot be empty");
  ASSERT_TRUE(db->DropCollection("c"));
  EXPECT_TRUE(db->ListCollections()->empty());
  EXPECT_EQ(*core->ListDatabases(), std::vector<std::string>{"d"});
}

TEST_F(RemoteDatabaseTest, DropMarksTheHandle) {
  ASSERT_TRUE(db->Drop(true));
  int calls = srv->Calls("DropDatabase");
  EXPECT_EQ(db->Drop(true).error(), quilla::ErrDatabaseDropped);
  EXPECT_EQ(db->Collection("c").error(), quilla::ErrDatabaseDropped);
  EXPECT_EQ(db->Stats().error(), quilla::ErrDatabaseDropped);
  EXPECT_EQ(srv->Calls("DropDatabase"), calls);
  EXPECT_EQ(db->Name(), "d");
}

TEST_F(RemoteDatabaseTest, StatsAndMaintenance) {
  auto st = db->Stats();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["collectionCount"], 1);
  EXPECT_TRUE(db->Compact());
  EXPECT_TRUE(db->RebuildAllIndices(nullptr, 1500us));
  std::vector<quilla::SweepStats> progress;
  quilla::SweepOptions o;
  o.OnProgress = [&](const quilla::SweepStats& s) { progress.push_back(s); };
  auto sw = db->SweepStaleIndexEntries(nullptr, o);
  ASSERT_TRUE(sw);
  EXPECT_EQ(*sw, (quilla::SweepStats{20, 2, true}));
  EXPECT_EQ(progress.size(), 2u);
  srv->FailNext("CompactDatabase", 1, grpc::StatusCode::FAILED_PRECONDITION,
                "storage engine use after close");
  auto c = db->Compact();
  ASSERT_FALSE(c);
  EXPECT_TRUE(platform::errors::Is(c.error(), quilla::ErrEngineClosed));
}

TEST_F(RemoteDatabaseTest, BackupAndRestoreRoundTrip) {
  quilla::StringWriter w;
  ASSERT_TRUE(db->Backup(nullptr, w));
  ASSERT_FALSE(w.str().empty());
  ASSERT_TRUE(db->DropCollection("c"));
  quilla::StringReader r(w.str());
  ASSERT_TRUE(db->Restore(nullptr, r));
  EXPECT_EQ(srv->Documents("d", "c").size(), 2u);

  // A restore that the server refuses after the upload is not repeated.
  quilla::StringReader bad(std::string("not json"));
  auto st = db->Restore(nullptr, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid backup stream");
  EXPECT_EQ(srv->Calls("RestoreDatabase"), 2);
}

TEST_F(RemoteDatabaseTest, ExportIsPrivateAndImportReadsItBack) {
  std::string path = TempPath();
  std::ofstream(path) << "old content that must go";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(db->Export(nullptr, path, false, "", {}));
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  auto text = platform::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("old content"), std::string::npos);
  EXPECT_NE(text->find("\"collection\":\"c\""), std::string::npos);
  ASSERT_TRUE(db->DropCollection("c"));
  ASSERT_TRUE(db->Import(nullptr, path, "", true, {}));
  EXPECT_EQ(srv->Documents("d", "c").size(), 2u);
  auto missing = db->Import(nullptr, "/no/such/export", "", false, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("failed to open import source file", 0), 0u);
  EXPECT_EQ(srv->Calls("ImportDatabase"), 1);
}

TEST_F(RemoteDatabaseTest, NewExportFilesAreOwnerOnly) {
  std::string path = TempPath();
  ASSERT_TRUE(db->Export(nullptr, path, false, "", {"c"}));
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace quillasrv::client
