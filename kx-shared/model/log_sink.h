// The data model's log sink: one function of the program, fed with a level
// word ("Trace", "Debug", "Info", "Warning", "Error"), a service tag, an
// optional error and a formatted text. An empty sink drops every line, and
// LogWithCallback then skips the formatting.
//
// Thread-safety: a sink may be called from any thread and must be safe for
// that.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "platform/format.h"

namespace kxshared::model {

using LogSink = std::function<void(std::string_view level, std::string_view service,
                                   const platform::Error& err, const std::string& text)>;

// Hands one line, formatted printf-style (platform/format.h), to the sink.
template <class... Args>
void LogWithCallback(const LogSink& sink, std::string_view level, std::string_view service,
                     const platform::Error& err, std::string_view fmt, Args&&... args) {
  if (!sink) return;
  sink(level, service, err, platform::Sprintf(fmt, std::forward<Args>(args)...));
}

// Logs "+ name" at "Trace" now and "- name" when the scope ends.
class TraceScope {
 public:
  TraceScope(const LogSink& sink, std::string_view service, const char* name)
      : sink_(sink), service_(service), name_(name) {
    LogWithCallback(sink_, "Trace", service_, platform::Error(), "+ %s", name_);
  }
  ~TraceScope() { LogWithCallback(sink_, "Trace", service_, platform::Error(), "- %s", name_); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const LogSink& sink_;
  std::string_view service_;
  const char* name_;
};

}  // namespace kxshared::model
