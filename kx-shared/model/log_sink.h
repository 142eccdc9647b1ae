// The data model's log and event sinks, through which the records log and
// raise catalogue events with whichever logger the program has. The log
// sink is fed with a level word ("Trace", "Debug", "Info", "Warning",
// "Error"), a service tag, an optional error and a formatted text; the event
// sink with an event number, a service tag, the event's common fields, an
// optional error and a formatted text. An empty sink drops what it is given,
// and the helpers then skip the formatting.
//
// Thread-safety: a sink may be called from any thread and must be safe for
// that.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The common fields of a catalogue event, passed to the event sink as they
// are: each text only when not empty, and extra key-value pairs.
struct EventKV {
  std::string Key;
  nlohmann::ordered_json Value;
};
struct EventFields {
  std::string SessionID;
  std::string ClientIP;
  std::string Username;
  std::string Protocol;
  std::string VSite;
  std::vector<EventKV> Extra;
};

// The data model's event sink: raises a numbered catalogue event through the
// program's logger. An empty sink drops the event.
using EventSink =
    std::function<void(uint16_t id, std::string_view service, const EventFields& fields,
                       const platform::Error& err, const std::string& text)>;

// Hands one event, its text formatted printf-style, to the sink.
template <class... Args>
void EventWithCallback(const EventSink& sink, uint16_t id, std::string_view service,
                       const EventFields& fields, const platform::Error& err, std::string_view fmt,
                       Args&&... args) {
  if (!sink) return;
  sink(id, service, fields, err, platform::Sprintf(fmt, std::forward<Args>(args)...));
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
