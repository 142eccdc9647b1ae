// JSON encoding, decoding and validation that never let a fault inside the
// codec escape as an exception.
//
// EncodeJSON writes compact text through the platform JSON writer (no
// indentation, no final line break, "<", ">" and "&" in strings as \u003c,
// \u003e and \u0026). A value is turned into JSON by its to_json; when it
// has one for nlohmann::ordered_json (the NLOHMANN_DEFINE_TYPE_* macros
// define both), members keep their declaration order.
//
// Thread-safety: pure functions, safe for concurrent use.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/errors.h"
#include "platform/json.h"

namespace kitbag {

namespace jsonx_detail {
platform::Error CodecError(const std::exception& e);
platform::Error EncodePanic(std::string_view what);
platform::Error DecodePanic(std::string_view what);
platform::Error NilTarget(std::string_view typeName);
std::string TypeName(const std::type_info& t);
}  // namespace jsonx_detail

// The value's JSON text. A codec error (a value JSON cannot hold, such as a
// NaN, or a failing nlohmann conversion) is returned as is; any other fault
// of a custom encoder gives "JSON encoding panic: <what>".
template <class T>
platform::Result<std::string> EncodeJSON(const T& v) {
  try {
    if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
      return platform::MarshalJson(v);
    } else if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
      nlohmann::ordered_json j = v;
      return platform::MarshalJson(j);
    } else {
      nlohmann::json j = v;
      return platform::MarshalJson(j);
    }
  } catch (const nlohmann::json::exception& e) {
    return platform::Fail(jsonx_detail::CodecError(e));
  } catch (const std::exception& e) {
    return platform::Fail(jsonx_detail::EncodePanic(e.what()));
  } catch (...) {
    return platform::Fail(jsonx_detail::EncodePanic("unknown exception"));
  }
}

// Fills *target from JSON text (members matched by the target's from_json).
// A null target fails with "json: Unmarshal(nil <type>)"; a codec error is
// returned as is; any other fault gives "JSON decoding panic: <what>". The
// target may have been partly filled when an error is returned.
template <class T>
platform::Status DecodeJSON(std::string_view text, T* target) {
  if (target == nullptr)
    return platform::Fail(jsonx_detail::NilTarget(jsonx_detail::TypeName(typeid(T))));
  try {
    if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
      *target = nlohmann::ordered_json::parse(text);
    } else {
      nlohmann::json j = nlohmann::json::parse(text);
      if constexpr (std::is_same_v<T, nlohmann::json>) {
        *target = std::move(j);
      } else {
        j.get_to(*target);
      }
    }
    return platform::Ok();
  } catch (const nlohmann::json::exception& e) {
    return platform::Fail(jsonx_detail::CodecError(e));
  } catch (const std::exception& e) {
    return platform::Fail(jsonx_detail::DecodePanic(e.what()));
  } catch (...) {
    return platform::Fail(jsonx_detail::DecodePanic("unknown exception"));
  }
}

// True when text holds exactly one JSON value, optionally surrounded by
// white space; false (never an exception) otherwise.
bool IsValidJSON(std::string_view text) noexcept;

}  // namespace kitbag
