#include "kitbag/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/hex.h"
#include "platform/random.h"

namespace kitbag {

namespace {

constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int64_t kStepSeconds = 30;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Removes every blank character.
std::string WithoutBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!IsBlank(c)) out += c;
  }
  return out;
}

void AppendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += platform::HexEncode(std::span<const uint8_t>(&c, 1), platform::HexCase::Upper);
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// One URL path segment: "$&+:=@" stay as they are besides the unreserved.
std::string PathSegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += char(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// One query component: blank as "+", everything but the unreserved escaped.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

platform::Result<std::string> Base32NoPadDecode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
  };
  auto illegal = [](size_t pos) {
    return platform::Fail(platform::errors::Errorf("illegal base32 data at input byte %d", pos));
  };
  std::string out;
  out.reserve(s.size() * 5 / 8);
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = value(s[i]);
    if (v < 0) return illegal(i);
    acc = acc << 5 | uint64_t(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // A last group of 1, 3 or 6 characters cannot come from whole bytes.
  size_t rest = s.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return illegal(s.size() - 1);
  return out;
}

}  // namespace

std::string Base32NoPadEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  return out;
}

platform::Result<std::string> GenerateTOTPSecret() {
  // The random source stops the process rather than fail, so there is no
  // error to wrap as "generate totp secret: %w" here.
  return Base32NoPadEncode(platform::RandomBytes(20));
}

std::string TOTPProvisioningURI(std::string_view issuer, std::string_view account,
                                std::string_view secret) {
  std::string label = PathSegmentEscape(std::string(issuer) + ":" + std::string(account));
  std::string uri = "otpauth://totp/" + label;
  uri += "?algorithm=SHA1&digits=6&issuer=";
  uri += QueryEscape(issuer);
  uri += "&period=30&secret=";
  uri += QueryEscape(secret);
  return uri;
}

platform::Result<std::string> DecodeTOTPSecret(std::string_view secret) {
  std::string s = WithoutBlanks(Trim(secret));
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return Base32NoPadDecode(s);
}

std::string Hotp(std::span<const uint8_t> key, uint64_t counter) {
  uint8_t msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = uint8_t(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer.
  static const uint8_t kNoKey = 0;
  HMAC(EVP_sha1(), key.empty() ? &kNoKey : key.data(), int(key.size()), msg, sizeof msg, mac,
       &macLen);
  int off = mac[19] & 0x0f;
  uint32_t v = (uint32_t(mac[off]) << 24 | uint32_t(mac[off + 1]) << 16 |
                uint32_t(mac[off + 2]) << 8 | uint32_t(mac[off + 3])) &
               0x7fffffff;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
  return buf;
}

TOTPCheck VerifyTOTPCounterAt(std::string_view secret, std::string_view code,
                              std::chrono::system_clock::time_point instant, int window) {
  auto key = DecodeTOTPSecret(secret);
  if (!key) return {};
  std::string want = WithoutBlanks(Trim(code));
  if (want.size() != 6) return {};
  if (window < 0) window = 0;
  int64_t unix = std::chrono::floor<std::chrono::seconds>(instant.time_since_epoch()).count();
  int64_t step = unix / kStepSeconds;
  std::span<const uint8_t> k(reinterpret_cast<const uint8_t*>(key->data()), key->size());
  TOTPCheck out;
  // Every offset is tried, also after a match, so the time taken does not
  // depend on which step matched.
  for (int64_t off = -int64_t(window); off <= window; ++off) {
    std::string got = Hotp(k, uint64_t(step + off));
    if (CRYPTO_memcmp(got.data(), want.data(), 6) == 0) {
      out.OK = true;
      out.Counter = step + off;
    }
  }
  return out;
}

TOTPCheck VerifyTOTPCounter(std::string_view secret, std::string_view code, int window) {
  return VerifyTOTPCounterAt(secret, code, std::chrono::system_clock::now(), window);
}

bool VerifyTOTP(std::string_view secret, std::string_view code, int window) {
  return VerifyTOTPCounter(secret, code, window).OK;
}

}  // namespace kitbag
