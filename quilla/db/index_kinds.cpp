#include "quilla/db/index_kinds.h"

#include <atomic>

#include "quilla/compare.h"

namespace quilla::db {
namespace {

std::atomic<std::shared_ptr<FullTextProvider>>& providerSlot() {
  static std::atomic<std::shared_ptr<FullTextProvider>> slot;
  return slot;
}

}  // namespace

void setFullTextProvider(std::shared_ptr<FullTextProvider> provider) {
  providerSlot().store(std::move(provider));
}

std::shared_ptr<FullTextProvider> getFullTextProvider() { return providerSlot().load(); }

std::string NormalizeLanguage(std::string_view language) {
  const char* ws = " \t\n\r\f\v";
  size_t a = language.find_first_not_of(ws);
  if (a == std::string_view::npos) return "en";
  size_t b = language.find_last_not_of(ws);
  std::string out = lowerText(language.substr(a, b - a + 1));
  return out.empty() ? "en" : out;
}

}  // namespace quilla::db
