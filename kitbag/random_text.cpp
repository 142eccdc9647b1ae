#include "kitbag/random_text.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

namespace kitbag {
namespace {

constexpr char kStd64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "RAND_bytes reported a failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Fills out from the cryptographic source; the error text when it fails.
platform::Status TryRandom(std::span<uint8_t> out) {
  size_t off = 0;
  while (off < out.size()) {
    size_t n = std::min<size_t>(out.size() - off, 1 << 20);
    if (RAND_bytes(out.data() + off, static_cast<int>(n)) != 1) {
      return platform::Fail(platform::errors::New(OpenSSLErrorText()));
    }
    off += n;
  }
  return platform::Ok();
}

// A failing source is fatal: a predictable value must never be handed out
// where a random one was asked for.
void MustRandom(std::span<uint8_t> out) {
  if (auto st = TryRandom(out); !st) {
    std::fprintf(stderr,
                 "kitbag: the cryptographic random source (OpenSSL RAND_bytes) failed, refusing "
                 "to substitute a predictable value: %s\n",
                 st.error().Message().c_str());
    std::fflush(stderr);
    std::abort();
  }
}

// The first n characters of the base64 text of n bytes (never reaching the
// padding, which only follows the last full group).
std::string Encode64Prefix(const std::vector<uint8_t>& in, size_t n, const char* alpha) {
  std::string out;
  out.reserve(n + 4);
  for (size_t i = 0; out.size() < n; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  out.resize(n);
  return out;
}

}  // namespace

std::string RandomString(int n) {
  if (n <= 0) return std::string();
  std::vector<uint8_t> b(static_cast<size_t>(n));
  MustRandom(b);
  return Encode64Prefix(b, b.size(), kStd64);
}

platform::Result<std::string> SecureRandomString(int n) {
  if (n <= 0) return platform::Fail(platform::errors::New("random string length must be positive"));
  std::vector<uint8_t> b(static_cast<size_t>(n));
  if (auto st = TryRandom(b); !st) return platform::Fail(st.error());
  return Encode64Prefix(b, b.size(), kUrl64);
}

int64_t RandIntRange(int64_t min, int64_t max) {
  if (max <= min) {
    std::fprintf(stderr, "kitbag: RandIntRange called with an empty range [%lld, %lld)\n",
                 static_cast<long long>(min), static_cast<long long>(max));
    std::fflush(stderr);
    std::abort();
  }
  // One generator per thread, each seeded from the cryptographic source.
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed[4];
    MustRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(seed), sizeof seed));
    std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
    return std::mt19937_64(seq);
  }();
  uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  std::uniform_int_distribution<uint64_t> dist(0, span - 1);
  return static_cast<int64_t>(static_cast<uint64_t>(min) + dist(gen));
}

}  // namespace kitbag
