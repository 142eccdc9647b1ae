#include "platform/base64.h"

#include "platform/errors.h"

namespace platform {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64Form f) { return f == Base64Form::URL || f == Base64Form::RawURL; }
bool IsPadded(Base64Form f) { return f == Base64Form::Std || f == Base64Form::URL; }

int Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

Error Illegal(size_t at) { return errors::Errorf("illegal base64 data at input byte %d", at); }

}  // namespace

std::string Base64Encode(std::string_view data, Base64Form form) {
  const char* a = IsURL(form) ? kURL : kStd;
  bool pad = IsPadded(form);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint8_t(data[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> bytes, Base64Form form) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      form);
}

Result<std::string> Base64Decode(std::string_view text, Base64Form form) {
  const bool url = IsURL(form);
  const bool padded = IsPadded(form);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int held = 0;            // characters of the current group
  size_t lastAt = 0;       // position of the last significant character
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = Value(c, url);
    if (v < 0) return Fail(Illegal(i));
    acc = (acc << 6) | uint32_t(v);
    lastAt = i;
    if (++held == 4) {
      out += char(acc >> 16);
      out += char((acc >> 8) & 0xff);
      out += char(acc & 0xff);
      acc = 0;
      held = 0;
    }
  }
  if (i < text.size()) {
    // At "=": padding closes a group of two or three characters and nothing
    // but line breaks may follow it.
    if (!padded || held < 2) return Fail(Illegal(i));
    size_t need = size_t(4 - held);
    size_t got = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\r' || c == '\n') continue;
      if (c != '=' || got == need) return Fail(Illegal(i));
      ++got;
    }
    if (got != need) return Fail(Illegal(text.size()));
  } else if (held != 0 && (padded || held == 1)) {
    // A group cut short: padded forms need "=", and one character never
    // makes a byte.
    return Fail(Illegal(lastAt));
  }
  if (held == 2) {
    out += char(acc >> 4);
  } else if (held == 3) {
    out += char(acc >> 10);
    out += char((acc >> 2) & 0xff);
  }
  return out;
}

}  // namespace platform
