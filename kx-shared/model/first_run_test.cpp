#include "kx-shared/model/first_run.h"

#include <gtest/gtest.h>

#include "kx-shared/model/kvstore.h"

namespace kxshared::model {
namespace {

// A store whose scrolled reads of one collection fail.
class FailingReads final : public KVStoreWrapper {
 public:
  FailingReads(std::shared_ptr<KVStore> inner, std::string coll)
      : KVStoreWrapper(std::move(inner)), coll_(std::move(coll)) {}
  platform::Result<std::vector<Doc>> GetAllScrollSkipLim(std::string_view db, std::string_view coll,
                                                         int64_t skip, int64_t limit,
                                                         bool reverse) override {
    if (coll == coll_) return platform::Fail(platform::errors::New("connection lost"));
    return KVStoreWrapper::GetAllScrollSkipLim(db, coll, skip, limit, reverse);
  }

 private:
  std::string coll_;
};

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.kv = kv_;
    resetAppInitializationCache(svc_);
  }
  void TearDown() override { resetAppInitializationCache(svc_); }
  void Admin(const std::string& id, const std::string& factor) {
    ASSERT_TRUE(kv_->Upsert("KXMetadata", "SuperAdmin", id,
                            Doc{{"_id", id}, {"authenticatorType", factor}}, false));
  }
  void Node() { ASSERT_TRUE(kv_->Upsert("KXMetadata", "Node", "n1", Doc{{"_id", "n1"}}, false)); }
  bool Initialized() {
    auto r = IsAppInitialized(svc_);
    EXPECT_TRUE(r) << r.error().Message();
    return r && *r;
  }
  // Collects the log lines ("Level text") into lines_.
  void CollectLog() {
    svc_.log = [this](std::string_view level, std::string_view, const platform::Error&,
                      const std::string& text) {
      lines_.push_back(std::string(level) + " " + text);
    };
  }
  std::shared_ptr<MemoryKVStore> kv_ = std::make_shared<MemoryKVStore>();
  std::vector<std::string> lines_;
  ModelServices svc_;
};

TEST_F(FirstRun, TheOnlyAdministratorNeedsASecondFactor) {
  Admin("root", "");
  Node();
  EXPECT_FALSE(Initialized());
  Admin("root", "TOTP");  // enrolled: true at once, no reset needed
  EXPECT_TRUE(Initialized());
}

TEST_F(FirstRun, TwoAdministratorsSufficeWithoutSecondFactors) {
  Admin("a", "");
  Admin("b", "");
  Node();
  EXPECT_TRUE(Initialized());
}

TEST_F(FirstRun, NoNodeRecordOrNoAdministratorMeansNotYet) {
  Admin("a", "TOTP");
  EXPECT_FALSE(Initialized());
  ASSERT_TRUE(kv_->Delete("KXMetadata", "SuperAdmin", "a", false));
  Node();
  EXPECT_FALSE(Initialized());
}

TEST_F(FirstRun, OnlyTrueIsKeptUntilReset) {
  Admin("a", "TOTP");
  Node();
  CollectLog();
  EXPECT_TRUE(Initialized());
  ASSERT_TRUE(kv_->Delete("KXMetadata", "Node", "n1", false));
  EXPECT_TRUE(Initialized());  // from the cache
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_EQ(lines_[lines_.size() - 2],
            "Trace IsAppInitialized: initializationStatus == InitializationStatusOK");
  resetAppInitializationCache(svc_);
  EXPECT_FALSE(Initialized());  // the database is consulted again
}

TEST_F(FirstRun, ReadFailuresAreReturnedLoggedAndNotKept) {
  Admin("a", "TOTP");
  Node();
  for (const char* coll : {"SuperAdmin", "Node"}) {
    SCOPED_TRACE(coll);
    lines_.clear();
    CollectLog();
    svc_.kv = std::make_shared<FailingReads>(kv_, coll);
    auto r = IsAppInitialized(svc_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "connection lost");
    std::vector<std::string> errors;
    for (const auto& l : lines_) {
      if (l.starts_with("Error ")) errors.push_back(l);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error IsAppInitialized: error loading ", 0), 0u) << errors[0];
  }
  svc_.kv = kv_;
  svc_.log = nullptr;
  EXPECT_TRUE(Initialized());
}

}  // namespace
}  // namespace kxshared::model
