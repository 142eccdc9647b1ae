#include "platform/http/middleware.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cctype>
#include <exception>

#include "platform/ascii.h"
#include "platform/http/http_error.h"

namespace platform::http {
namespace {

namespace bhttp = boost::beast::http;

bool AcceptsGzip(std::string_view ae) {
  while (!ae.empty()) {
    size_t comma = ae.find(',');
    std::string_view item = ae.substr(0, comma);
    ae = comma == std::string_view::npos ? std::string_view() : ae.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    std::string_view coding = item.substr(0, item.find(';'));
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (!EqualFoldASCII(coding, "gzip")) continue;
    size_t q = item.find("q=");
    if (q != std::string_view::npos && item.substr(q + 2).starts_with("0") &&
        item.substr(q + 2).find_first_of("123456789") == std::string_view::npos) {
      return false;  // q=0: refused explicitly
    }
    return true;
  }
  return false;
}

// Deflates what the handler writes into the writer it replaced.
class GzipWriter : public Writer {
 public:
  GzipWriter(Response& res, Writer* next, int level) : res_(res), next_(next), level_(level) {}
  ~GzipWriter() override {
    if (started_) deflateEnd(&z_);
  }

  Status Write(std::string_view data) override {
    if (!decided_) {
      decided_ = true;
      int code = res_.StatusCode();
      bool hasEncoding =
          res_.Header().find(bhttp::field::content_encoding) != res_.Header().end();
      passThrough_ = code == 204 || code == 304 || code == 206 || code < 200 || hasEncoding;
      if (!passThrough_) {
        res_.Header().set(bhttp::field::content_encoding, "gzip");
        res_.Header().erase(bhttp::field::content_length);
        if (deflateInit2(&z_, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
          return Fail(errors::New("gzip: cannot start the compressor"));
        }
        started_ = true;
      }
    }
    wrote_ = true;
    if (passThrough_) return next_->Write(data);
    return Deflate(data, Z_NO_FLUSH);
  }

  Status Close() {
    if (!started_ || closed_) return Ok();
    closed_ = true;
    return Deflate({}, Z_FINISH);
  }
  bool Wrote() const { return wrote_; }

 private:
  Status Deflate(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char out[16 * 1024];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = sizeof(out);
      int r = deflate(&z_, flush);
      if (r == Z_STREAM_ERROR) return Fail(errors::New("gzip: compression failed"));
      size_t have = sizeof(out) - z_.avail_out;
      if (have > 0) {
        if (auto st = next_->Write(std::string_view(out, have)); !st) return st;
      }
    } while (z_.avail_out == 0 || (flush == Z_FINISH && z_.avail_in > 0));
    return Ok();
  }

  Response& res_;
  Writer* next_;
  int level_;
  z_stream z_{};
  bool decided_ = false, passThrough_ = false, started_ = false, closed_ = false, wrote_ = false;
};

bool SafeMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

Result<std::string> RandomToken(size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof(buf)) != 1) {
      return Fail(errors::New("csrf: the random source failed"));
    }
    for (unsigned char b : buf) {
      if (b >= 248) continue;  // 248 = 4 * 62: keeps the letters uniform
      out += kAlphabet[b % 62];
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace

Middleware Recover(std::function<void(Exchange&, std::string_view)> log) {
  return [log](Handler next) -> Handler {
    return [next, log](Exchange& ex) -> Status {
      try {
        return next(ex);
      } catch (const std::exception& e) {
        if (log) log(ex, e.what());
        return Fail(errors::New(std::string("[PANIC RECOVER] ") + e.what()));
      } catch (...) {
        if (log) log(ex, "unknown exception");
        return Fail(errors::New("[PANIC RECOVER] unknown exception"));
      }
    };
  };
}

Middleware Gzip(GzipConfig cfg) {
  return [cfg](Handler next) -> Handler {
    return [next, cfg](Exchange& ex) -> Status {
      if ((cfg.skipper && cfg.skipper(ex)) || !AcceptsGzip(ex.Req().Header("Accept-Encoding"))) {
        return next(ex);
      }
      Response& res = ex.Res();
      res.Header().insert(bhttp::field::vary, "Accept-Encoding");
      Writer* prev = res.CurrentWriter();
      GzipWriter gz(res, prev, cfg.level);
      res.SwapWriter(&gz);
      Status st;
      try {
        st = next(ex);
      } catch (...) {
        res.SwapWriter(prev);
        throw;
      }
      Status closed = gz.Close();
      res.SwapWriter(prev);
      if (!st) return st;
      return closed;
    };
  };
}

Middleware CSRF(CSRFConfig cfg) {
  return [cfg](Handler next) -> Handler {
    return [next, cfg](Exchange& ex) -> Status {
      if (cfg.skipper && cfg.skipper(ex)) return next(ex);
      std::string token;
      auto wellFormed = [&](const std::string& t) {
        if (t.size() != cfg.tokenLength) return false;
        for (char c : t) {
          if (!std::isalnum(static_cast<unsigned char>(c))) return false;
        }
        return true;
      };
      if (auto c = ex.Req().Cookie(cfg.cookieName); c && wellFormed(*c)) {
        token = std::move(*c);
      } else {
        auto fresh = RandomToken(cfg.tokenLength);
        if (!fresh) return Fail(fresh.error());
        token = std::move(*fresh);
      }
      if (!SafeMethod(ex.Req().Method())) {
        std::string_view sent = ex.Req().Header(cfg.headerName);
        if (sent.empty()) return Fail(NewHTTPError(403, "missing csrf token in request header"));
        if (sent.size() != token.size() ||
            CRYPTO_memcmp(sent.data(), token.data(), token.size()) != 0) {
          return Fail(NewHTTPError(403, "invalid csrf token"));
        }
      }
      std::string cookie = cfg.cookieName + "=" + token + "; Path=" + cfg.cookiePath +
                           "; Max-Age=" + std::to_string(cfg.cookieMaxAge) + "; SameSite=Lax";
      if (ex.Req().IsTLS()) cookie += "; Secure";
      ex.Res().Header().insert(bhttp::field::set_cookie, cookie);
      ex.Res().Header().insert(bhttp::field::vary, "Cookie");
      ex.Set(cfg.contextKey, token);
      return next(ex);
    };
  };
}

}  // namespace platform::http
