#include "platform/format.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/hex.h"
#include "platform/utf8.h"

namespace platform {
namespace {

using std::chrono::nanoseconds;

// Writes v/10^prec with trailing zeros of the fraction removed.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work on the magnitude as unsigned so INT64_MIN does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (neg) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      AppendFrac(out, u, 3);
      out += "µs";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secNs = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  uint64_t hours = mins / 60;
  mins %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  AppendFrac(out, secNs, 9);
  out += "s";
  return out;
}

std::optional<nanoseconds> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > (1ULL << 62)) return std::nullopt;
      ++i;
      any = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += scale * (s[i] - '0');
        ++i;
        any = true;
      }
    }
    if (!any) return std::nullopt;
    size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1e3;
    else if (unit == "ms")
      mult = 1e6;
    else if (unit == "s")
      mult = 1e9;
    else if (unit == "m")
      mult = 60e9;
    else if (unit == "h")
      mult = 3600e9;
    else
      return std::nullopt;
    total += (static_cast<long double>(whole) + frac) * mult;
    if (total > 9.2233720368547758e18L) return std::nullopt;
    s.remove_prefix(j);
  }
  auto v = static_cast<int64_t>(std::llround(total));
  return nanoseconds(neg ? -v : v);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x" + HexEncode(s.substr(i, 1));
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [cp, len] = DecodeRune(s.substr(i));
    if (len == 0 || cp == kRuneError) {
      out += "\\x" + HexEncode(s.substr(i, 1));
      ++i;
      continue;
    }
    if ((cp >= 0x80 && cp < 0xa0) || cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff ||
        (cp >= 0xfff9 && cp <= 0xfffb) || cp == 0xfffe || cp == 0xffff) {
      char buf[16];
      if (cp > 0xffff)
        std::snprintf(buf, sizeof buf, "\\U%08x", cp);
      else
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

struct Directive {
  std::string flags;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

std::string Pad(std::string s, const Directive& sp) {
  if (sp.width < 0) return s;
  size_t w = static_cast<size_t>(sp.width);
  size_t len = Utf8Count(s);
  if (len >= w) return s;
  size_t n = w - len;
  if (sp.flags.find('-') != std::string::npos) return s + std::string(n, ' ');
  bool zero = sp.flags.find('0') != std::string::npos;
  if (zero && !s.empty() && (s[0] == '-' || s[0] == '+'))
    return s.substr(0, 1) + std::string(n, '0') + s.substr(1);
  return std::string(n, zero ? '0' : ' ') + s;
}

std::string FormatFloat(double v, const Directive& sp) {
  char verb = sp.verb;
  if (verb == 'v' || verb == 's' || verb == 'd') {
    // %v of a float: the shortest text that reads back the same value,
    // exponent form for very small or large magnitudes.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
    char buf[64];
    double a = std::fabs(v);
    if (a != 0 && (a < 1e-4 || a >= 1e21)) {
      std::snprintf(buf, sizeof buf, "%.17g", v);
      for (int p = 1; p <= 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*e", p - 1, v);
        if (std::strtod(buf, nullptr) == v) break;
      }
      // The exponent has at least two digits: "1e-05", "1e+21".
      return buf;
    }
    for (int p = 1; p <= 17; ++p) {
      std::snprintf(buf, sizeof buf, "%.*g", p, v);
      if (std::strtod(buf, nullptr) == v) break;
    }
    std::string s = buf;
    if (s.find('e') != std::string::npos) {
      std::snprintf(buf, sizeof buf, "%.0f", v);
      s = buf;
    }
    return s;
  }
  std::string f = "%" + sp.flags;
  f.erase(std::remove(f.begin(), f.end(), '-'), f.end());
  if (sp.prec >= 0) f += "." + std::to_string(sp.prec);
  f += verb;
  char buf[512];
  std::snprintf(buf, sizeof buf, f.c_str(), v);
  return buf;
}

std::string TypeName(const FmtArg::Value& v) {
  switch (v.index()) {
    case 0:
      return "<nil>";
    case 1:
    case 2:
      return "string";
    case 3:
      return "int";
    case 4:
      return "uint";
    case 5:
      return "float64";
    case 6:
      return "bool";
    case 7:
      return "int32";
    case 8:
      return "time.Duration";
    default:
      return "error";
  }
}

std::string Render(const FmtArg& arg, const Directive& sp) {
  const auto& v = arg.value();
  char verb = sp.verb;
  if (verb == 'T') return Pad(TypeName(v), sp);
  std::string s;
  if (std::holds_alternative<std::monostate>(v)) {
    s = "<nil>";
  } else if (auto* sv = std::get_if<std::string_view>(&v)) {
    if (verb == 'q')
      s = Quote(*sv);
    else if (verb == 'x' || verb == 'X')
      s = HexEncode(*sv, verb == 'X' ? HexCase::Upper : HexCase::Lower);
    else
      s = std::string(sp.prec >= 0 ? sv->substr(0, static_cast<size_t>(sp.prec)) : *sv);
  } else if (auto* str = std::get_if<std::string>(&v)) {
    std::string_view t = *str;
    if (verb == 'q')
      s = Quote(t);
    else if (verb == 'x' || verb == 'X')
      s = HexEncode(t, verb == 'X' ? HexCase::Upper : HexCase::Lower);
    else
      s = std::string(sp.prec >= 0 ? t.substr(0, static_cast<size_t>(sp.prec)) : t);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    if (verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
      bool neg = *i < 0;
      uint64_t u = neg ? static_cast<uint64_t>(-(*i + 1)) + 1 : static_cast<uint64_t>(*i);
      char buf[80];
      if (verb == 'b') {
        std::string bits;
        do {
          bits.insert(bits.begin(), static_cast<char>('0' + (u & 1)));
          u >>= 1;
        } while (u);
        s = (neg ? "-" : "") + bits;
      } else {
        std::snprintf(buf, sizeof buf,
                      verb == 'x'   ? "%" PRIx64
                      : verb == 'X' ? "%" PRIX64
                                    : "%" PRIo64,
                      u);
        s = (neg ? "-" : "") + std::string(buf);
      }
    } else if (verb == 'c') {
      s = EncodeRune(static_cast<char32_t>(*i));
    } else if (verb == 'f' || verb == 'g' || verb == 'e') {
      s = FormatFloat(static_cast<double>(*i), sp);
    } else {
      s = std::to_string(*i);
      if (sp.flags.find('+') != std::string::npos && *i >= 0) s = "+" + s;
    }
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    char buf[80];
    if (verb == 'x' || verb == 'X' || verb == 'o') {
      std::snprintf(buf, sizeof buf,
                    verb == 'x'   ? "%" PRIx64
                    : verb == 'X' ? "%" PRIX64
                                  : "%" PRIo64,
                    *u);
      s = buf;
    } else if (verb == 'c') {
      s = EncodeRune(static_cast<char32_t>(*u));
    } else {
      s = std::to_string(*u);
    }
  } else if (auto* d = std::get_if<double>(&v)) {
    s = FormatFloat(*d, sp);
  } else if (auto* b = std::get_if<bool>(&v)) {
    s = *b ? "true" : "false";
  } else if (auto* c = std::get_if<char>(&v)) {
    if (verb == 'd')
      s = std::to_string(static_cast<int>(static_cast<unsigned char>(*c)));
    else if (verb == 'q')
      s = "'" + std::string(1, *c) + "'";
    else
      s = std::string(1, *c);
  } else if (auto* dur = std::get_if<std::chrono::nanoseconds>(&v)) {
    if (verb == 'd')
      s = std::to_string(dur->count());
    else if (verb == 'q')
      s = Quote(FormatDuration(*dur));
    else
      s = FormatDuration(*dur);
  } else if (auto* e = std::get_if<Error>(&v)) {
    if (!*e)
      s = "<nil>";
    else if (verb == 'q')
      s = Quote(e->Message());
    else
      s = e->Message();
  }
  return Pad(std::move(s), sp);
}

}  // namespace

std::string ToText(const FmtArg& arg) { return Render(arg, Directive{}); }

std::string SprintfImpl(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto it = args.begin();
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      size_t next = fmt.find('%', i);
      if (next == std::string_view::npos) next = fmt.size();
      out.append(fmt.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Directive sp;
    sp.flags.clear();
    while (i < fmt.size() &&
           (fmt[i] == '-' || fmt[i] == '+' || fmt[i] == '#' || fmt[i] == '0' || fmt[i] == ' ')) {
      sp.flags += fmt[i++];
    }
    if (i < fmt.size() && fmt[i] >= '1' && fmt[i] <= '9') {
      sp.width = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
        sp.width = sp.width * 10 + (fmt[i++] - '0');
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
        sp.prec = sp.prec * 10 + (fmt[i++] - '0');
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    if (it == args.end()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    out += Render(*it++, sp);
  }
  return out;
}

}  // namespace platform
