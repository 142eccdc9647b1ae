#include "platform/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/base64.h"
#include "platform/utf8.h"

namespace platform {
namespace {

// What a byte needs: 0 copied as is, 1 escaped (ASCII), 2 start or part of a
// multi-byte sequence (validated; U+2028/U+2029 escaped outside log form).
using Table = std::array<uint8_t, 256>;

constexpr Table MakeTable(JsonEscape esc) {
  Table t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  if (esc == JsonEscape::kHtmlSafe) {
    t['<'] = 1;
    t['>'] = 1;
    t['&'] = 1;
  } else if (esc == JsonEscape::kLog) {
    t['\''] = 1;
    t['<'] = 1;
  }
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}

constexpr Table kHtmlTable = MakeTable(JsonEscape::kHtmlSafe);
constexpr Table kNoHtmlTable = MakeTable(JsonEscape::kNoHtml);
constexpr Table kLogTable = MakeTable(JsonEscape::kLog);

constexpr char kHex[] = "0123456789abcdef";

inline const Table& TableFor(JsonEscape esc) {
  switch (esc) {
    case JsonEscape::kNoHtml:
      return kNoHtmlTable;
    case JsonEscape::kLog:
      return kLogTable;
    default:
      return kHtmlTable;
  }
}

void EscapeAscii(std::string& out, unsigned char c, JsonEscape esc) {
  char buf[6];
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    case '\b':
      if (esc != JsonEscape::kLog) {
        out.append("\\b", 2);
        return;
      }
      break;
    case '\f':
      if (esc != JsonEscape::kLog) {
        out.append("\\f", 2);
        return;
      }
      break;
    default:
      break;
  }
  buf[0] = '\\';
  buf[1] = 'u';
  buf[2] = '0';
  buf[3] = '0';
  buf[4] = kHex[c >> 4];
  buf[5] = kHex[c & 0xF];
  out.append(buf, 6);
}

// Shortest round-trip text of v (finite), in the exponent form only below
// 1e-6 and from 1e21, with "e-07" shortened to "e-7".
template <class F>
void AppendShortest(std::string& out, F v) {
  char buf[64];
  F abs = std::fabs(v);
  bool expForm = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         expForm ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (expForm && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

Error UnsupportedNumber(double v) {
  return errors::New(std::string("json: unsupported value: ") + FormatJsonNumber(v));
}

template <class J>
Status AppendValue(std::string& out, const J& v, JsonEscape esc) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
      out += "null";
      return Ok();
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return Ok();
    case value_t::number_integer:
      AppendJsonInt(out, v.template get<int64_t>());
      return Ok();
    case value_t::number_unsigned:
      AppendJsonUint(out, v.template get<uint64_t>());
      return Ok();
    case value_t::number_float: {
      double d = v.template get<double>();
      if (!AppendJsonDouble(out, d)) return Fail(UnsupportedNumber(d));
      return Ok();
    }
    case value_t::string:
      AppendJsonString(out, v.template get_ref<const std::string&>(), esc);
      return Ok();
    case value_t::binary:
      AppendJsonString(out, Base64Encode(std::span<const uint8_t>(v.get_binary())), esc);
      return Ok();
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto st = AppendValue(out, e, esc); !st) return st;
      }
      out += ']';
      return Ok();
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, it.key(), esc);
        out += ':';
        if (auto st = AppendValue(out, it.value(), esc); !st) return st;
      }
      out += '}';
      return Ok();
    }
    case value_t::discarded:
    default:
      return Fail(errors::New("json: unsupported value: discarded"));
  }
}

template <class J>
Status AppendTop(std::string& out, const J& v, JsonEscape esc) {
  size_t mark = out.size();
  Status st = AppendValue(out, v, esc);
  if (!st) out.resize(mark);
  return st;
}

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view s, JsonEscape esc) {
  const Table& t = TableFor(esc);
  const char* p = s.data();
  size_t n = s.size();
  size_t start = 0, i = 0;
  while (i < n) {
    uint8_t k = t[static_cast<unsigned char>(p[i])];
    if (k == 0) {
      ++i;
      continue;
    }
    if (k == 1) {
      if (start < i) out.append(p + start, i - start);
      EscapeAscii(out, static_cast<unsigned char>(p[i]), esc);
      start = ++i;
      continue;
    }
    auto [cp, len] = DecodeRune(std::string_view(p + i, n - i));
    if (cp == kRuneError && len == 1) {
      if (start < i) out.append(p + start, i - start);
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    if ((cp == 0x2028 || cp == 0x2029) && esc != JsonEscape::kLog) {
      if (start < i) out.append(p + start, i - start);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  if (start < n) out.append(p + start, n - start);
}

void AppendJsonString(std::string& out, std::string_view s, JsonEscape esc) {
  out += '"';
  AppendJsonEscaped(out, s, esc);
  out += '"';
}

std::string JsonQuote(std::string_view s, JsonEscape esc) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(out, s, esc);
  return out;
}

void AppendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void AppendJsonUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

bool AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  AppendShortest(out, v);
  return true;
}

bool AppendJsonFloat(std::string& out, float v) {
  if (!std::isfinite(v)) return false;
  AppendShortest(out, v);
  return true;
}

std::string FormatJsonNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  AppendShortest(out, v);
  return out;
}

Status AppendJson(std::string& out, const nlohmann::json& v, JsonEscape esc) {
  return AppendTop(out, v, esc);
}

Status AppendJson(std::string& out, const nlohmann::ordered_json& v, JsonEscape esc) {
  return AppendTop(out, v, esc);
}

Result<std::string> MarshalJson(const nlohmann::json& v, JsonEscape esc) {
  std::string out;
  if (auto st = AppendJson(out, v, esc); !st) return Fail(st.error());
  return out;
}

Result<std::string> MarshalJson(const nlohmann::ordered_json& v, JsonEscape esc) {
  std::string out;
  if (auto st = AppendJson(out, v, esc); !st) return Fail(st.error());
  return out;
}

JsonWriter& JsonWriter::Double(double v) {
  if (std::isfinite(v)) {
    Sep();
    AppendShortest(out_, v);
    comma_ = true;
    return *this;
  }
  if (nonFinite_ == JsonNonFinite::kString) {
    Sep();
    out_ += '"';
    out_ += FormatJsonNumber(v);
    out_ += '"';
    comma_ = true;
  } else if (!err_) {
    err_ = UnsupportedNumber(v);
  }
  return *this;
}

template <class J>
JsonWriter& JsonWriter::AnyValue(const J& v) {
  size_t mark = out_.size();
  Sep();
  if (auto st = AppendJson(out_, v, esc_); !st) {
    out_.resize(mark);
    if (!err_) err_ = st.error();
    return *this;
  }
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(const nlohmann::json& v) { return AnyValue(v); }
JsonWriter& JsonWriter::Value(const nlohmann::ordered_json& v) { return AnyValue(v); }

bool IsJSONNumber(std::string_view t) {
  size_t p = 0;
  auto digits = [&] {
    size_t start = p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
    return p > start;
  };
  if (p < t.size() && t[p] == '-') ++p;
  if (p < t.size() && t[p] == '0') {
    ++p;
  } else if (!digits()) {
    return false;
  }
  if (p < t.size() && t[p] == '.') {
    ++p;
    if (!digits()) return false;
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    if (!digits()) return false;
  }
  return p == t.size();
}

}  // namespace platform
