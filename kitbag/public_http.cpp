#include "kitbag/public_http.h"

namespace kitbag {

using platform::Clock;
using platform::HTTPClient;
using platform::HTTPClientOptions;

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(15);

HTTPClientOptions VettedOptions(Clock::duration timeout, AddressRule rule, LookupFunc lookup) {
  if (timeout <= Clock::duration::zero()) timeout = kDefaultTimeout;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  HTTPClientOptions o;
  o.Timeout = ms;
  o.ConnectTimeout = ms;
  o.KeepAlive = std::chrono::seconds(30);
  o.IdleConnTimeout = std::chrono::seconds(90);
  o.MaxIdleHandles = 8;
  // Names: resolved once here, every address vetted, the first one pinned.
  o.Resolve = [rule, lookup](const platform::Ctx& ctx, const std::string& host,
                             uint16_t) -> platform::Result<std::vector<std::string>> {
    auto ip = VetHost(ctx, lookup, rule, host);
    if (!ip) return platform::Fail(ip.error());
    return std::vector<std::string>{ip->IP.String()};
  };
  // Every socket: IP-literal URLs reach only this check, names meet it a
  // second time.
  o.AllowConnect = [rule](const std::string& ip, uint16_t) -> platform::Status {
    auto parsed = IPAddr::Parse(ip);
    if (!parsed || !rule(*parsed))
      return platform::Fail(
          platform::errors::Errorf("%w: %s resolves to %s", ErrNotPublicAddress, ip, ip));
    return platform::Ok();
  };
  return o;
}

}  // namespace

std::unique_ptr<HTTPClient> NewPublicOnlyHTTPClient(Clock::duration timeout, bool allowLoopback,
                                                    LookupFunc lookup) {
  return std::make_unique<HTTPClient>(
      VettedOptions(timeout, PublicOnlyRule(allowLoopback), std::move(lookup)));
}

std::unique_ptr<HTTPClient> NewNonLoopbackHTTPClient(Clock::duration timeout, LookupFunc lookup) {
  return std::make_unique<HTTPClient>(VettedOptions(timeout, IsNonLoopbackIP, std::move(lookup)));
}

std::unique_ptr<HTTPClient> WithNoRedirects(std::unique_ptr<HTTPClient> client) {
  HTTPClientOptions o = client ? client->Options() : HTTPClientOptions{};
  o.CheckRedirect = platform::NoRedirects;
  return std::make_unique<HTTPClient>(std::move(o));
}

}  // namespace kitbag
