// LogEntry: one log record being built. Get it from a Logger at a severity,
// add typed fields one call after another (they appear in the record in
// call order; nothing is sorted or merged), and end it with Write:
//
//   log->Inf().Svc("sessions").Fn("Open").Str("user", name).Dur("took", d).Write();
//
// An entry below the logger's severity records nothing: every call returns
// at once, so callers may build trace entries with many fields on hot paths.
//
// Keys: every key is written as a JSON string with the same escapes as
// string values, so keys taken from outside data (Fields, Anys, Array) can
// neither forge members nor break the line; constant keys print unchanged.
//
// Ownership: an entry belongs to the task that made it; it is used no more
// after Write. The logger must outlive its entries. An entry destroyed
// without Write writes nothing.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "logweave/severity.h"
#include "logweave/timefmt.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/json.h"

namespace logweave {

class LoggerImpl;

namespace detail {

struct Chain;

// The demangled name of a type.
std::string TypeName(const std::type_info& t);
std::string DemangleSymbol(const char* name);

// Record buffers: each thread keeps one spare for the next entry.
std::string* AcquireBuffer();
void ReleaseBuffer(std::string* buf);

// ,"key":
inline void AppendKey(std::string& out, std::string_view key) {
  out += ',';
  platform::AppendJsonString(out, key, platform::JsonEscape::kLog);
  out += ':';
}

inline void AppendStr(std::string& out, std::string_view v,
                      platform::JsonEscape esc = platform::JsonEscape::kLog) {
  platform::AppendJsonString(out, v, esc);
}

// Numbers as records write them: integers in decimal, floats in the
// shortest round-trip form, NaN and the infinities as strings.
void AppendDouble(std::string& out, double v);
void AppendFloat(std::string& out, float v);
void AppendHuman(std::string& out, std::chrono::nanoseconds d);
void AppendError(std::string& out, const platform::Error& e);

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept CharPtr = std::is_same_v<T, const char*> || std::is_same_v<T, char*>;
template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept ByteRange =
    std::ranges::contiguous_range<const T> && !StringLike<T> &&
    (std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<const T>>, uint8_t> ||
     std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<const T>>, std::byte>);
template <class T>
concept MapLike = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept JsonType = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class T>
std::string_view BytesView(const T& v) {
  auto sp = std::span(v);
  return std::string_view(reinterpret_cast<const char*>(sp.data()), sp.size());
}

// Whether v counts as absent (such a value is skipped with its key).
template <class T>
bool IsAbsent(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return true;
  } else if constexpr (std::is_same_v<T, platform::Error>) {
    return !v;
  } else if constexpr (CharPtr<T>) {
    return v == nullptr;
  } else {
    (void)v;
    return false;
  }
}

template <class J>
void AppendJsonValue(std::string& out, const J& j, platform::JsonEscape esc) {
  if (!platform::AppendJson(out, j, esc)) AppendStr(out, j.dump(), esc);
}

// The natural JSON form of any value (see LogEntry::Any). Absent values
// must be filtered by the caller; inside containers they read null.
template <class T>
void AppendAny(std::string& out, const T& v, platform::JsonEscape esc) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "null";
  } else if constexpr (std::is_same_v<T, platform::Error>) {
    if (v) {
      AppendError(out, v);
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (CharPtr<T>) {
    if (v) {
      AppendStr(out, v, esc);
    } else {
      out += "null";
    }
  } else if constexpr (StringLike<T>) {
    AppendStr(out, std::string_view(v), esc);
  } else if constexpr (std::is_enum_v<T>) {
    platform::AppendJsonInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    platform::AppendJsonInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    platform::AppendJsonUint(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    AppendFloat(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendDouble(out, static_cast<double>(v));
  } else if constexpr (IsDuration<T>::value) {
    AppendDurMillis(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<T, SysTime>) {
    out += '"';
    AppendTimeValue(out, v, std::chrono::minutes(0));
    out += '"';
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      AppendAny(out, *v, esc);
    } else {
      out += "null";
    }
  } else if constexpr (std::is_pointer_v<T> || IsSmartPtr<T>::value) {
    if (v) {
      AppendAny(out, *v, esc);
    } else {
      out += "null";
    }
  } else if constexpr (JsonType<T>) {
    AppendJsonValue(out, v, platform::JsonEscape::kNoHtml);
  } else if constexpr (HasStringMethod<T>) {
    AppendStr(out, v.String(), esc);
  } else if constexpr (ByteRange<T>) {
    AppendStr(out, BytesView(v), esc);
  } else if constexpr (MapLike<T>) {
    out += '{';
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ',';
      first = false;
      if constexpr (StringLike<std::decay_t<decltype(k)>>) {
        AppendStr(out, std::string_view(k), esc);
      } else {
        AppendStr(out, platform::ToText(platform::FmtArg(k)), esc);
      }
      out += ':';
      AppendAny(out, val, esc);
    }
    out += '}';
  } else if constexpr (std::ranges::input_range<const T>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      AppendAny(out, static_cast<const std::remove_cvref_t<decltype(e)>&>(e), esc);
    }
    out += ']';
  } else if constexpr (std::is_constructible_v<nlohmann::json, const T&>) {
    try {
      nlohmann::json j = v;
      AppendJsonValue(out, j, platform::JsonEscape::kNoHtml);
    } catch (...) {
      AppendStr(out, TypeName(typeid(T)), esc);
    }
  } else {
    AppendStr(out, TypeName(typeid(T)), esc);
  }
}

}  // namespace detail

class LogEntry {
 public:
  using Clock = std::chrono::steady_clock;
  using Nanos = std::chrono::nanoseconds;

  // A fast-drop entry: records nothing.
  LogEntry() = default;
  LogEntry(LogEntry&& o) noexcept;
  LogEntry& operator=(LogEntry&& o) noexcept;
  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;
  ~LogEntry();

  // Whether this entry records anything (false below the severity).
  bool Enabled() const { return buf_ != nullptr; }

  // "subsystem" / "fn".
  LogEntry& Svc(std::string_view v) { return Key("subsystem").Text(v); }
  LogEntry& Fn(std::string_view v) { return Key("fn").Text(v); }
  // "error": the error's text; nothing when there is no error.
  LogEntry& Error(const platform::Error& err) {
    if (buf_ && err) {
      detail::AppendKey(*buf_, "error");
      detail::AppendError(*buf_, err);
    }
    return *this;
  }

  // The value's natural JSON form: texts as strings, flags, numbers as Num,
  // durations as Dur, time points as Time, errors by their text, values
  // with a String() method by that text, byte ranges as Bytes, optional and
  // pointer values (null when empty), maps as objects, other ranges as
  // arrays, nlohmann values and values with a to_json by their JSON text
  // (with <, > and & unchanged). Skipped when absent (nullptr, no error).
  template <class T>
  LogEntry& Any(std::string_view key, const T& v) {
    if (buf_ && !detail::IsAbsent(v)) {
      detail::AppendKey(*buf_, key);
      detail::AppendAny(*buf_, v, platform::JsonEscape::kLog);
    }
    return *this;
  }
  // Each member of a map as Any writes it, in the map's order; members
  // whose value is absent are skipped.
  template <class Map>
  LogEntry& Anys(const Map& m) {
    if (!buf_) return *this;
    for (const auto& [k, v] : m) {
      if (detail::IsAbsent(v)) continue;
      detail::AppendKey(*buf_, std::string_view(k));
      detail::AppendAny(*buf_, v, platform::JsonEscape::kLog);
    }
    return *this;
  }
  // key: [{"k1":v1},{"k2":v2},...] in the map's order, members with an
  // absent value left out; nothing when m is null; [] for an empty map.
  template <class Map>
  LogEntry& Array(std::string_view key, const Map* m) {
    if (!buf_ || m == nullptr) return *this;
    return Array(key, *m);
  }
  template <class Map>
  requires detail::MapLike<Map> LogEntry& Array(std::string_view key, const Map& m) {
    if (!buf_) return *this;
    detail::AppendKey(*buf_, key);
    *buf_ += '[';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (detail::IsAbsent(v)) continue;
      if (!first) *buf_ += ',';
      first = false;
      *buf_ += '{';
      detail::AppendStr(*buf_, std::string_view(k), platform::JsonEscape::kNoHtml);
      *buf_ += ':';
      detail::AppendAny(*buf_, v, platform::JsonEscape::kNoHtml);
      *buf_ += '}';
    }
    *buf_ += ']';
    return *this;
  }

  LogEntry& Str(std::string_view key, std::string_view v) { return Key(key).Text(v); }
  // Nothing when v is empty.
  LogEntry& StrOpt(std::string_view key, std::string_view v) {
    return v.empty() ? *this : Key(key).Text(v);
  }
  // printf-style text (see platform/format.h); nothing when fmt is empty.
  template <class... Args>
  LogEntry& Strf(std::string_view key, std::string_view fmt, Args&&... args) {
    if (!buf_ || fmt.empty()) return *this;
    return Key(key).Text(platform::Sprintf(fmt, std::forward<Args>(args)...));
  }
  // An array of strings; nothing when the list is empty.
  template <class Range>
  LogEntry& Strs(std::string_view key, const Range& list) {
    if (!buf_ || std::ranges::empty(list)) return *this;
    detail::AppendKey(*buf_, key);
    *buf_ += '[';
    bool first = true;
    for (const auto& s : list) {
      if (!first) *buf_ += ',';
      first = false;
      detail::AppendStr(*buf_, std::string_view(s));
    }
    *buf_ += ']';
    return *this;
  }
  LogEntry& Strs(std::string_view key, std::initializer_list<std::string_view> list) {
    return Strs<std::initializer_list<std::string_view>>(key, list);
  }
  LogEntry& Bool(std::string_view key, bool v) {
    if (buf_) {
      detail::AppendKey(*buf_, key);
      *buf_ += v ? "true" : "false";
    }
    return *this;
  }
  // Integers of every width and floats; any other kind writes "NAN".
  template <class T>
  LogEntry& Num(std::string_view key, const T& v) {
    if (!buf_) return *this;
    detail::AppendKey(*buf_, key);
    if constexpr ((std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>) {
      detail::AppendAny(*buf_, v, platform::JsonEscape::kLog);
    } else {
      *buf_ += "\"NAN\"";
    }
    return *this;
  }
  // The value's standard JSON text (<, > and & escaped in its strings), or
  // "NAS" when it cannot be encoded; nothing when absent (nullptr, a null
  // pointer, an empty optional).
  template <class T>
  LogEntry& Struct(std::string_view key, const T& v) {
    if (!buf_) return *this;
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return *this;
    } else if constexpr (detail::IsOptional<T>::value || std::is_pointer_v<T> ||
                         detail::IsSmartPtr<T>::value) {
      return v ? Struct(key, *v) : *this;
    } else {
      detail::AppendKey(*buf_, key);
      StructValue(v);
      return *this;
    }
  }

  // Milliseconds: 1500 for 1.5 s, 1.234567 for 1234567 ns.
  template <class R, class P>
  LogEntry& Dur(std::string_view key, std::chrono::duration<R, P> d) {
    if (buf_) {
      detail::AppendKey(*buf_, key);
      AppendDurMillis(*buf_, std::chrono::duration_cast<Nanos>(d));
    }
    return *this;
  }
  // "1m30s", "1.5ms", "0s".
  template <class R, class P>
  LogEntry& DurHuman(std::string_view key, std::chrono::duration<R, P> d) {
    if (buf_) {
      detail::AppendKey(*buf_, key);
      detail::AppendHuman(*buf_, std::chrono::duration_cast<Nanos>(d));
    }
    return *this;
  }
  // "2026-03-01T08:15:02.5Z" (UTC) or with the given offset ("+01:00").
  LogEntry& Time(std::string_view key, SysTime t,
                 std::chrono::minutes utcOffset = std::chrono::minutes(0)) {
    if (buf_) {
      detail::AppendKey(*buf_, key);
      *buf_ += '"';
      AppendTimeValue(*buf_, t, utcOffset);
      *buf_ += '"';
    }
    return *this;
  }
  // The bytes as a string; nothing when empty.
  LogEntry& Bytes(std::string_view key, std::span<const uint8_t> b) {
    if (buf_ && !b.empty()) {
      detail::AppendKey(*buf_, key);
      detail::AppendStr(*buf_, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    return *this;
  }
  // Two lower-case hexadecimal digits per byte; nothing when empty.
  LogEntry& Hex(std::string_view key, std::span<const uint8_t> b);

  // "func": the calling function, qualified by its source path
  // ("kitbag/secret.kitbag::Secret::Set"); with shortName only the part after
  // the last "/" ("secret.kitbag::Secret::Set").
  LogEntry& Func(bool shortName, std::source_location loc = std::source_location::current());
  // "fromFunc": the function that called the caller of FromFunc, from the
  // stack; nothing when its name cannot be found.
  [[gnu::noinline]] LogEntry& FromFunc(bool shortName);
  // "stack": the calling thread's stack trace (at most 160000 bytes).
  [[gnu::noinline]] LogEntry& Stack();
  // key + "_typeOf": the type name of v.
  template <class T>
  LogEntry& TypeOf(std::string_view key, const T& v) {
    (void)v;
    if (buf_) {
      *buf_ += ',';
      std::string k(key);
      k += "_typeOf";
      detail::AppendStr(*buf_, k);
      *buf_ += ':';
      detail::AppendStr(*buf_, detail::TypeName(typeid(T)));
    }
    return *this;
  }

  // Latencies since start (monotonic); nothing for the zero time point.
  LogEntry& Latm(Clock::time_point start);   // "latencyMilli": whole ms
  LogEntry& Lats(Clock::time_point start);   // "latencySec": seconds, float
  LogEntry& Lath(Clock::time_point start);   // "latencyHuman": "1.5ms"
  LogEntry& Latmh(Clock::time_point start);  // latencyMilli, latencyHuman
  LogEntry& Latsh(Clock::time_point start);  // latencySec, latencyHuman

  LogEntry& Mtd(std::string_view v) { return v.empty() ? *this : Key("method").Text(v); }
  // "clientIP"/"serverIP" from an address value with a String() method (or
  // a pointer/optional to one); nothing when absent.
  template <class IP>
  LogEntry& CliIP(const IP& ip) {
    return IPField("clientIP", ip);
  }
  template <class IP>
  LogEntry& SrvIP(const IP& ip) {
    return IPField("serverIP", ip);
  }
  LogEntry& CliIPs(std::string_view v) { return v.empty() ? *this : Key("clientIP").Text(v); }
  LogEntry& SrvIPs(std::string_view v) { return v.empty() ? *this : Key("serverIP").Text(v); }
  LogEntry& CliPort(int64_t port) { return Int("clientPort", port); }
  LogEntry& SrvPort(int64_t port) { return Int("serverPort", port); }
  LogEntry& Status(int64_t code) { return Int("statusCode", code); }
  LogEntry& Proto(std::string_view v) { return v.empty() ? *this : Key("protocol").Text(v); }
  LogEntry& Sess(std::string_view v) { return v.empty() ? *this : Key("sessionID").Text(v); }
  LogEntry& User(std::string_view v) { return v.empty() ? *this : Key("username").Text(v); }
  // "comment": printf-style text; nothing when fmt is empty.
  template <class... Args>
  LogEntry& Comment(std::string_view fmt, Args&&... args) {
    return Strf("comment", fmt, std::forward<Args>(args)...);
  }
  LogEntry& Tag(std::string_view v) { return v.empty() ? *this : Key("tag").Text(v); }

  // Key/value pairs: a trailing odd argument is ignored; pairs with an
  // absent key or value, or an empty text key, are skipped; a non-text key
  // is written in its %v form; text values as Str, others as Any.
  template <class... Args>
  LogEntry& Fields(const Args&... args) {
    if (buf_) FieldsImpl(args...);
    return *this;
  }

  // Ends the record and hands it to the logger's writer chain (which copies
  // it and returns). Reports nothing: a record the chain refuses (closed)
  // is lost.
  void Write();

 private:
  friend class LoggerImpl;
  LogEntry(LoggerImpl* logger, std::shared_ptr<detail::Chain> chain, std::string* buf,
           Severity level)
      : logger_(logger), chain_(std::move(chain)), buf_(buf), level_(level) {}

  // Appends the key when recording; Text then appends the value.
  LogEntry& Key(std::string_view key) {
    if (buf_) detail::AppendKey(*buf_, key);
    return *this;
  }
  LogEntry& Text(std::string_view v) {
    if (buf_) detail::AppendStr(*buf_, v);
    return *this;
  }
  LogEntry& Int(std::string_view key, int64_t v) {
    if (buf_) {
      detail::AppendKey(*buf_, key);
      platform::AppendJsonInt(*buf_, v);
    }
    return *this;
  }
  template <class IP>
  LogEntry& IPField(std::string_view key, const IP& ip) {
    if (!buf_) return *this;
    if constexpr (std::is_same_v<IP, std::nullptr_t>) {
      return *this;
    } else if constexpr (detail::IsOptional<IP>::value || std::is_pointer_v<IP> ||
                         detail::IsSmartPtr<IP>::value) {
      return ip ? IPField(key, *ip) : *this;
    } else {
      return Key(key).Text(ip.String());
    }
  }
  template <class T>
  void StructValue(const T& v) {
    if constexpr (detail::JsonType<T>) {
      if (!platform::AppendJson(*buf_, v, platform::JsonEscape::kHtmlSafe)) *buf_ += "\"NAS\"";
    } else if constexpr (std::is_constructible_v<nlohmann::json, const T&>) {
      try {
        nlohmann::json j = v;
        if (!platform::AppendJson(*buf_, j, platform::JsonEscape::kHtmlSafe)) *buf_ += "\"NAS\"";
      } catch (...) {
        *buf_ += "\"NAS\"";
      }
    } else {
      *buf_ += "\"NAS\"";
    }
  }

  void FieldsImpl() {}
  template <class K>
  void FieldsImpl(const K&) {}
  template <class K, class V, class... Rest>
  void FieldsImpl(const K& k, const V& v, const Rest&... rest) {
    FieldPair(k, v);
    FieldsImpl(rest...);
  }
  template <class K, class V>
  void FieldPair(const K& k, const V& v) {
    if (detail::IsAbsent(k) || detail::IsAbsent(v)) return;
    std::string owned;
    std::string_view key;
    if constexpr (detail::StringLike<K>) {
      key = std::string_view(k);
      if (key.empty()) return;
    } else if constexpr (std::is_constructible_v<platform::FmtArg, const K&>) {
      owned = platform::ToText(platform::FmtArg(k));
      key = owned;
    } else if constexpr (detail::HasStringMethod<K>) {
      owned = k.String();
      key = owned;
    } else {
      owned = detail::TypeName(typeid(K));
      key = owned;
    }
    detail::AppendKey(*buf_, key);
    detail::AppendAny(*buf_, v, platform::JsonEscape::kLog);
  }
  void AppendFuncName(std::string_view key, std::string name, bool shortName);
  void Release();

  LoggerImpl* logger_ = nullptr;
  // Held until the entry is written or dropped.
  std::shared_ptr<detail::Chain> chain_;
  std::string* buf_ = nullptr;
  Severity level_ = SeverityNone;
};

}  // namespace logweave
