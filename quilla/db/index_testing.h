// Test helpers of the index tests: an engine in a temporary folder, key
// listings, stored documents, and a batch that records what is staged.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/testing/temp_dir.h"
#include "quilla/db/keys.h"
#include "quilla/engine/engine.h"
#include "quilla/kv_engine.h"

namespace quilla::db::testing {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = engine::TachyonEngine::New(dir_.Path("db"));
    ASSERT_TRUE(e) << e.error().Message();
    engine_ = *e;
  }
  void TearDown() override {
    if (engine_) (void)engine_->Close();
    engine_.reset();
  }

  // Every key under prefix, in order.
  std::vector<std::string> Keys(std::string_view prefix) {
    std::vector<std::string> out;
    auto st = iterateEngineKeys(platform::Background(), *engine_, prefix, prefixEnd(prefix), false,
                                [&](std::string_view k) -> platform::Result<bool> {
                                  out.emplace_back(k);
                                  return true;
                                });
    EXPECT_TRUE(st);
    return out;
  }
  std::string Get(std::string_view key) {
    auto v = engine_->Get(platform::Background(), key);
    return v ? *v : std::string("<absent>");
  }
  // Stores a document row ("d" 0x1F coll 0x1F id) with body json.
  void PutDoc(std::string_view coll, std::string_view id, std::string_view json, int64_t exp = 0) {
    std::string env = R"({"meta":{"ts":1)";
    if (exp) env += R"(,"exp":)" + std::to_string(exp);
    env += R"(},"doc":)" + std::string(json) + "}";
    ASSERT_TRUE(engine_->Put(platform::Background(), makeDocIdForEngine(coll, id), env));
  }
  std::unique_ptr<EngineBatch> NewBatch() {
    auto b = engine_->EngineBatch(0);
    EXPECT_TRUE(b);
    return std::move(*b);
  }

  platform::testing::TempDir dir_{"quilla-index"};
  std::shared_ptr<engine::TachyonEngine> engine_;
};

// Records staged puts and deletes; reads and walks see nothing.
class RecordingBatch final : public EngineBatch {
 public:
  platform::Status Commit(const platform::Ctx&) override { return platform::Ok(); }
  platform::Status Delete(std::string_view key) override {
    deletes.emplace_back(key);
    return platform::Ok();
  }
  platform::Result<bool> Exists(const platform::Ctx&, std::string_view) override { return false; }
  platform::Result<std::string> Get(const platform::Ctx&, std::string_view) override {
    return platform::Fail(platform::errors::New("not stored"));
  }
  platform::Status Iterate(const platform::Ctx&, std::string_view, std::string_view,
                           const KVCallback&) override {
    return platform::Ok();
  }
  platform::Status Put(std::string_view key, std::string_view) override {
    puts.emplace_back(key);
    return platform::Ok();
  }
  platform::Status Rollback() override { return platform::Ok(); }

  std::vector<std::string> puts;
  std::vector<std::string> deletes;
};

inline std::string sep(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out += '\x1f';
    out += p;
    first = false;
  }
  return out;
}

}  // namespace quilla::db::testing
