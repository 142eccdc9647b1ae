#include "platform/background.h"

#include <stdexcept>
#include <string>
#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Background, ReportsWhatEscapesATaskToTheHook) {
  std::string got;
  SetBackgroundFailureHook([&](std::string_view where, std::string_view what) {
    got = std::string(where) + ": " + std::string(what);
  });
  RunGuarded("sweeper", [] { throw std::runtime_error("disk gone"); });
  EXPECT_EQ(got, "sweeper: disk gone");
  RunGuarded("sweeper", [] { throw 42; });
  EXPECT_EQ(got, "sweeper: unknown exception");
  SetBackgroundFailureHook(nullptr);
}

}  // namespace
}  // namespace platform
