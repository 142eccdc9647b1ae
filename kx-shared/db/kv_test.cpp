// The key-value layer's behaviours that need a server that can be made to
// misbehave: the in-process fake server of the database client.
#include "kx-shared/db/kv.h"

#include <gtest/gtest.h>

#include "kx-shared/db/connection.h"
#include "kx-shared/db/ha_change.h"
#include "quilla/errors.h"
#include "quillasrv/client/client.h"
#include "quillasrv/client/testing/fake_server.h"

namespace kxshared::db {
namespace {

using quillasrv::client::testing::FakeServer;

class KVFakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = FakeServer::Start({});
    ASSERT_NE(server_, nullptr);
    server_->AddUser("kxserver", "pw");
    auto c = quillasrv::client::New("quilladb://kxserver:pw@" + server_->Address() + "?timeout=2s");
    ASSERT_TRUE(c) << c.error().Message();
    SetDefaultClient(*c);
    SetHAChangeHook([this](std::string_view, std::string_view, std::string_view key, HAChangeOp op,
                           std::string_view) {
      reports_.push_back({std::string(key), op});
    });
  }
  void TearDown() override {
    SetHAChangeHook(nullptr);
    if (auto c = DefaultClient()) (void)c->Close();  // best effort: the test is over
    SetDefaultClient(nullptr);
  }
  std::unique_ptr<FakeServer> server_;
  std::vector<std::pair<std::string, HAChangeOp>> reports_;
};

TEST_F(KVFakeServerTest, AnUpsertThatMeetsAnInsertConflictEndsAsOneUpdate) {
  ASSERT_TRUE(KVUpsertNoHA("KX_s", "Recs", "k", Doc{{"_id", "k"}, {"v", 1}}));
  int setsBefore = server_->Calls("Set");
  server_->FailNext("Set", 1, grpc::StatusCode::ALREADY_EXISTS,
                    "cannot insert, document already exists");
  auto st = KVUpsert("KX_s", "Recs", "k", Doc{{"_id", "k"}, {"v", 2}});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(server_->Calls("Set") - setsBefore, 2);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], std::make_pair(std::string("k"), HAChangeOp::Upsert));
  EXPECT_EQ(KVGet("KX_s", "Recs", "k")->at("v"), 2);
}

TEST_F(KVFakeServerTest, DroppingADatabaseRemovesItUnreported) {
  ASSERT_TRUE(KVUpsertNoHA("KX_gone", "Recs", "k", Doc{{"_id", "k"}}));
  ASSERT_TRUE(KVDropDatabase("KX_gone"));
  EXPECT_EQ(server_->Calls("DropDatabase"), 1);
  EXPECT_TRUE(server_->Documents("KX_gone", "Recs").empty());
  EXPECT_TRUE(reports_.empty());
}

TEST_F(KVFakeServerTest, AnUnreachableServerIsAnErrorAndNotAnExistingKey) {
  ASSERT_TRUE(KVUpsertNoHA("KX_s", "Recs", "k", Doc{{"_id", "k"}}));
  ASSERT_TRUE(KVExists("KX_s", "Recs", "k"));
  server_->Stop();
  EXPECT_FALSE(KVExists("KX_s", "Recs", "k"));
  EXPECT_FALSE(KVGet("KX_s", "Recs", "k"));
  EXPECT_FALSE(KVUpsert("KX_s", "Recs", "k", Doc{{"_id", "k"}}));
  EXPECT_TRUE(reports_.empty());
}

TEST(KVWithoutAClient, EveryCallFailsWithoutStopping) {
  SetDefaultClient(nullptr);
  EXPECT_TRUE(KVGet("KXMetadata", "Node", "n").error().Is(ErrNoDatabaseConnection));
  EXPECT_FALSE(KVExists("KXMetadata", "Node", "n"));
  EXPECT_TRUE(
      KVUpsert("KXMetadata", "Node", "n", Doc{{"_id", "n"}}).error().Is(ErrNoDatabaseConnection));
  EXPECT_TRUE(KVGetAll("KXMetadata", "Node").error().Is(ErrNoDatabaseConnection));
  EXPECT_TRUE(KVDeleteEx("KXMetadata", "Node", {"n"}).err.Is(ErrNoDatabaseConnection));
  EXPECT_TRUE(Close().error().Is(ErrNoDatabaseConnection));
}

}  // namespace
}  // namespace kxshared::db
