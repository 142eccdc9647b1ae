// The shared behaviour cases of the database interfaces, run against the
// embedded database directly and through the remote client against this
// server on 127.0.0.1 with TLS. (The client's own tests run them against
// its in-process fake.) Results and sentinels must be the same.
#include "quillasrv/client/conformance/conformance.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/testing/temp_dir.h"
#include "quilla/db/database.h"
#include "quillasrv/server/testing/live_server.h"

namespace quillasrv::server {
namespace {

namespace conf = ::quillasrv::client::conformance;

std::atomic<int> gSeq{0};

std::unique_ptr<conf::Target> EmbeddedTarget() {
  auto dir = std::make_shared<platform::testing::TempDir>("conf");
  auto db = quilla::db::OpenOrCreateDatabase(dir->path(), "conformance",
                                             {quilla::db::WithLogger(logweave::NewDiscard())});
  if (!db) {
    ADD_FAILURE() << db.error().Message();
    return nullptr;
  }
  std::shared_ptr<quilla::Database> handle = *db;
  return conf::WithCleanup(conf::ForDatabase(handle),
                           [handle, dir] { EXPECT_TRUE(handle->Close(platform::Background())); });
}

// One server for every case of a test program; each case gets a fresh
// database on it.
testing::LiveServer* gLive = nullptr;

class LiveEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    delete gLive;
    gLive = nullptr;
  }
};
[[maybe_unused]] auto* const gEnv = ::testing::AddGlobalTestEnvironment(new LiveEnvironment);

std::unique_ptr<conf::Target> LiveTarget() {
  if (!gLive) {
    std::string why;
    gLive = testing::LiveServer::Start(&why).release();
    if (!gLive) {
      ADD_FAILURE() << "server did not start: " << why;
      return nullptr;
    }
  }
  return conf::ForRemote(gLive->URI(), "conformance-" + std::to_string(gSeq++));
}

KX_QUILLA_CONFORMANCE_SUITE(Embedded, [] { return EmbeddedTarget(); });
KX_QUILLA_CONFORMANCE_SUITE(LiveTLS, [] { return LiveTarget(); });

}  // namespace
}  // namespace quillasrv::server
