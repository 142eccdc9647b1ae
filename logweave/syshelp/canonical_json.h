// Canonical JSON of records, weak entity tags derived from it, and the
// If-Match comparison.
//
// Canonical JSON of a value: its JSON encoding (kitbag::EncodeJSON),
// decoded into a generic value in which every number is a 64-bit float,
// and encoded once more with the platform's JSON writer: no insignificant
// white space, object members sorted by name, numbers in the shortest form
// that reads back the same (exponent form below 1e-6 and from 1e21), <, >,
// &, U+2028 and U+2029 as \u escapes. Equal records give equal bytes,
// whatever order their maps were filled in.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kitbag/jsonx.h"
#include "platform/errors.h"

namespace logweave::syshelp {

// The generic value of a JSON text: objects, arrays, texts, booleans, null,
// and numbers as 64-bit floats. A decoding error is returned.
platform::Result<nlohmann::json> GenericFromJSONText(std::string_view json);

// toGenericJSON: the generic value of v (its JSON encoding decoded);
// nullopt for an absent value (std::nullopt, an empty std::optional).
template <class T>
platform::Result<std::optional<nlohmann::json>> toGenericJSON(const T& v) {
  auto text = kitbag::EncodeJSON(v);
  if (!text) return platform::Fail(text.error());
  auto g = GenericFromJSONText(*text);
  if (!g) return platform::Fail(g.error());
  return std::optional<nlohmann::json>(std::move(*g));
}
inline platform::Result<std::optional<nlohmann::json>> toGenericJSON(std::nullopt_t) {
  return std::optional<nlohmann::json>();
}
template <class T>
platform::Result<std::optional<nlohmann::json>> toGenericJSON(const std::optional<T>& v) {
  if (!v) return std::optional<nlohmann::json>();
  return toGenericJSON(*v);
}

// The canonical JSON of a generic value.
platform::Result<std::string> CanonicalGenericJSON(const nlohmann::json& generic);

// The canonical JSON bytes of v, or the first encoding or decoding error.
template <class T>
platform::Result<std::string> CanonicalJSON(const T& v) {
  auto g = toGenericJSON(v);
  if (!g) return platform::Fail(g.error());
  return CanonicalGenericJSON(g->value_or(nullptr));
}

// W/"<first 32 hex digits of SHA-256 of the canonical JSON>" (36 characters).
std::string WeakETagOfCanonical(std::string_view canonical);
template <class T>
platform::Result<std::string> WeakETag(const T& v) {
  auto c = CanonicalJSON(v);
  if (!c) return platform::Fail(c.error());
  return WeakETagOfCanonical(*c);
}

// The comparable core of an entity tag: trimmed, a leading "W/" dropped
// (when longer than one character), surrounding double quotes removed.
std::string normalizeETag(std::string_view tag);
// Whether an If-Match style header matches the entity tag: "*" matches any
// non-empty tag; otherwise any comma-separated part equal to the tag once
// both are normalised (weak and strong forms match each other). An empty
// header, or a tag that normalises to nothing, matches nothing.
bool ETagMatches(std::string_view header, std::string_view etag);

}  // namespace logweave::syshelp
