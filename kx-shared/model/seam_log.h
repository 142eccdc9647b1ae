// Stand-in seam for the data model's log sink (the persistence services of
// the configuration subsystem own it): one callback that the program
// installs, fed with a level word ("Trace", "Debug", "Info", "Warning",
// "Error"), a service tag, an optional error and a formatted text. Without an
// installed callback every line is dropped.
//
// Thread-safety: safe for concurrent use; the callback must be too.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "platform/format.h"

namespace kxshared::model {

using LogCallback = std::function<void(std::string_view level, std::string_view service,
                                       const platform::Error& err, const std::string& text)>;

// Installs (or, with an empty function, removes) the process's log sink.
void SetLogCallback(LogCallback cb);
// Whether a sink is installed: callers skip formatting when it is not.
bool LogCallbackInstalled();
void EmitLogLine(std::string_view level, std::string_view service, const platform::Error& err,
                 const std::string& text);

template <class... Args>
void LogWithCallback(std::string_view level, std::string_view service, const platform::Error& err,
                     std::string_view fmt, Args&&... args) {
  if (!LogCallbackInstalled()) return;
  EmitLogLine(level, service, err, platform::Sprintf(fmt, std::forward<Args>(args)...));
}

}  // namespace kxshared::model
