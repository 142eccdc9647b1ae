// Records declare their JSON fields once, as a table of (key, member,
// flags); writing and reading the record's JSON object follow from that
// table. A record opts in by declaring, in its own namespace,
//
//   KX_RECORD_FIELDS(SpeedLimit,
//                    platform::jsonrec::F("source", &SpeedLimit::Source),
//                    platform::jsonrec::F("upKbps", &SpeedLimit::UpKBPS))
//
// and its to_json/from_json call WriteFields/ReadFields (each family of
// records states once how it writes and reads a value, through a codec).
// Members are written in table order; reading matches keys exactly first,
// then ignoring ASCII case (JsonMember), and leaves a member untouched when
// its key is absent or null.
//
// Thread-safety: pure functions.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/json_member.h"

namespace platform::jsonrec {

// Field flags.
inline constexpr unsigned kOmitEmpty = 1;  // not written when empty (IsEmptyValue)

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  unsigned flags = 0;
};

template <class R, class M>
constexpr Field<R, M> F(std::string_view key, M R::*member, unsigned flags = 0) {
  return Field<R, M>{key, member, flags};
}

// Empty values for kOmitEmpty: zero numbers, false, empty strings and
// containers, and values whose IsZero() says so.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (requires { v.IsZero(); }) {
    return v.IsZero();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

// The plain codec: values through nlohmann's own conversions.
struct DefaultCodec {
  template <class J, class T>
  static void Put(J& j, std::string_view key, const T& v) {
    j[std::string(key)] = v;
  }
  template <class J, class T>
  static void Get(const J& member, T& out) {
    member.get_to(out);
  }
};

// Writes every field of r into the object j, in table order.
template <class Codec = DefaultCodec, class J, class R, class... M>
void WriteFields(J& j, const R& r, const std::tuple<Field<R, M>...>& fields) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& v = r.*(f.member);
              if ((f.flags & kOmitEmpty) && IsEmptyValue(v)) return;
              Codec::Put(j, f.key, v);
            }(),
            ...);
      },
      fields);
}

// Reads every field of the table present (and not null) in j into r.
template <class Codec = DefaultCodec, class J, class R, class... M>
void ReadFields(const J& j, R& r, const std::tuple<Field<R, M>...>& fields) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (const J* m = JsonMember(j, f.key); m && !m->is_null()) {
                Codec::Get(*m, r.*(f.member));
              }
            }(),
            ...);
      },
      fields);
}

// The field table of R, found by argument-dependent look-up in R's namespace.
template <class R>
auto FieldsOf() {
  return RecordFields(static_cast<const R*>(nullptr));
}
template <class R>
concept HasRecordFields = requires { RecordFields(static_cast<const R*>(nullptr)); };

}  // namespace platform::jsonrec

// Declares the field table of Type; use in Type's own namespace.
#define KX_RECORD_FIELDS(Type, ...) \
  inline auto RecordFields(const Type*) { return std::make_tuple(__VA_ARGS__); }
