#include "httpmw/httpmw.h"

#include <memory>

#include "kitbag/ipaddr.h"
#include "kitbag/ipnetlist.h"
#include "platform/http/http_error.h"
#include "platform/http/multipart.h"

namespace httpmw {

namespace bhttp = boost::beast::http;
using platform::Fail;
using platform::Status;
using platform::http::Handler;

namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view Unbracket(std::string_view s) {
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return s;
}

void SetHeader(Exchange& ex, bhttp::field f, std::string_view v) {
  ex.Res().Header().set(f, boost::beast::string_view(v.data(), v.size()));
}

}  // namespace

Middleware BodyLimitWithProvider(Provider<BodyLimitConfig> p) {
  return [p](Handler next) -> Handler {
    return [p, next](Exchange& ex) -> Status {
      BodyLimitConfig cfg = p();
      if ((cfg.Skipper && cfg.Skipper(ex)) || cfg.LimitBytes < 1) return next(ex);
      auto declared = ex.Req().ContentLength();
      if (declared && *declared > static_cast<uint64_t>(cfg.LimitBytes)) {
        return Fail(platform::http::ErrBodyTooLarge());
      }
      auto original = ex.Req().BodyPtr();
      ex.Req().SetBody(platform::http::LimitBody(original, cfg.LimitBytes));
      Status st = next(ex);
      ex.Req().SetBody(original);
      return st;
    };
  };
}

Middleware CORSWithProvider(Provider<CORSConfig> p) {
  return [p](Handler next) -> Handler {
    return [p, next](Exchange& ex) -> Status {
      CORSConfig cfg = p();
      if (cfg.Skipper && cfg.Skipper(ex)) return next(ex);
      std::string_view origin = ex.Req().Header("Origin");
      bool preflight =
          ex.Req().Method() == "OPTIONS" && !ex.Req().Header("Access-Control-Request-Method").empty();
      ex.Res().Header().insert(bhttp::field::vary, "Origin");
      if (origin.empty()) {
        if (preflight) return ex.NoContent(204);
        return next(ex);
      }
      std::string allowed;
      for (const auto& o : cfg.AllowOrigins) {
        if (o == origin) {
          allowed = std::string(origin);
          break;
        }
        if (o == "*") {
          if (!cfg.AllowCredentials) {
            allowed = "*";
            break;
          }
          if (cfg.UnsafeWildcardOriginWithCredentials) {
            allowed = std::string(origin);
            break;
          }
        }
      }
      if (allowed.empty()) {
        if (preflight) return ex.NoContent(204);
        return next(ex);
      }
      SetHeader(ex, bhttp::field::access_control_allow_origin, allowed);
      if (cfg.AllowCredentials) {
        SetHeader(ex, bhttp::field::access_control_allow_credentials, "true");
      }
      if (!preflight) {
        if (!cfg.ExposeHeaders.empty()) {
          SetHeader(ex, bhttp::field::access_control_expose_headers, Join(cfg.ExposeHeaders));
        }
        return next(ex);
      }
      ex.Res().Header().insert(bhttp::field::vary, "Access-Control-Request-Method");
      ex.Res().Header().insert(bhttp::field::vary, "Access-Control-Request-Headers");
      if (!cfg.AllowMethods.empty()) {
        SetHeader(ex, bhttp::field::access_control_allow_methods, Join(cfg.AllowMethods));
      }
      if (!cfg.AllowHeaders.empty()) {
        SetHeader(ex, bhttp::field::access_control_allow_headers, Join(cfg.AllowHeaders));
      } else if (auto h = ex.Req().Header("Access-Control-Request-Headers"); !h.empty()) {
        SetHeader(ex, bhttp::field::access_control_allow_headers, h);
      }
      if (cfg.MaxAge != 0) {
        SetHeader(ex, bhttp::field::access_control_max_age, std::to_string(cfg.MaxAge));
      }
      return ex.NoContent(204);
    };
  };
}

Middleware SecureWithProvider(Provider<SecureConfig> p) {
  return [p](Handler next) -> Handler {
    return [p, next](Exchange& ex) -> Status {
      SecureConfig cfg = p();
      if (cfg.Skipper && cfg.Skipper(ex)) return next(ex);
      bool secure = ex.Req().IsTLS() || ex.Req().Header("X-Forwarded-Proto") == "https";
      if (cfg.SSLRedirect && !secure) {
        std::string host = cfg.SSLHost.empty() ? std::string(ex.Req().Host()) : cfg.SSLHost;
        return ex.Redirect(cfg.SSLTemporaryRedirect ? 307 : 301,
                           "https://" + host + std::string(ex.Req().Target()));
      }
      if (cfg.STSSeconds > 0) {
        std::string v = "max-age=" + std::to_string(cfg.STSSeconds);
        if (cfg.STSIncludeSubdomains) v += "; includeSubDomains";
        if (cfg.STSPreload) v += "; preload";
        SetHeader(ex, bhttp::field::strict_transport_security, v);
      }
      if (cfg.ContentTypeNosniff) ex.Res().Header().set("X-Content-Type-Options", "nosniff");
      ex.Res().Header().set("X-XSS-Protection", cfg.XSSProtection.empty() ? "0" : cfg.XSSProtection);
      ex.Res().Header().set("X-Frame-Options", cfg.FrameDeny                     ? "DENY"
                                               : !cfg.CustomFrameOptions.empty() ? cfg.CustomFrameOptions
                                                                                 : "SAMEORIGIN");
      if (!cfg.ContentSecurityPolicy.empty()) {
        ex.Res().Header().set("Content-Security-Policy", cfg.ContentSecurityPolicy);
      }
      if (!cfg.ReferrerPolicy.empty()) ex.Res().Header().set("Referrer-Policy", cfg.ReferrerPolicy);
      return next(ex);
    };
  };
}

IPExtractor DualIPExtractor(const std::vector<std::string>& trustedProxies) {
  auto trusted = kitbag::NewIPNetList();
  trusted->AtomicReset(trustedProxies);
  return [trusted](Exchange& ex) -> std::string {
    std::string peer = platform::http::HostOf(ex.Req().RemoteAddr());
    if (!kitbag::IPAddr::Parse(peer) || !trusted->Contains(peer)) return peer;
    std::string_view real = Unbracket(ex.Req().Header("X-Real-IP"));
    if (!real.empty() && kitbag::IPAddr::Parse(real)) return std::string(real);
    const auto& h = ex.Req().Headers();
    auto range = h.equal_range("X-Forwarded-For");
    if (range.first == range.second) return peer;
    std::string joined;
    for (auto it = range.first; it != range.second; ++it) {
      if (!joined.empty()) joined += ',';
      joined.append(it->value().data(), it->value().size());
    }
    std::vector<std::string_view> items;
    std::string_view rest = joined;
    for (;;) {
      size_t comma = rest.find(',');
      items.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    items.push_back(peer);
    for (size_t i = items.size(); i-- > 0;) {
      std::string_view item = Unbracket(Trim(items[i]));
      auto ip = kitbag::IPAddr::Parse(item);
      if (!ip) return peer;
      if (!trusted->Contains(item)) return ip->String();
    }
    return std::string(Unbracket(Trim(items.front())));
  };
}

}  // namespace httpmw
