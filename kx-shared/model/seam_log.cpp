#include "kx-shared/model/seam_log.h"

#include <atomic>
#include <memory>

namespace kxshared::model {
namespace {
std::atomic<std::shared_ptr<const LogCallback>>& Sink() {
  static auto* sink = new std::atomic<std::shared_ptr<const LogCallback>>();
  return *sink;
}
}  // namespace

void SetLogCallback(LogCallback cb) {
  if (!cb) {
    Sink().store(nullptr);
    return;
  }
  Sink().store(std::make_shared<const LogCallback>(std::move(cb)));
}

bool LogCallbackInstalled() { return Sink().load() != nullptr; }

void EmitLogLine(std::string_view level, std::string_view service, const platform::Error& err,
                 const std::string& text) {
  auto cb = Sink().load();
  if (cb) (*cb)(level, service, err, text);
}

}  // namespace kxshared::model
