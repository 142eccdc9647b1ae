#include <algorithm>

#include "kitbag/icapcli/icapcli.h"
#include "kitbag/icapcli/internal/answer.h"
#include "kitbag/icapcli/internal/icapcodec/codec.h"
#include "kitbag/icapcli/internal/service.h"
#include "kitbag/secure_url.h"
#include "platform/ascii.h"

namespace kitbag::icapcli {

using icapcodec::ParseDecimal;
using icapcodec::TrimSpace;
using platform::Fail;
using platform::errors::Errorf;
using platform::errors::New;

namespace {

// One leading dot removed, then lower-cased.
std::string Extension(std::string_view s) {
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return platform::ToLowerASCII(s);
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The longest time to live kept: larger announced values saturate here, so
// that adding it to an instant cannot overflow.
constexpr std::chrono::seconds kMaxTTL = std::chrono::hours(24 * 365 * 100);

}  // namespace

bool Options::Supports(std::string_view method) const {
  return Methods.empty() || Contains(Methods, method);
}

bool Options::Ignores(std::string_view fileName) const {
  size_t slash = fileName.rfind('/');
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = Extension(base.substr(dot));
  if (ext.empty()) return false;
  if (Contains(TransferIgnore, ext)) return true;
  if (Contains(TransferIgnore, "*"))
    return !Contains(TransferPreview, ext) && !Contains(TransferComplete, ext);
  return false;
}

bool Options::Fresh(platform::TimePoint now) const {
  std::chrono::seconds ttl = TTL > std::chrono::seconds(0) ? TTL : std::chrono::hours(1);
  ttl = std::max<std::chrono::seconds>(ttl, std::chrono::seconds(10));
  return now - FetchedAt < ttl;
}

namespace internal {

Options ParseOptions(const Header& h, platform::TimePoint now) {
  Options o;
  o.Service = h.Get("Service");
  o.ISTag = Unquote(h.Get("ISTag"));
  for (auto& m : SplitList(h.Values("Methods"))) o.Methods.push_back(platform::ToUpperASCII(m));
  auto exts = [&](std::string_view name) {
    std::vector<std::string> out;
    for (auto& e : SplitList(h.Values(name))) out.push_back(Extension(e));
    return out;
  };
  o.TransferPreview = exts("Transfer-Preview");
  o.TransferIgnore = exts("Transfer-Ignore");
  o.TransferComplete = exts("Transfer-Complete");
  int64_t n = 0;
  const std::string preview(TrimSpace(h.Get("Preview")));
  o.Preview = !preview.empty() && ParseDecimal(preview, n) && n >= 0 ? n : -1;
  o.Allow204 = Contains(SplitList(h.Values("Allow")), "204");
  o.MaxConnections = ParseDecimal(TrimSpace(h.Get("Max-Connections")), n) && n > 0 ? n : 0;
  if (ParseDecimal(TrimSpace(h.Get("Options-Ttl")), n) && n > 0)
    o.TTL = std::min<std::chrono::seconds>(std::chrono::seconds(n), kMaxTTL);
  o.FetchedAt = now;
  o.Header = h;
  return o;
}

platform::Result<ServiceURL> ParseServiceURL(std::string_view url) {
  std::string_view text = TrimSpace(url);
  auto parts = kitbag::ParseURLParts(text);
  if (!parts) return Fail(Errorf("icap: invalid service URL: %w", parts.error()));
  ServiceURL out;
  if (platform::EqualFoldASCII(parts->scheme, "icaps")) {
    out.useTLS = true;
  } else if (!platform::EqualFoldASCII(parts->scheme, "icap")) {
    return Fail(
        Errorf("icap: the service URL must start with icap:// or icaps://, got %q", parts->scheme));
  }
  if (parts->hostname.empty()) return Fail(New("icap: the service URL has no host"));
  if (parts->hasUserinfo) return Fail(New("icap: the service URL must not carry credentials"));
  // The port: digits after the last colon that follows the host name
  // (ParseURLParts has checked that they are digits).
  std::string_view host = parts->host;
  std::string port;
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close))
    port = std::string(host.substr(colon + 1));
  if (port.empty()) port = out.useTLS ? "11344" : "1344";
  out.addr = platform::JoinHostPort(parts->hostname, port);
  out.host = parts->host;
  out.hostname = parts->hostname;
  std::string_view rest = text.substr(parts->scheme.size());  // ":" and what follows
  rest = rest.substr(0, rest.find('#'));
  out.uri = platform::ToLowerASCII(parts->scheme) + std::string(rest);
  return out;
}

}  // namespace internal

platform::Status CheckURL(std::string_view url) {
  auto u = internal::ParseServiceURL(url);
  if (!u) return Fail(u.error());
  return platform::Ok();
}

}  // namespace kitbag::icapcli
