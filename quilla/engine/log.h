// Where the engine's log lines go.
//
// The engine writes structured lines (service "quilladb-engine", a function,
// a step tag, an error and a comment). A LogSink receives them; the database
// passes one that forwards to its logger, tests capture them, and an engine
// given none drops them. The store's own reports (error, information, fatal)
// arrive here too, through StoreLogger.
//
// Thread-safety: sinks are called from any thread and must be safe for that.
#pragma once

#include <rocksdb/env.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logweave/logger.h"
#include "platform/errors.h"

namespace quilla::engine {

// Levels as the logging library numbers them.
enum class LogLevel { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

struct LogLine {
  LogLevel level = LogLevel::Info;
  std::string_view service;  // "quilladb-engine"
  std::string_view fn;       // function, e.g. "Put"
  std::string_view tag;      // failed step, e.g. "db.Set"
  platform::Error err;       // may be none
  std::string comment;       // may be empty
};

using LogSink = std::function<void(const LogLine&)>;

inline constexpr std::string_view kEngineService = "quilladb-engine";
// The tag of a cancellation-context check.
inline constexpr std::string_view kCtxTag = "ctx.Err";
// The tag of the store's open step.
inline constexpr std::string_view kOpenTag = "kv.Open";
// The tag of a fatal report of the store.
inline constexpr std::string_view kFatalTag = "kv.Fatal";

// A thin helper over an optional sink.
class EngineLog {
 public:
  explicit EngineLog(LogSink sink) : sink_(std::move(sink)) {}
  bool enabled() const { return static_cast<bool>(sink_); }
  void Error(std::string_view fn, std::string_view tag, const platform::Error& err) const;
  void Trace(std::string_view fn, std::string comment) const;
  void Write(const LogLine& line) const {
    if (sink_) sink_(line);
  }

 private:
  LogSink sink_;
};

// A sink that writes each line to logger (service, function, tag, error and
// comment as fields, at the line's level); null when logger is null.
LogSink SinkFor(std::shared_ptr<logweave::Logger> logger);

// The store's logger: errors and fatal reports at the error level (fatal ones
// tagged kFatalTag), information at the information level; never ends the
// process. Header and debug chatter of the store are dropped. With no sink it
// drops everything.
std::shared_ptr<rocksdb::Logger> NewStoreLogger(LogSink sink);

}  // namespace quilla::engine
