#include "quillasrv/client/logsync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "quillasrv/client/testing/test_support.h"

namespace quillasrv::client {
namespace {

using testing::CaptureLogger;
using testing::CaptureWriter;
using testing::WaitFor;

TEST(SyncLogger, ChainEndsInOneRecord) {
  auto cap = std::make_shared<CaptureWriter>();
  auto log = SyncLogger::New(CaptureLogger(cap));
  log->Wrn()
      .Svc("client")
      .Fn("New")
      .Str("k", "v")
      .Comment("retrying in %s", std::chrono::milliseconds(20))
      .Write();
  ASSERT_TRUE(WaitFor([&] { return cap->Count("\n") == 1; }));
  auto rec = nlohmann::json::parse(cap->Text());
  EXPECT_EQ(rec["level"], "warn");
  EXPECT_EQ(rec["fn"], "New");
  EXPECT_EQ(rec["k"], "v");
  EXPECT_EQ(rec["comment"], "retrying in 20ms");
}

TEST(SyncLogger, ConcurrentWritersThroughTwoWrappersKeepRecordsWhole) {
  auto cap = std::make_shared<CaptureWriter>();
  auto inner = CaptureLogger(cap);
  auto a = SyncLogger::New(inner);
  auto b = SyncLogger::New(inner);
  auto writeMany = [](const std::shared_ptr<SyncLogger>& l, const char* who) {
    for (int i = 0; i < 1000; ++i) l->Inf().Str("who", who).Num("i", i).Write();
  };
  std::thread t1(writeMany, a, "a");
  std::thread t2(writeMany, b, "b");
  t1.join();
  t2.join();
  ASSERT_TRUE(WaitFor([&] { return cap->Count("\n") == 2000; }));
  std::istringstream lines(cap->Text());
  std::string line;
  int perWriter[2] = {0, 0};
  while (std::getline(lines, line)) {
    auto rec = nlohmann::json::parse(line);
    ++perWriter[rec["who"] == "a" ? 0 : 1];
  }
  EXPECT_EQ(perWriter[0], 1000);
  EXPECT_EQ(perWriter[1], 1000);
}

TEST(SyncLogger, NoLoggerDiscards) {
  auto log = SyncLogger::New(nullptr);
  ASSERT_TRUE(log->Inner());
  log->Err().Svc("client").Comment("dropped").Write();
  log->Flush();
  log->Close();
}

}  // namespace
}  // namespace quillasrv::client
