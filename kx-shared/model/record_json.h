// The JSON forms of the account records. Each record declares its fields
// once, beside its struct, with KX_RECORD_FIELDS (platform/json_record.h);
// its to_json/from_json write and read that table through ModelCodec:
//
// - writing: every field in table order with the value's own JSON
//   conversion; an unset std::optional is left out, and kOmitEmpty leaves
//   out a zero number or an unset time;
// - reading: a member found by its exact key, else ignoring ASCII case, and
//   not null, is read with the value's own conversion (an optional gets a
//   fresh value); an absent or null member leaves the field as it was.
//   The JSON library's exceptions propagate to DecodeDoc, which turns them
//   into errors.
//
// Thread-safety: pure functions.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors.h"
#include "platform/json_record.h"

namespace kxshared::model {

// A stored document: member order is kept as written.
using Doc = nlohmann::ordered_json;

namespace jsonrec = platform::jsonrec;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

struct ModelCodec {
  template <class J, class T>
  static void Put(J& j, std::string_view key, const T& v) {
    if constexpr (kIsOptional<T>) {
      if (v) j[std::string(key)] = *v;
    } else {
      j[std::string(key)] = v;
    }
  }
  template <class J, class T>
  static void Get(const J& member, T& out) {
    if constexpr (kIsOptional<T>) {
      out = member.template get<typename T::value_type>();
    } else {
      member.get_to(out);
    }
  }
};

// The record as a JSON object of its field table.
template <class R>
void WriteRecordFields(Doc& j, const R& r) {
  j = Doc::object();
  jsonrec::WriteFields<ModelCodec>(j, r, jsonrec::FieldsOf<R>());
}

// The members of j named in the record's field table; nothing when j is not
// an object.
template <class R>
void ReadRecordFields(const Doc& j, R& r) {
  jsonrec::ReadFields<ModelCodec>(j, r, jsonrec::FieldsOf<R>());
}

// Throws the JSON library's type error unless j is an object; what names the
// record ("an account").
inline void RequireObject(const Doc& j, std::string_view what) {
  if (!j.is_object()) {
    throw Doc::type_error::create(302, std::string(what) + " must be a JSON object", &j);
  }
}

// The JSON conversions of every record with a field table. A record whose
// JSON form has a special member declares its own to_json/from_json, which
// overload resolution prefers.
template <class R>
requires jsonrec::HasRecordFields<R>
void to_json(Doc& j, const R& r) { WriteRecordFields(j, r); }
template <class R>
requires jsonrec::HasRecordFields<R>
void from_json(const Doc& j, R& r) {
  if (!j.is_null()) ReadRecordFields(j, r);
}

// Record <-> document without letting the JSON library's exceptions escape.
template <class T>
platform::Result<T> DecodeDoc(const Doc& d) {
  try {
    T out;
    from_json(d, out);
    return out;
  } catch (const std::exception& e) {
    return platform::Fail(platform::errors::New(e.what()));
  }
}

// Every document decoded; the first failure is returned.
template <class T>
platform::Result<std::vector<T>> DecodeDocs(const std::vector<Doc>& docs) {
  std::vector<T> out;
  out.reserve(docs.size());
  for (const auto& d : docs) {
    auto v = DecodeDoc<T>(d);
    if (!v) return platform::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

template <class T>
platform::Result<Doc> EncodeDoc(const T& v) {
  try {
    Doc d;
    to_json(d, v);
    return d;
  } catch (const std::exception& e) {
    return platform::Fail(platform::errors::New(e.what()));
  }
}

}  // namespace kxshared::model
