// Helpers for the client's tests: a logger whose records land in memory, a
// poll-until helper, and a fake server with one admin user.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logweave/logger.h"
#include "quillasrv/client/testing/fake_server.h"

namespace quillasrv::client::testing {

// Keeps every record written to it.
class CaptureWriter final : public logweave::Writer {
 public:
  platform::Result<size_t> Write(std::string_view p) override {
    std::lock_guard lk(mu_);
    text_.append(p);
    return p.size();
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Occurrences of needle in everything written so far.
  int Count(std::string_view needle) const {
    std::string t = Text();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A debug-level logger writing raw JSON lines into w.
inline std::shared_ptr<logweave::Logger> CaptureLogger(const std::shared_ptr<CaptureWriter>& w) {
  auto l = logweave::New(
      "test", {logweave::OptDestination(logweave::DstRawCustom), logweave::OptRawWriter(w),
               logweave::OptSeverity(logweave::SeverityDebug)});
  return l ? *l : nullptr;
}

// Polls pred until it holds or the limit passes.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A started fake server with the user admin/pw.
inline std::unique_ptr<FakeServer> StartFake(FakeServer::Options opts = {}) {
  auto s = FakeServer::Start(opts);
  if (s) s->AddUser("admin", "pw", 0);
  return s;
}

// The URI of a server address for admin/pw with fast retries.
inline std::string URIFor(const std::string& address, const std::string& extra = "") {
  return "quilladb://admin:pw@" + address + "?retryBackoff=20ms&timeout=5s" + extra;
}
inline std::string URIFor(const FakeServer& s, const std::string& extra = "") {
  return URIFor(s.Address(), extra);
}

}  // namespace quillasrv::client::testing
