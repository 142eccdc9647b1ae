#include "kitbag/secure_url.h"

#include <cstring>

#include "kitbag/hostnames.h"
#include "platform/ascii.h"
#include "platform/hex.h"

namespace kitbag {

using platform::Fail;
using platform::Result;
using platform::errors::Errorf;
using platform::errors::New;

namespace {

constexpr const char* kExampleURL = "https://files.example.com/endpoint";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

// Percent escapes must be "%" and two hexadecimal digits.
std::string BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || platform::HexDigitValue(s[i + 1]) < 0 ||
        platform::HexDigitValue(s[i + 2]) < 0)
      return platform::Sprintf("invalid URL escape %q", s.substr(i, 3));
    i += 2;
  }
  return {};
}

// Characters a host may hold besides letters, digits and escapes.
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::strchr("-_.~!$&'()*+,;=:[]<>\"%", c) != nullptr && c != '\0';
}

bool UserinfoChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr && c != '\0';
}

// Checks the host part of an authority; returns why it is not valid.
std::string CheckHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort))
      return platform::Sprintf("invalid port %q after host", colonPort);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort))
      return platform::Sprintf("invalid port %q after host", colonPort);
  }
  if (std::string why = BadEscape(host); !why.empty()) return why;
  for (char c : host)
    if (!HostChar(c))
      return platform::Sprintf("invalid character %q in host name", std::string(1, c));
  return {};
}

std::string HostnameOf(std::string_view host) {
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon)))
    host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

Result<URLParts> ParseURLParts(std::string_view url) {
  auto fail = [&](const std::string& why) { return Fail(Errorf("parse %q: %s", url, why)); };
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("net/url: invalid control character in URL");
  }
  URLParts out;
  std::string_view rest = url;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (std::string why = BadEscape(rest.substr(hash + 1)); !why.empty()) return fail(why);
    rest = rest.substr(0, hash);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      out.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest.front() != '/') {
    if (!out.scheme.empty()) return out;  // opaque ("mailto:x"): no host
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  if ((!out.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    out.hasAuthority = true;
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (std::string why = CheckHost(host); !why.empty()) return fail(why);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      for (char c : userinfo)
        if (!UserinfoChar(c)) return fail("net/url: invalid userinfo");
      if (std::string why = BadEscape(userinfo); !why.empty()) return fail(why);
      out.hasUserinfo = true;
    }
    out.host = std::string(host);
    out.hostname = HostnameOf(host);
  }
  if (std::string why = BadEscape(rest); !why.empty()) return fail(why);
  return out;
}

platform::Status CheckSecureURL(std::string_view label, std::string_view url) {
  std::string_view s = url;
  while (!s.empty() && std::strchr(" \t\r\n\v\f", s.front()) && s.front() != '\0')
    s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n\v\f", s.back()) && s.back() != '\0') s.remove_suffix(1);
  if (s.empty()) return Fail(Errorf("%s cannot be empty", label));
  auto u = ParseURLParts(s);
  if (!u) return Fail(Errorf("%s is not a valid URL: %w", label, u.error()));
  if (u->host.empty())
    return Fail(Errorf("%s must be an absolute URL, for example %s", label, kExampleURL));
  if (u->hasUserinfo)
    return Fail(
        Errorf("%s must not carry a username or password in the URL itself; a credential in a URL "
               "is a credential in every "
               "log it reaches",
               label));
  std::string scheme = platform::ToLowerASCII(u->scheme);
  if (scheme == "https") return platform::Ok();
  if (scheme == "http") {
    if (IsLoopbackHost(u->hostname)) return platform::Ok();
    return Fail(Errorf("%s must use https (only a loopback host may use http)", label));
  }
  return Fail(Errorf("%s must use https, not %q", label, u->scheme));
}

}  // namespace kitbag
