// The one JSON writer of the system: the bytes of every JSON text that is
// stored, hashed, signed, sent or logged.
//
// Rules (the same wherever JSON is written):
// - strings: `"` and `\` get a backslash; \n \r \t \b \f their short
//   escapes; every other byte below 0x20 \u00XX with lower-case hex; invalid
//   UTF-8 becomes \ufffd; with the HTML-safe escaping (the default) `<`, `>`
//   and `&` become \u003c, \u003e and \u0026, and U+2028 and U+2029 become
//   \u2028 and \u2029 (also without HTML escaping);
// - integers exactly, in decimal;
// - floating-point numbers in the shortest form that reads back as the same
//   value: plain decimal, except that a magnitude below 1e-6 or from 1e21 up
//   uses exponent form ("1e-7", "1.5e-8", "1e+21");
// - object members in the order the value holds them (nlohmann::json: sorted
//   by key; nlohmann::ordered_json: insertion order).
// The log record form (JsonEscape::kLog) differs only in its string escapes:
// \t \n \r short, every other byte below 0x20, the apostrophe and `<` as
// \u00XX, and nothing else escaped (invalid UTF-8 still becomes \ufffd).
//
// Thread-safety: all functions are pure; a JsonWriter belongs to one thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace platform {

enum class JsonEscape {
  kHtmlSafe,  // the default: <, >, & escaped
  kNoHtml,    // <, >, & unchanged (other rules the same)
  kLog,       // the log record form (see the header comment)
};

// Appends s as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view s, JsonEscape esc = JsonEscape::kHtmlSafe);
// Appends the escaped body of s without the surrounding quotes.
void AppendJsonEscaped(std::string& out, std::string_view s,
                       JsonEscape esc = JsonEscape::kHtmlSafe);
// s as a JSON string, quotes included.
std::string JsonQuote(std::string_view s, JsonEscape esc = JsonEscape::kHtmlSafe);

void AppendJsonInt(std::string& out, int64_t v);
void AppendJsonUint(std::string& out, uint64_t v);
// Appends a finite number in the rules above; appends nothing and returns
// false for not-a-number and the infinities, which JSON cannot hold.
bool AppendJsonDouble(std::string& out, double v);
// The same for a 32-bit float: the shortest form that reads back as the same
// float (so 0.1f is "0.1", not "0.10000000149011612").
bool AppendJsonFloat(std::string& out, float v);
// The number as text; "NaN", "+Inf" or "-Inf" for the values JSON cannot hold.
std::string FormatJsonNumber(double v);

// Whether t is exactly one number by the JSON grammar ("-0.5e+3"; no "+1",
// ".5", "01", "1.", leading or trailing blanks).
bool IsJSONNumber(std::string_view t);

// Appends the JSON text of a value. Fails, leaving out unchanged, with
// "json: unsupported value: NaN" (or +Inf, -Inf) for a non-finite number and
// "json: unsupported value: discarded" for a discarded value. Binary values
// are written as a standard base64 string.
Status AppendJson(std::string& out, const nlohmann::json& v,
                  JsonEscape esc = JsonEscape::kHtmlSafe);
Status AppendJson(std::string& out, const nlohmann::ordered_json& v,
                  JsonEscape esc = JsonEscape::kHtmlSafe);
Result<std::string> MarshalJson(const nlohmann::json& v, JsonEscape esc = JsonEscape::kHtmlSafe);
Result<std::string> MarshalJson(const nlohmann::ordered_json& v,
                                JsonEscape esc = JsonEscape::kHtmlSafe);

// A streaming builder for hot paths: appends straight into a caller-owned
// buffer, placing commas and colons itself. The caller pairs Begin/End and
// gives a Key before each member value; the writer does not check nesting.
// A non-finite Double either fails the writer (JsonNonFinite::kError: nothing
// is appended, Err() reports it) or is written as the string "NaN", "+Inf" or
// "-Inf" (kString, the log form).
enum class JsonNonFinite { kError, kString };

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonEscape esc = JsonEscape::kHtmlSafe,
                      JsonNonFinite nonFinite = JsonNonFinite::kError)
      : out_(out), esc_(esc), nonFinite_(nonFinite) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& BeginObject() {
    Sep();
    out_ += '{';
    comma_ = false;
    return *this;
  }
  JsonWriter& EndObject() {
    out_ += '}';
    comma_ = true;
    return *this;
  }
  JsonWriter& BeginArray() {
    Sep();
    out_ += '[';
    comma_ = false;
    return *this;
  }
  JsonWriter& EndArray() {
    out_ += ']';
    comma_ = true;
    return *this;
  }
  JsonWriter& Key(std::string_view k) {
    Sep();
    AppendJsonString(out_, k, esc_);
    out_ += ':';
    comma_ = false;
    return *this;
  }
  JsonWriter& String(std::string_view v) {
    Sep();
    AppendJsonString(out_, v, esc_);
    comma_ = true;
    return *this;
  }
  JsonWriter& Int(int64_t v) {
    Sep();
    AppendJsonInt(out_, v);
    comma_ = true;
    return *this;
  }
  JsonWriter& Uint(uint64_t v) {
    Sep();
    AppendJsonUint(out_, v);
    comma_ = true;
    return *this;
  }
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v) {
    Sep();
    out_ += v ? "true" : "false";
    comma_ = true;
    return *this;
  }
  JsonWriter& Null() {
    Sep();
    out_ += "null";
    comma_ = true;
    return *this;
  }
  // Inserts a complete JSON text as one value, unchecked.
  JsonWriter& Raw(std::string_view json) {
    Sep();
    out_ += json;
    comma_ = true;
    return *this;
  }
  JsonWriter& Value(const nlohmann::json& v);
  JsonWriter& Value(const nlohmann::ordered_json& v);

  // The first failure (a non-finite number under kError), or no error.
  const Error& Err() const { return err_; }
  std::string& Out() { return out_; }

 private:
  void Sep() {
    if (comma_) out_ += ',';
  }
  template <class J>
  JsonWriter& AnyValue(const J& v);

  std::string& out_;
  JsonEscape esc_;
  JsonNonFinite nonFinite_;
  bool comma_ = false;
  Error err_;
};

}  // namespace platform
