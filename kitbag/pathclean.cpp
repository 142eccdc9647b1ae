#include "kitbag/pathclean.h"

#include <map>
#include <optional>

#include "kitbag/pathlex.h"
#include "platform/ascii.h"
#include "platform/hex.h"

namespace kitbag {
namespace {

// Lexical cleaning is idempotent; the pass limit only guards against a
// cleaner that is not.
constexpr int kMaxCleanPasses = 101;

platform::Result<std::string> CleanUntilStable(PathStyle style, std::string p,
                                               const char* loopMessage) {
  for (int i = 0; i < kMaxCleanPasses; ++i) {
    std::string next = lexpath::Clean(style, p);
    if (next == p) return next;
    p = std::move(next);
  }
  return platform::Fail(platform::errors::New(loopMessage));
}

// Media type parameters as the MIME rules read them: tokens, quoted
// strings, and the RFC 2231 extended and continued forms.
bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s[0])) s.remove_prefix(1);
  return s;
}
std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string; (nullopt, v) when neither.
std::pair<std::optional<std::string>, std::string_view> ConsumeValue(std::string_view v) {
  if (v.empty()) return {std::nullopt, v};
  if (v[0] != '"') {
    auto [tok, rest] = ConsumeToken(v);
    if (tok.empty()) return {std::nullopt, v};
    return {std::string(tok), rest};
  }
  std::string buf;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {buf, v.substr(i + 1)};
    // A backslash before anything but a special character is taken
    // literally (browsers send unescaped Windows paths).
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      buf += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return {std::nullopt, v};
    buf += c;
  }
  return {std::nullopt, v};
}

std::optional<std::string> PercentUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = platform::HexDigitValue(s[i + 1]), lo = platform::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded-value, UTF-8 or US-ASCII only.
std::optional<std::string> Decode2231(std::string_view v) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string charset = platform::ToLowerASCII(v.substr(0, a));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentUnescape(v.substr(b + 1));
}

bool CheckDisposition(std::string_view s) {
  auto [typ, rest] = ConsumeToken(s);
  if (typ.empty()) return false;
  if (rest.empty()) return true;
  if (rest[0] != '/') return false;
  auto [sub, rest2] = ConsumeToken(rest.substr(1));
  return !sub.empty() && rest2.empty();
}

// The parameters of a media type or disposition value; nullopt when it does
// not parse.
std::optional<std::map<std::string, std::string>> ParseParams(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  if (!CheckDisposition(Trim(platform::ToLowerASCII(base)))) return std::nullopt;
  v.remove_prefix(base.size());

  std::map<std::string, std::string> params;
  std::map<std::string, std::map<std::string, std::string>> continuation;
  while (!v.empty()) {
    v = TrimLeft(v);
    if (v.empty()) break;
    std::string_view rest = v;
    std::string key;
    std::optional<std::string> value;
    if (rest[0] == ';') {
      rest = TrimLeft(rest.substr(1));
      auto [k, r] = ConsumeToken(rest);
      key = platform::ToLowerASCII(k);
      rest = TrimLeft(r);
      if (!key.empty() && !rest.empty() && rest[0] == '=') {
        rest = TrimLeft(rest.substr(1));
        auto [val, r2] = ConsumeValue(rest);
        value = val;
        rest = r2;
      }
    }
    if (key.empty() || !value) {
      if (Trim(v) == ";") break;  // a trailing semicolon is allowed
      return std::nullopt;
    }
    std::map<std::string, std::string>* pmap = &params;
    if (size_t star = key.find('*'); star != std::string::npos) {
      pmap = &continuation[key.substr(0, star)];
    }
    if (auto it = pmap->find(key); it != pmap->end() && it->second != *value) return std::nullopt;
    (*pmap)[key] = *value;
    v = rest;
  }
  for (auto& [key, pieces] : continuation) {
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      if (auto dec = Decode2231(it->second)) params[key] = *dec;
      continue;
    }
    std::string buf;
    bool valid = false;
    for (int n = 0;; ++n) {
      std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        buf += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      if (n == 0) {
        if (auto dec = Decode2231(it->second)) buf += *dec;
      } else if (auto dec = PercentUnescape(it->second)) {
        buf += *dec;
      }
    }
    if (valid) params[key] = buf;
  }
  return params;
}

}  // namespace

platform::Result<std::string> BetterPathCleaner(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty() || p[0] != '/') p = lexpath::Join(PathStyle::Posix, "/", p);
  if (p.empty()) p = "/";
  return CleanUntilStable(PathStyle::Posix, std::move(p),
                          "cleaning of the virtual path is in an infinite loop");
}

platform::Result<std::string> BetterFilepathCleaner(std::string_view path) {
  std::string p(path);
  if (!lexpath::IsAbs(PathStyle::Windows, p)) p = "\\" + p;
  return CleanUntilStable(PathStyle::Windows, std::move(p),
                          "cleaning of the Windows path is in an infinite loop");
}

std::string GetFilenameFromContentDisposition(std::string_view header) {
  if (header.empty()) return std::string();
  auto params = ParseParams(header);
  if (!params) return std::string();
  auto it = params->find("filename");
  if (it == params->end() || it->second.empty()) return std::string();
  auto cleaned = BetterPathCleaner(it->second);
  return cleaned ? *cleaned : std::string();
}

}  // namespace kitbag
