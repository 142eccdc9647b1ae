// A writer for tests that keeps every record it receives, safe to use from
// the logger's writer task while the test reads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logweave/writer.h"

namespace logweave::testing {

class Capture : public Writer {
 public:
  platform::Result<size_t> Write(std::string_view p) override {
    std::lock_guard g(mu_);
    lines_.emplace_back(p);
    return p.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace logweave::testing
