#include "quilla/db/lexencode.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "quilla/compare.h"
#include "quilla/db/db_errors.h"

namespace quilla::db {
namespace {

constexpr std::string_view kDirect = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kInverted = "zyxwvutsrqponmlkjihgfedcba9876543210";

bool isCodecDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
int codecValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

void trimFraction(std::string& s) {
  if (s.find('.') == std::string::npos) return;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s += '0';
}

}  // namespace

bool isNumberValue(const Any& v) { return v.is_number() || asNumberText(v).has_value(); }

std::string floatDecimalText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  int decimals = (d != 0 && std::fabs(d) < 1e-10) ? 20 : 6;
  int n = std::snprintf(nullptr, 0, "%.*f", decimals, d);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), "%.*f", decimals, d);
  s.resize(static_cast<size_t>(n));
  trimFraction(s);
  return s;
}

platform::Result<std::string> numberDecimalText(const Any& v) {
  switch (v.type()) {
    case Any::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Any::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Any::value_t::number_float:
      return floatDecimalText(v.get<double>());
    default:
      break;
  }
  auto text = asNumberText(v);
  if (!text) return platform::Fail(newErr("value is not a number"));
  const std::string& t = *text;
  bool hasPoint = t.find('.') != std::string::npos;
  bool hasExp = t.find_first_of("eE") != std::string::npos;
  if (!hasPoint && !hasExp) return t;
  // A text with an exponent but no point would otherwise reach the codec with
  // "e" read as a digit and lose numeric order; it is read as a float too.
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return platform::Fail(newErr("strconv.ParseFloat: parsing %q: invalid syntax", t));
  }
  return floatDecimalText(d);
}

std::string lexEncodeDecimal(std::string_view s) {
  if (s.empty()) return {};
  size_t i = std::string_view::npos, b = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    if (isCodecDigit(s[k]) && s[k] != '0') {
      if (i == std::string_view::npos) i = k;
      b = k + 1;
    }
  }
  if (i == std::string_view::npos) return "5";
  bool neg = s[0] == '-';
  size_t p = s.find('.');
  bool fracOnly = p != std::string_view::npos && p < i;
  size_t m;
  if (p == std::string_view::npos) {
    m = s.size() - i;
  } else if (fracOnly) {
    m = i - p - 1;
  } else {
    m = p - i;
  }
  std::string out;
  out.reserve(b - i + 4);
  out += neg ? (fracOnly ? '4' : '3') : (fracOnly ? '6' : '7');
  std::string_view magAlpha = (!neg && !fracOnly) || (neg && fracOnly) ? kDirect : kInverted;
  while (m >= 35) {
    out += magAlpha[35];
    m -= 34;
  }
  out += magAlpha[m];
  for (size_t k = i; k < b; ++k) {
    if (k == p) continue;
    char c = s[k];
    if (neg && isCodecDigit(c)) c = kInverted[static_cast<size_t>(codecValue(c))];
    out += c;
  }
  if (neg) out += '~';
  return out;
}

platform::Result<std::string> lexEncodeNumber(const Any& v) {
  auto dec = numberDecimalText(v);
  if (!dec) return platform::Fail(dec.error());
  return lexEncodeDecimal(*dec);
}

std::string lexEncodeInt64(int64_t v) { return lexEncodeDecimal(std::to_string(v)); }

std::pair<std::vector<Any>, bool> extractSliceValues(const Any& v) {
  if (!v.is_array()) return {{}, false};
  return {std::vector<Any>(v.begin(), v.end()), true};
}

platform::Result<std::string> encodeIndexValue(const Any& v, bool lowerCase) {
  switch (v.type()) {
    case Any::value_t::null:
    case Any::value_t::discarded:
      return std::string("\0NULL", 5);
    case Any::value_t::boolean:
      return std::string(v.get<bool>() ? "t" : "f");
    case Any::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return lowerCase ? lowerText(s) : s;
    }
    case Any::value_t::number_integer:
    case Any::value_t::number_unsigned:
    case Any::value_t::number_float:
      return lexEncodeNumber(v);
    case Any::value_t::array:
      if (v.empty()) return std::string("\0[]", 3);
      break;
    case Any::value_t::binary:
      if (auto nt = asNumberText(v)) {
        auto enc = lexEncodeNumber(v);
        if (enc) return enc;
        return *nt;  // a number text that does not parse encodes as itself
      }
      if (!asTime(v)) {
        std::string bytes = byteStringText(v);
        return lowerCase ? lowerText(bytes) : bytes;
      }
      break;
    default:
      break;
  }
  return encodeValueJSON(v);
}

std::string mustEncodeIndexValue(const Any& v, bool lowerCase) {
  auto enc = encodeIndexValue(v, lowerCase);
  if (enc) return std::move(*enc);
  return printValue(v);
}

// The printed form is the rendered form of the comparison order; one writer
// keeps index error texts and rendered comparisons in step.
std::string printValue(const Any& v) { return renderValue(v); }

}  // namespace quilla::db
