// Preferred language tags of accounts and of the installation: one normal
// form ("en", "de-CH", "zh-Hant-TW") and the chain of defaults: the
// configured default of the global configuration, else the machine's
// language (environment, then the system's locale query), else "en".
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kxshared::model {

struct ModelServices;

// The normal form, or ServerDefaultPreferredLanguage(svc) when it is empty.
std::string NormalizePreferredLanguage(const ModelServices& svc, std::string_view tag);
// The normal form, or fallbackDefaultPreferredLanguage() when it is empty.
std::string NormalizeConfiguredDefaultLanguage(std::string_view tag);
// The configured default (svc.defaultLanguage) when readable and non-empty,
// else the fallback.
std::string ServerDefaultPreferredLanguage(const ModelServices& svc);
// platformDefaultPreferredLanguage(), or "en".
std::string fallbackDefaultPreferredLanguage();
// Trimmed; "_" becomes "-"; first part lower-cased, later two-byte parts
// upper-cased, other parts kept. Empty when the first part is empty.
std::string normalizePreferredLanguage(std::string_view tag);
// A locale variable's value ("de_CH.UTF-8@euro") as a tag; empty for an
// empty value, "C" or "POSIX".
std::string languageFromEnvironment(std::string_view value);
// MUI_LANGUAGE_NAME, LANG, LANGUAGE, then the system's user locale name (the
// Windows query; no such query on Linux); empty when none gives a tag.
std::string platformDefaultPreferredLanguage();

// The read of the configured default language ("defaultLanguage" of the
// cached global configuration), supplied by the program in ModelServices;
// when it is empty or fails, the fallback applies.
using ConfiguredDefaultLanguageReader = std::function<platform::Result<std::string>()>;

}  // namespace kxshared::model
