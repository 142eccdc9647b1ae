#include "kitbag/jsonx.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace kitbag {
namespace jsonx_detail {

platform::Error CodecError(const std::exception& e) { return platform::errors::New(e.what()); }

platform::Error EncodePanic(std::string_view what) {
  return platform::errors::Errorf("JSON encoding panic: %v", what);
}

platform::Error DecodePanic(std::string_view what) {
  return platform::errors::Errorf("JSON decoding panic: %v", what);
}

platform::Error NilTarget(std::string_view typeName) {
  return platform::errors::Errorf("json: Unmarshal(nil *%s)", typeName);
}

std::string TypeName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

}  // namespace jsonx_detail

bool IsValidJSON(std::string_view text) noexcept {
  try {
    return nlohmann::json::accept(text);
  } catch (...) {
    return false;
  }
}

}  // namespace kitbag
