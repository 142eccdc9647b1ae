// The program's settings registry: every command-line flag is bound to a
// key, and the commands read their flags through those keys. The keys are
// process-wide, so each command's flags carry keys of their own ("cfg",
// "inst_servicename", "stop_servicename", ...).
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace quillad::interfaces {

class Settings {
 public:
  // The one registry of the process.
  static Settings& Global();

  void SetString(std::string_view key, std::string value);
  void SetBool(std::string_view key, bool value);
  // The value under key; empty (false) when none was set. A boolean reads
  // as "true"/"false" text, a text as a boolean when it is "true" or "1".
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  // Forgets every key (tests).
  void Reset();

 private:
  Settings() = default;
};

}  // namespace quillad::interfaces
