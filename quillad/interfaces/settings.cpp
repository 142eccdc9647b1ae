#include "quillad/interfaces/settings.h"

#include <map>
#include <mutex>

namespace quillad::interfaces {

namespace {
std::mutex gMu;
std::map<std::string, std::string, std::less<>>& Values() {
  static auto* values = new std::map<std::string, std::string, std::less<>>();
  return *values;
}
}  // namespace

Settings& Settings::Global() {
  static Settings s;
  return s;
}

void Settings::SetString(std::string_view key, std::string value) {
  std::lock_guard g(gMu);
  Values()[std::string(key)] = std::move(value);
}

void Settings::SetBool(std::string_view key, bool value) {
  SetString(key, value ? "true" : "false");
}

std::string Settings::GetString(std::string_view key) const {
  std::lock_guard g(gMu);
  auto it = Values().find(key);
  return it == Values().end() ? std::string() : it->second;
}

bool Settings::GetBool(std::string_view key) const {
  std::string v = GetString(key);
  return v == "true" || v == "1";
}

void Settings::Reset() {
  std::lock_guard g(gMu);
  Values().clear();
}

}  // namespace quillad::interfaces
