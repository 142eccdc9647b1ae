#include "kx-shared/model/unicode_class.h"

#include <algorithm>
#include <iterator>

#include "platform/utf8.h"

namespace kxshared::model {
namespace {

struct Range {
  char32_t lo, hi;
  UnicodeClass cls;
};

constexpr Range kRanges[] = {
#include "kx-shared/model/unicode_classes.inc"
};

}  // namespace

UnicodeClass ClassOf(char32_t cp) {
  auto it = std::upper_bound(std::begin(kRanges), std::end(kRanges), cp,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == std::begin(kRanges)) return UnicodeClass::kNone;
  --it;
  return cp <= it->hi ? it->cls : UnicodeClass::kNone;
}

bool StringContainsClasses(std::string_view text, std::initializer_list<UnicodeClass> classes) {
  while (!text.empty()) {
    auto [cp, n] = platform::DecodeRune(text);
    text.remove_prefix(n);
    UnicodeClass c = ClassOf(cp);
    if (std::find(classes.begin(), classes.end(), c) != classes.end()) return true;
  }
  return false;
}

}  // namespace kxshared::model
