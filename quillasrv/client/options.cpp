#include "quillasrv/client/options.h"

#include <grpc/grpc.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/ascii.h"
#include "platform/fileio.h"
#include "platform/format.h"
#include "platform/hex.h"
#include "quillasrv/client/logsync.h"

namespace quillasrv::client {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
namespace errors = platform::errors;

ClientOptions::ClientOptions()
    : raftAddresses_{"localhost:31415"}, uidGenerator_([] { return quilla::UID(); }) {}

const std::string& InitialAddress(const ClientOptions& o) { return o.initialAddress_; }
const quilla::UIDGenerator& UIDGeneratorOf(const ClientOptions& o) { return o.uidGenerator_; }

Option WithCredentials(std::string username, std::string password) {
  return [u = std::move(username), p = std::move(password)](ClientOptions& o) {
    o.username_ = u;
    o.password_ = p;
  };
}

Option WithConnectionTimeout(Duration d) {
  return [d](ClientOptions& o) {
    if (d > Duration::zero()) o.connectionTimeout_ = d;
  };
}

Option WithAutoRefresh(bool on) {
  return [on](ClientOptions& o) { o.autoRefresh_ = on; };
}

Option WithTLSInsecureSkipVerify(bool on) {
  return [on](ClientOptions& o) { o.tlsInsecureSkipVerify_ = on; };
}

// ---------------------------------------------------------------------------
// Value parsers.

Result<int64_t> ParseInteger(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(errors::Errorf("parsing %q: invalid syntax", text));
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(errors::Errorf("parsing %q: invalid syntax", text));
    int d = c - '0';
    if (v < (INT64_MIN + d) / 10)
      return Fail(errors::Errorf("parsing %q: value out of range", text));
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == INT64_MIN) return Fail(errors::Errorf("parsing %q: value out of range", text));
    v = -v;
  }
  return v;
}

Result<Duration> ParseDurationValue(std::string_view text) {
  auto d = platform::ParseDuration(text);
  if (!d) return Fail(errors::Errorf("invalid duration %q", text));
  return *d;
}

Result<bool> ParseFlag(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Fail(errors::Errorf("parsing %q: invalid syntax", text));
}

// ---------------------------------------------------------------------------
// URI.

namespace {

// Percent-decoding; plusAsSpace for query components. The error names only
// the bad escape, never the surrounding text.
Result<std::string> Unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? platform::HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? platform::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail(errors::New("invalid URL escape"));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

struct ParsedURI {
  std::string scheme;  // lower case
  bool hasUser = false;
  std::string user;
  bool hasPassword = false;
  std::string password;
  std::string host;  // brackets removed
  bool ipv6 = false;
  std::string port;
  std::string rawQuery;
};

Result<ParsedURI> ParseURI(std::string_view text) {
  ParsedURI u;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(errors::New("invalid control character in URL"));
    }
  }
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail(errors::New("missing protocol scheme"));
  }
  std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) {
    return Fail(errors::New("missing protocol scheme"));
  }
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Fail(errors::New("first path segment in URL cannot contain colon"));
    }
    u.scheme += platform::ToLowerASCII(c);
  }
  std::string_view rest = text.substr(colon + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") return u;  // no authority: host stays empty
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.hasUser = true;
    std::string_view user = info, pass;
    if (auto c = info.find(':'); c != std::string_view::npos) {
      user = info.substr(0, c);
      pass = info.substr(c + 1);
      u.hasPassword = true;
    }
    auto du = Unescape(user, false);
    if (!du) return Fail(errors::New("invalid userinfo"));
    u.user = std::move(*du);
    auto dp = Unescape(pass, false);
    if (!dp) return Fail(errors::New("invalid userinfo"));
    u.password = std::move(*dp);
  }
  std::string_view portPart;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(errors::New("missing ']' in host"));
    u.host = std::string(authority.substr(1, close - 1));
    u.ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(errors::New("invalid port after host"));
      portPart = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    if (c == std::string_view::npos) {
      u.host = std::string(authority);
    } else {
      u.host = std::string(authority.substr(0, c));
      portPart = authority.substr(c + 1);
    }
    auto dh = Unescape(u.host, false);
    if (!dh) return Fail(errors::New("invalid URL escape in host"));
    u.host = std::move(*dh);
  }
  for (char c : portPart) {
    if (c < '0' || c > '9') return Fail(errors::Errorf("invalid port %q after host", portPart));
  }
  u.port = std::string(portPart);
  return u;
}

// The query's pairs in order, decoded; malformed pairs are left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    std::string_view pair = q.substr(0, q.find('&'));
    q.remove_prefix(std::min(q.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair, v;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto dk = Unescape(k, true);
    auto dv = Unescape(v, true);
    if (!dk || !dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

}  // namespace

Status ApplyOptionsFromURL(std::string_view uri, ClientOptions& o) {
  auto parsed = ParseURI(uri);
  if (!parsed) return Fail(errors::Errorf("failed to parse address: %w", parsed.error()));
  ParsedURI& u = *parsed;
  if (u.scheme == "quilladb") {
    o.tlsEnabled_ = false;
  } else if (u.scheme == "quilladbs") {
    o.tlsEnabled_ = true;
  } else {
    return Fail(
        errors::Errorf("invalid address scheme: %s (supported: quilladb, quilladbs)", u.scheme));
  }
  if (u.host.empty()) return Fail(errors::New("missing host in address"));
  if (u.port.empty()) return Fail(errors::New("missing port in address"));
  o.initialAddress_ = u.ipv6 ? "[" + u.host + "]:" + u.port : u.host + ":" + u.port;
  if (u.hasUser) {
    o.username_ = u.user;
    if (u.hasPassword) o.password_ = u.password;
  }

  auto pairs = ParseQuery(u.rawQuery);
  auto first = [&](std::string_view key) -> std::string {
    for (const auto& [k, v] : pairs) {
      if (k == key) return v;
    }
    return {};
  };
  auto integer = [&](const char* key, int64_t& field, const char* msg) -> Status {
    std::string v = first(key);
    if (v.empty()) return platform::Ok();
    auto r = ParseInteger(v);
    if (!r) return Fail(errors::Errorf(msg, r.error()));
    field = *r;
    return platform::Ok();
  };
  auto duration = [&](const char* key, Duration& field, const char* msg) -> Status {
    std::string v = first(key);
    if (v.empty()) return platform::Ok();
    auto r = ParseDurationValue(v);
    if (!r) return Fail(errors::Errorf(msg, r.error()));
    field = *r;
    return platform::Ok();
  };
  auto flag = [&](const char* key, bool& field, const char* msg) -> Status {
    std::string v = first(key);
    if (v.empty()) return platform::Ok();
    auto r = ParseFlag(v);
    if (!r) return Fail(errors::Errorf(msg, r.error()));
    field = *r;
    return platform::Ok();
  };
  auto text = [&](const char* key, std::string& field) {
    std::string v = first(key);
    if (!v.empty()) field = std::move(v);
  };

  if (auto st = integer("maxConn", o.maxConnections_, "invalid maxConn value: %w"); !st) return st;
  if (auto st = integer("readConsistency", o.readConsistency_, "invalid readConsistency value: %w");
      !st) {
    return st;
  }
  text("username", o.username_);
  text("password", o.password_);
  if (auto st = duration("timeout", o.connectionTimeout_, "invalid timeout value: %w"); !st) {
    return st;
  }
  if (auto st = integer("maxRetries", o.maxRetries_, "invalid maxRetries value: %w"); !st) {
    return st;
  }
  if (auto st = duration("retryBackoff", o.retryBackoff_, "invalid retryBackoff value: %w"); !st) {
    return st;
  }
  if (std::string v = first("raftAddresses"); !v.empty()) {
    o.raftAddresses_.clear();
    size_t start = 0;
    while (true) {
      size_t comma = v.find(',', start);
      o.raftAddresses_.push_back(v.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (auto st = flag("autoRefresh", o.autoRefresh_, "invalid autoRefresh value: %w"); !st) {
    return st;
  }
  if (auto st = flag("gzip", o.gzipEnabled_, "invalid gzip value: %w"); !st) return st;
  if (auto st = flag("tlsSkipVerify", o.tlsInsecureSkipVerify_, "invalid tlsSkipVerify value: %w");
      !st) {
    return st;
  }
  text("tlsCA", o.tlsCAFile_);
  text("tlsServerName", o.tlsServerName_);
  if (o.tlsServerName_.empty() && o.tlsEnabled_) o.tlsServerName_ = u.host;
  return platform::Ok();
}

// ---------------------------------------------------------------------------
// Dial settings.

namespace {

// Whether pem holds at least one certificate OpenSSL can read.
bool HasPEMCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

}  // namespace

Result<DialSettings> ClientOptions::CreateTLSDialOptions() const {
  DialSettings d;
  int64_t size = MaxGRPCMessageSize();
  int isize = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  d.arguments.SetMaxReceiveMessageSize(isize);
  d.arguments.SetMaxSendMessageSize(isize);
  if (gzipEnabled_) d.arguments.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  d.arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  d.arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
  d.arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  d.arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Each connection of the client owns its transport, so closing one (a
  // dropped follower, a moved main connection) never affects another.
  d.arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);

  if (!tlsEnabled_) {
    d.credentials = grpc::InsecureChannelCredentials();
    return d;
  }
  std::string roots;
  if (!tlsCAFile_.empty()) {
    auto pem = platform::ReadFile(tlsCAFile_);
    if (!pem) {
      return Fail(
          errors::Errorf("failed to read CA certificate file %s: %w", tlsCAFile_, pem.error()));
    }
    roots = std::move(*pem);
    if (!HasPEMCertificate(roots)) {
      return Fail(errors::Errorf("failed to parse CA certificate from %s", tlsCAFile_));
    }
  }
  if (!tlsServerName_.empty()) d.arguments.SetSslTargetNameOverride(tlsServerName_);
  try {
    if (tlsInsecureSkipVerify_) {
      grpc::experimental::TlsChannelCredentialsOptions topts;
      topts.set_verify_server_certs(false);
      topts.set_check_call_host(false);
      topts.set_certificate_verifier(
          std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
      d.credentials = grpc::experimental::TlsCredentials(topts);
    } else {
      grpc::SslCredentialsOptions sopts;
      sopts.pem_root_certs = roots;
      d.credentials = grpc::SslCredentials(sopts);
    }
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("failed to build TLS credentials: %s", e.what()));
  }
  if (!d.credentials) return Fail(errors::New("failed to build TLS credentials"));
  return d;
}

}  // namespace quillasrv::client
