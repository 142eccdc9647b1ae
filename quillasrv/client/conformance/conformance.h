// Behaviour cases of the database interfaces, written once and run against
// every implementation: the embedded database and the remote client (against
// the in-process fake server, the database server over TLS and the quillad
// program). Results and sentinels must be identical.
//
// A case receives a Target: a database seen through what both
// implementations offer. Each run gets a fresh, empty database.
//
// Use from a test file:
//   KX_QUILLA_CONFORMANCE_SUITE(Remote, [] { return MakeMyTarget(); });
// which instantiates one test per case, named after it.
//
// Thread-safety: a Target is used by one test at a time.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/interfaces.h"

namespace quillasrv::client::conformance {

// Features that not every implementation has; a case that needs one is
// skipped where it is missing.
enum class Feature {
  kContinuationTokens,  // finds page on with the continuation of their statistics
};

class Target {
 public:
  virtual ~Target() = default;
  virtual bool Supports(Feature) const { return true; }
  virtual platform::Result<std::shared_ptr<quilla::Collection>> Collection(
      std::string_view name) = 0;
  virtual platform::Status DropCollection(std::string_view name) = 0;
  virtual platform::Result<std::vector<std::string>> ListCollections() = 0;
  virtual platform::Result<std::vector<quilla::CollectionInfo>> ListCollectionsEx() = 0;
};

// Adapters for the two kinds of database handle.
std::unique_ptr<Target> ForClientDatabase(std::shared_ptr<quilla::ClientDatabase> db);
std::unique_ptr<Target> ForDatabase(std::shared_ptr<quilla::Database> db);

// Wraps a target: every call goes to inner; when the wrapper goes, inner goes
// first and then cleanup runs (closing what must outlive inner: a client, a
// server, a folder). Features named in lacking are not offered.
std::unique_ptr<Target> WithCleanup(std::unique_ptr<Target> inner, std::function<void()> cleanup,
                                    std::vector<Feature> lacking = {});

// A target over the remote client: connects to uri and works in the
// database named database; when the target goes, the client is closed and
// then cleanup runs. Null, with a test failure, when either step fails.
std::unique_ptr<Target> ForRemote(const std::string& uri, const std::string& database,
                                  std::function<void()> cleanup = {},
                                  std::vector<Feature> lacking = {});

struct Case {
  const char* name;  // a test name: letters, digits and underscores
  std::function<void(Target&)> run;
  std::vector<Feature> needs = {};
};

const std::vector<Case>& Cases();

}  // namespace quillasrv::client::conformance

#define KX_QUILLA_CONFORMANCE_SUITE(Prefix, MakeTarget)                                 \
  class Prefix##Conformance : public ::testing::TestWithParam<size_t> {};               \
  TEST_P(Prefix##Conformance, Behaves) {                                                \
    std::unique_ptr<::quillasrv::client::conformance::Target> target = (MakeTarget)();  \
    ASSERT_TRUE(target);                                                                \
    const auto& kxCase = ::quillasrv::client::conformance::Cases()[GetParam()];         \
    for (auto f : kxCase.needs) {                                                       \
      if (!target->Supports(f)) GTEST_SKIP() << "feature not offered by this target";   \
    }                                                                                   \
    kxCase.run(*target);                                                                \
  }                                                                                     \
  INSTANTIATE_TEST_SUITE_P(                                                             \
      Cases, Prefix##Conformance,                                                       \
      ::testing::Range<size_t>(0, ::quillasrv::client::conformance::Cases().size()),    \
      [](const ::testing::TestParamInfo<size_t>& info) {                                \
        return std::string(::quillasrv::client::conformance::Cases()[info.param].name); \
      })
