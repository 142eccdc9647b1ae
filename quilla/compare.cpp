#include "quilla/compare.h"

#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/ascii.h"
#include "platform/json.h"
#include "platform/utf8.h"

namespace quilla {

namespace {

using Binary = Any::binary_t;

bool hasSubtype(const Any& v, uint64_t subtype) {
  if (!v.is_binary()) return false;
  const Binary& b = v.get_binary();
  return b.has_subtype() && b.subtype() == subtype;
}

void putLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t getLE(const std::vector<uint8_t>& in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(in[at + i]) << (8 * i);
  return v;
}

// A number text read as base-10 signed, then unsigned, then floating point
// (an optional sign for the signed and float readings only; a float that
// overflows is not a number).
std::optional<Numeric> parseNumberText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  Numeric n;
  {
    std::string_view body = s;
    if (body.front() == '+') body.remove_prefix(1);
    int64_t i = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), i);
    if (!body.empty() && ec == std::errc() && p == body.data() + body.size() &&
        !(s.front() == '+' && body.front() == '-')) {
      n.kind = Numeric::kSigned;
      n.i = i;
      return n;
    }
  }
  if (s.front() >= '0' && s.front() <= '9') {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
    if (ec == std::errc() && p == s.data() + s.size()) {
      if (u < (uint64_t{1} << 63)) {
        n.kind = Numeric::kSigned;
        n.i = static_cast<int64_t>(u);
      } else {
        n.kind = Numeric::kUnsigned;
        n.u = u;
      }
      return n;
    }
  }
  unsigned char first = static_cast<unsigned char>(s.front());
  if (std::isspace(first)) return std::nullopt;
  std::string tmp(s);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(tmp.c_str(), &end);
  if (end != tmp.c_str() + tmp.size()) return std::nullopt;
  if (std::isinf(d) && errno == ERANGE) return std::nullopt;
  n.kind = Numeric::kFloat;
  n.f = d;
  return n;
}

double toDouble(const Numeric& n) {
  switch (n.kind) {
    case Numeric::kSigned:
      return static_cast<double>(n.i);
    case Numeric::kUnsigned:
      return static_cast<double>(n.u);
    default:
      return n.f;
  }
}

int cmpBytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The bytes of a text or byte string (classes 4 only).
std::string_view textBytes(const Any& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  const Binary& b = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// A float in the shortest digits that read back the same value: plain
// decimal for decimal exponents from -4 to 5, else exponent form with at
// least two exponent digits ("1e-05", "1e+06", "1.5e+07").
void appendRenderedDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (neg) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out += '.';
    out.append(digits, intLen, std::string::npos);
  }
}

void appendRendered(std::string& out, const Any& v) {
  switch (v.type()) {
    case Any::value_t::null:
    case Any::value_t::discarded:
      out += "<nil>";
      return;
    case Any::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Any::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Any::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Any::value_t::number_float:
      appendRenderedDouble(out, v.get<double>());
      return;
    case Any::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Any::value_t::binary: {
      if (auto t = asTime(v)) {
        out += t->RFC3339();
        return;
      }
      if (auto nt = asNumberText(v)) {
        out += *nt;
        return;
      }
      // A byte string renders as its byte values.
      out += '[';
      bool first = true;
      for (uint8_t b : v.get_binary()) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      return;
    }
    case Any::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        appendRendered(out, e);
      }
      out += ']';
      return;
    }
    case Any::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        appendRendered(out, it.value());
      }
      out += ']';
      return;
    }
  }
}

bool needsOwnEncoding(const Any& v) {
  switch (v.type()) {
    case Any::value_t::binary:
      return v.get_binary().has_subtype() && (v.get_binary().subtype() == kTimeValueSubtype ||
                                              v.get_binary().subtype() == kNumberTextSubtype);
    case Any::value_t::array:
    case Any::value_t::object:
      for (const auto& e : v) {
        if (needsOwnEncoding(e)) return true;
      }
      return false;
    default:
      return false;
  }
}

platform::Status appendTagged(std::string& out, const Any& v) {
  switch (v.type()) {
    case Any::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto st = appendTagged(out, e); !st) return st;
      }
      out += ']';
      return platform::Ok();
    }
    case Any::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        platform::AppendJsonString(out, it.key());
        out += ':';
        if (auto st = appendTagged(out, it.value()); !st) return st;
      }
      out += '}';
      return platform::Ok();
    }
    case Any::value_t::binary:
      if (auto t = asTime(v)) {
        platform::AppendJsonString(out, t->RFC3339());
        return platform::Ok();
      }
      if (auto nt = asNumberText(v)) {
        if (nt->empty()) {
          out += '0';
          return platform::Ok();
        }
        if (!platform::IsJSONNumber(*nt)) {
          return platform::Fail(
              platform::errors::Errorf("json: invalid number literal %s", platform::Quote(*nt)));
        }
        out += *nt;
        return platform::Ok();
      }
      [[fallthrough]];
    default:
      return platform::AppendJson(out, v);
  }
}

locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

Any timeValue(const Time& t) {
  std::vector<uint8_t> bytes;
  bytes.reserve(16);
  putLE(bytes, static_cast<uint64_t>(t.Unix()), 8);
  putLE(bytes, static_cast<uint32_t>(t.Nanosecond()), 4);
  putLE(bytes, static_cast<uint32_t>(t.Offset()), 4);
  return Any::binary(std::move(bytes), kTimeValueSubtype);
}

std::optional<Time> asTime(const Any& v) {
  if (!hasSubtype(v, kTimeValueSubtype) || v.get_binary().size() != 16) return std::nullopt;
  const Binary& b = v.get_binary();
  return Time::FromUnix(static_cast<int64_t>(getLE(b, 0, 8)), static_cast<int32_t>(getLE(b, 8, 4)),
                        static_cast<int32_t>(getLE(b, 12, 4)));
}

Any numberText(std::string_view text) {
  return Any::binary(std::vector<uint8_t>(text.begin(), text.end()), kNumberTextSubtype);
}

std::optional<std::string> asNumberText(const Any& v) {
  if (!hasSubtype(v, kNumberTextSubtype)) return std::nullopt;
  const Binary& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

bool isByteString(const Any& v) {
  return v.is_binary() && !asTime(v).has_value() && !hasSubtype(v, kNumberTextSubtype);
}

std::string byteStringText(const Any& v) {
  if (!v.is_binary()) return {};
  const Binary& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

int Numeric::compare(const Numeric& o) const {
  if (kind == kFloat || o.kind == kFloat) {
    double a = toDouble(*this), b = toDouble(o);
    if (a < b) return -1;
    if (a > b) return 1;
    return 0;
  }
  if (kind == kUnsigned && o.kind == kUnsigned) return u < o.u ? -1 : (u > o.u ? 1 : 0);
  if (kind == kUnsigned) return 1;
  if (o.kind == kUnsigned) return -1;
  return i < o.i ? -1 : (i > o.i ? 1 : 0);
}

std::optional<Numeric> asNumber(const Any& v) {
  Numeric n;
  switch (v.type()) {
    case Any::value_t::number_integer:
      n.kind = Numeric::kSigned;
      n.i = v.get<int64_t>();
      return n;
    case Any::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u < (uint64_t{1} << 63)) {
        n.kind = Numeric::kSigned;
        n.i = static_cast<int64_t>(u);
      } else {
        n.kind = Numeric::kUnsigned;
        n.u = u;
      }
      return n;
    }
    case Any::value_t::number_float:
      n.kind = Numeric::kFloat;
      n.f = v.get<double>();
      return n;
    case Any::value_t::binary:
      if (auto nt = asNumberText(v)) return parseNumberText(*nt);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

int valueClass(const Any& v) {
  switch (v.type()) {
    case Any::value_t::null:
    case Any::value_t::discarded:
      return kClassNull;
    case Any::value_t::boolean:
      return kClassBoolean;
    case Any::value_t::string:
      return kClassText;
    case Any::value_t::number_integer:
    case Any::value_t::number_unsigned:
    case Any::value_t::number_float:
      return kClassNumber;
    case Any::value_t::binary:
      if (asTime(v)) return kClassTime;
      if (hasSubtype(v, kNumberTextSubtype)) return asNumber(v) ? kClassNumber : kClassOther;
      return kClassText;
    case Any::value_t::array:
      return v.empty() ? kClassEmptyList : kClassOther;
    default:
      return kClassOther;
  }
}

int compareValues(const Any& a, const Any& b) {
  int ca = valueClass(a), cb = valueClass(b);
  if (ca != cb) return ca < cb ? -1 : 1;
  switch (ca) {
    case kClassNull:
    case kClassEmptyList:
      return 0;
    case kClassBoolean: {
      bool x = a.get<bool>(), y = b.get<bool>();
      return x == y ? 0 : (x ? 1 : -1);
    }
    case kClassNumber:
      return asNumber(a)->compare(*asNumber(b));
    case kClassText:
      return cmpBytes(textBytes(a), textBytes(b));
    case kClassTime: {
      Time x = *asTime(a), y = *asTime(b);
      return x < y ? -1 : (y < x ? 1 : 0);
    }
    default:
      return cmpBytes(renderValue(a), renderValue(b));
  }
}

bool compareEqual(const Any& a, const Any& b) {
  int ca = valueClass(a), cb = valueClass(b);
  if (ca != cb) return false;
  if (ca == kClassNull || ca == kClassEmptyList) return true;
  if (ca != kClassOther) return compareValues(a, b) == 0;
  auto ea = encodeValueJSON(a);
  if (!ea) return false;
  auto eb = encodeValueJSON(b);
  return eb && *ea == *eb;
}

const Any& sortKey(const Any& v, SortOrder order) {
  if (!v.is_array() || v.empty()) return v;
  const Any* pick = &v[0];
  for (size_t i = 1; i < v.size(); ++i) {
    int c = compareValues(v[i], *pick);
    if (order == SortOrder::Desc ? c > 0 : c < 0) pick = &v[i];
  }
  return *pick;
}

std::string renderValue(const Any& v) {
  std::string out;
  appendRendered(out, v);
  return out;
}

platform::Status appendValueJSON(std::string& out, const Any& v) {
  if (!needsOwnEncoding(v)) return platform::AppendJson(out, v);
  std::string tmp;
  if (auto st = appendTagged(tmp, v); !st) return st;
  out += tmp;
  return platform::Ok();
}

platform::Result<std::string> encodeValueJSON(const Any& v) {
  std::string out;
  if (auto st = appendValueJSON(out, v); !st) return platform::Fail(st.error());
  return out;
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += platform::ToLowerASCII(static_cast<char>(c));
      ++i;
      continue;
    }
    auto [cp, n] = platform::DecodeRune(s.substr(i));
    if (cp == platform::kRuneError && n <= 1) {
      out += s[i];  // not valid UTF-8: kept as it is
      ++i;
      continue;
    }
    char32_t lower = cp;
    if (loc != static_cast<locale_t>(nullptr)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    if (lower == cp) {
      out.append(s.substr(i, n));
    } else {
      out += platform::EncodeRune(lower);
    }
    i += n;
  }
  return out;
}

}  // namespace quilla
