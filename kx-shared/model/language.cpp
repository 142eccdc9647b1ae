#include "kx-shared/model/language.h"

#include <cstdlib>

#include "kx-shared/model/services.h"
#include "kx-shared/model/textutil.h"
#include "platform/ascii.h"

namespace kxshared::model {
namespace {

// The user's default locale name as the Windows query returns it. Linux has
// no such per-user setting beyond the environment, which is read before.
std::string SystemUserLocaleName() { return {}; }

}  // namespace

std::string normalizePreferredLanguage(std::string_view tag) {
  std::string t(TrimSpace(tag));
  if (t.empty()) return {};
  for (char& c : t) {
    if (c == '_') c = '-';
  }
  auto parts = SplitString(t, '-');
  if (parts[0].empty()) return {};
  std::string out = platform::ToLowerASCII(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    out += "-";
    out += parts[i].size() == 2 ? platform::ToUpperASCII(parts[i]) : parts[i];
  }
  return out;
}

std::string NormalizePreferredLanguage(const ModelServices& svc, std::string_view tag) {
  std::string n = normalizePreferredLanguage(tag);
  return n.empty() ? ServerDefaultPreferredLanguage(svc) : n;
}

std::string NormalizeConfiguredDefaultLanguage(std::string_view tag) {
  std::string n = normalizePreferredLanguage(tag);
  return n.empty() ? fallbackDefaultPreferredLanguage() : n;
}

std::string ServerDefaultPreferredLanguage(const ModelServices& svc) {
  if (svc.defaultLanguage) {
    if (auto configured = svc.defaultLanguage(); configured) {
      std::string n = normalizePreferredLanguage(*configured);
      if (!n.empty()) return n;
    }
  }
  return fallbackDefaultPreferredLanguage();
}

std::string fallbackDefaultPreferredLanguage() {
  std::string p = platformDefaultPreferredLanguage();
  return p.empty() ? "en" : p;
}

std::string languageFromEnvironment(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.empty() || v == "C" || v == "POSIX") return {};
  if (auto dot = v.find('.'); dot != std::string_view::npos) v = v.substr(0, dot);
  if (auto at = v.find('@'); at != std::string_view::npos) v = v.substr(0, at);
  return normalizePreferredLanguage(v);
}

std::string platformDefaultPreferredLanguage() {
  for (const char* name : {"MUI_LANGUAGE_NAME", "LANG", "LANGUAGE"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    std::string tag = languageFromEnvironment(v);
    if (!tag.empty()) return tag;
  }
  std::string sys = SystemUserLocaleName();
  if (!sys.empty()) return normalizePreferredLanguage(sys.substr(0, sys.find('\0')));
  return {};
}

}  // namespace kxshared::model
