#include "quilla/engine/log.h"

#include <cstdarg>
#include <cstdio>

namespace quilla::engine {

void EngineLog::Error(std::string_view fn, std::string_view tag, const platform::Error& err) const {
  if (!sink_) return;
  LogLine l;
  l.level = LogLevel::Error;
  l.service = kEngineService;
  l.fn = fn;
  l.tag = tag;
  l.err = err;
  sink_(l);
}

void EngineLog::Trace(std::string_view fn, std::string comment) const {
  if (!sink_) return;
  LogLine l;
  l.level = LogLevel::Trace;
  l.service = kEngineService;
  l.fn = fn;
  l.comment = std::move(comment);
  sink_(l);
}

LogSink SinkFor(std::shared_ptr<logweave::Logger> logger) {
  if (!logger) return nullptr;
  return [logger = std::move(logger)](const LogLine& l) {
    auto e = logger->Sev(static_cast<logweave::Severity>(l.level));
    e.Svc(l.service).Fn(l.fn).Tag(l.tag);
    if (l.err) e.Error(l.err);
    if (!l.comment.empty()) e.Comment("%s", l.comment);
    e.Write();
  };
}

namespace {

class StoreLogger final : public rocksdb::Logger {
 public:
  explicit StoreLogger(LogSink sink)
      : rocksdb::Logger(rocksdb::InfoLogLevel::INFO_LEVEL), sink_(std::move(sink)) {}

  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap);
  }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (!sink_) return;
    LogLine l;
    l.service = kEngineService;
    switch (level) {
      case rocksdb::InfoLogLevel::DEBUG_LEVEL:
      case rocksdb::InfoLogLevel::HEADER_LEVEL:
        return;
      case rocksdb::InfoLogLevel::INFO_LEVEL:
        l.level = LogLevel::Info;
        break;
      case rocksdb::InfoLogLevel::FATAL_LEVEL:
        l.level = LogLevel::Error;
        l.tag = kFatalTag;
        break;
      default:
        l.level = LogLevel::Error;
        break;
    }
    char buf[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
      l.comment.assign(buf, static_cast<size_t>(n));
    } else {
      l.comment.resize(static_cast<size_t>(n) + 1);
      std::vsnprintf(l.comment.data(), l.comment.size(), format, ap);
      l.comment.resize(static_cast<size_t>(n));
    }
    sink_(l);
  }

 private:
  LogSink sink_;
};

}  // namespace

std::shared_ptr<rocksdb::Logger> NewStoreLogger(LogSink sink) {
  return std::make_shared<StoreLogger>(std::move(sink));
}

}  // namespace quilla::engine
