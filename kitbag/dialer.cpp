#include "kitbag/dialer.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "kitbag/ipclass.h"
#include "kitbag/resolver.h"
#include "platform/chan.h"

namespace kitbag {

using platform::Conn;
using platform::Ctx;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::errors::Errorf;

namespace {

constexpr int kDefaultMaxAddrs = 128;

bool KnownNetwork(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }

Error DialOpError(const std::string& network, Error cause) {
  return Error(std::make_shared<platform::OpError>("dial", network, "", "", std::move(cause)));
}

// An IP literal with an optional zone ("fe80::1%eth0").
std::optional<ResolvedIP> ParseIPZone(std::string_view s) {
  std::string_view zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty() || s.find(':') == std::string_view::npos) return std::nullopt;
  }
  auto ip = IPAddr::Parse(s);
  if (!ip) return std::nullopt;
  return ResolvedIP{*ip, std::string(zone)};
}

std::vector<ResolvedIP> Addrinfo(addrinfo* res) {
  std::vector<ResolvedIP> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    ResolvedIP r;
    if (a->ai_family == AF_INET) {
      std::array<uint8_t, 4> v4;
      std::memcpy(v4.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      r.IP = IPAddr::FromV4(v4);
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::memcpy(r.IP.bytes.data(), &sin6->sin6_addr, 16);
      if (sin6->sin6_scope_id != 0 && !r.IP.Has4()) {
        char name[IF_NAMESIZE] = {0};
        r.Zone =
            if_indextoname(sin6->sin6_scope_id, name) ? name : std::to_string(sin6->sin6_scope_id);
      }
    } else {
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The reason of one attempt: the cause of a dial OpError, else the text.
std::string DialReason(const Error& err) {
  if (auto* op = err.As<platform::OpError>(); op && op->Cause()) return op->Cause().Message();
  return err.Message();
}

}  // namespace

Result<std::vector<ResolvedIP>> LookupIPAddr(const Ctx& ctx, const std::string& host) {
  if (auto lit = ParseIPZone(host)) return std::vector<ResolvedIP>{*lit};
  using R = Result<std::vector<ResolvedIP>>;
  return ResolverPool::Shared().Run<std::vector<ResolvedIP>>(ctx, [host]() -> R {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int r = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (r != 0) {
      std::string why = (r == EAI_NONAME || r == EAI_NODATA || r == EAI_ADDRFAMILY)
                            ? "no such host"
                            : gai_strerror(r);
      return Fail(platform::errors::New("lookup " + host + ": " + why));
    }
    std::vector<ResolvedIP> out = Addrinfo(res);
    freeaddrinfo(res);
    return out;
  });
}

// ------------------------------------------------------------ DialAnyError

std::string DialAnyError::Message() const {
  std::string s = "dial " + Network + " " + Address + ": no address answered";
  for (size_t i = 0; i < Attempts.size(); ++i) {
    s += i == 0 ? ": " : "; ";
    auto hp = platform::SplitHostPort(Attempts[i].Addr);
    s += hp ? hp->first : Attempts[i].Addr;
    s += ": " + DialReason(Attempts[i].Err);
  }
  if (Skipped > 0) s += platform::Sprintf("; %d more addresses were not tried", Skipped);
  return s;
}

std::vector<Error> DialAnyError::Unwrap() const {
  std::vector<Error> out;
  for (const DialAttempt& a : Attempts) out.push_back(a.Err);
  return out;
}

// --------------------------------------------------------------- AnyDialer

Result<std::unique_ptr<Conn>> AnyDialer::DialContext(const Ctx& ctxIn, std::string_view networkView,
                                                     std::string_view address) const {
  const std::string network(networkView);
  Ctx ctx = ctxIn ? ctxIn : platform::Background();
  // The platform's own dial fails unknown networks with its unknown-network
  // error before touching anything.
  if (!KnownNetwork(network)) return platform::Dial(ctx, network, address);
  auto hp = platform::SplitHostPort(address);
  if (!hp) return Fail(DialOpError(network, hp.error()));
  const std::string& host = hp->first;
  const std::string& port = hp->second;

  // Candidates in resolution order.
  std::vector<ResolvedIP> found;
  if (auto lit = ParseIPZone(host)) {
    found.push_back(*lit);
  } else {
    auto r = Lookup ? Lookup(ctx, host) : LookupIPAddr(ctx, host);
    if (!r) return Fail(DialOpError(network, r.error()));
    found = std::move(*r);
  }
  std::vector<ResolvedIP> addrs;
  for (ResolvedIP& a : found) {
    if (a.IP.Has4()) a.Zone.clear();
    if (network == "tcp4" && !a.IP.Has4()) continue;
    if (network == "tcp6" && a.IP.Has4()) continue;
    if (std::find(addrs.begin(), addrs.end(), a) != addrs.end()) continue;
    addrs.push_back(std::move(a));
  }
  if (addrs.empty())
    return Fail(DialOpError(
        network, Error(std::make_shared<platform::AddrError>("no suitable address found", host))));

  const size_t maxAddrs = MaxAddrs < 1 ? kDefaultMaxAddrs : static_cast<size_t>(MaxAddrs);
  int64_t skipped = 0;
  if (addrs.size() > maxAddrs) {
    skipped = static_cast<int64_t>(addrs.size() - maxAddrs);
    addrs.resize(maxAddrs);
  }

  struct Outcome {
    size_t i;
    std::unique_ptr<Conn> conn;
    Error err;
  };
  // What the attempts share with the dial. Each attempt holds it (and its
  // own copy of the dial function and context), so an attempt that ends
  // after the dial has returned touches nothing the dial owned.
  struct Race {
    explicit Race(size_t n) : outcomes(n) {}
    std::mutex mu;
    bool decided = false;              // a connection has been handed out
    platform::Chan<Outcome> outcomes;  // room for every attempt
  };
  auto [dctx, cancel] = platform::WithCancel(ctx);
  auto race = std::make_shared<Race>(addrs.size());
  DialFunc dial =
      Dial ? Dial : DialFunc([](const Ctx& c, const std::string& n, const std::string& a) {
        return platform::Dial(c, n, a);
      });
  std::vector<std::string> targets;
  for (size_t i = 0; i < addrs.size(); ++i) {
    targets.push_back(platform::JoinHostPort(addrs[i].String(), port));
    std::thread([race, dial, dctx = dctx, network, target = targets.back(), i] {
      Outcome o{i, nullptr, Error()};
      try {
        auto c = dial(dctx, network, target);
        if (c) {
          o.conn = std::move(*c);
        } else {
          o.err = c.error();
        }
      } catch (const std::exception& ex) {
        o.err = platform::errors::New(std::string("dial failed: ") + ex.what());
      } catch (...) {
        o.err = platform::errors::New("dial failed: unknown exception");
      }
      std::unique_ptr<Conn> lost;
      {
        std::lock_guard lk(race->mu);
        if (race->decided)
          lost = std::move(o.conn);
        else
          race->outcomes.TrySend(std::move(o));
      }
      // best effort: a connection nobody will use is dropped
      if (lost) (void)lost->Close();
    }).detach();
  }

  std::vector<Error> errs(addrs.size());
  for (size_t got = 0; got < addrs.size(); ++got) {
    auto o = race->outcomes.Recv(platform::Background());
    if (!o) break;  // cannot happen: the queue is never closed
    if (o->conn) {
      {
        std::lock_guard lk(race->mu);
        race->decided = true;  // later attempts close what they make
      }
      cancel();
      while (auto late = race->outcomes.TryRecv()) {
        // best effort: a connection nobody will use is dropped
        if (late->conn) (void)late->conn->Close();
      }
      return std::move(o->conn);
    }
    errs[o->i] = o->err;
  }
  cancel();
  auto e = std::make_shared<DialAnyError>();
  e->Network = network;
  e->Address = std::string(address);
  for (size_t i = 0; i < addrs.size(); ++i) e->Attempts.push_back({targets[i], errs[i]});
  e->Skipped = skipped;
  return Fail(Error(std::move(e)));
}

// ------------------------------------------------------------- rules

bool IsPublicIP(const IPAddr& ip) {
  using namespace ipclass;
  if (IsUnspecified(ip) || IsLoopback(ip) || IsPrivate(ip) || IsLinkLocalUnicast(ip) ||
      IsMulticast(ip))
    return false;
  return !IsBroadcast4(ip);
}

bool IsNonLoopbackIP(const IPAddr& ip) {
  using namespace ipclass;
  return !IsUnspecified(ip) && !IsLoopback(ip) && !IsMulticast(ip);
}

AddressRule PublicOnlyRule(bool allowLoopback) {
  return [allowLoopback](const IPAddr& ip) {
    return IsPublicIP(ip) || (allowLoopback && ipclass::IsLoopback(ip));
  };
}

Result<ResolvedIP> VetHost(const Ctx& ctx, const LookupFunc& lookup, const AddressRule& rule,
                           const std::string& hostIn) {
  std::string_view host = hostIn;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::vector<ResolvedIP> candidates;
  if (auto lit = ParseIPZone(host)) {
    candidates.push_back(*lit);
  } else {
    auto r = lookup ? lookup(ctx, hostIn) : LookupIPAddr(ctx, hostIn);
    if (!r) return Fail(Errorf("resolve %q: %w", hostIn, r.error()));
    candidates = std::move(*r);
  }
  if (candidates.empty()) return Fail(Errorf("resolve %q: no addresses", hostIn));
  for (const ResolvedIP& c : candidates) {
    if (!rule(c.IP))
      return Fail(Errorf("%w: %s resolves to %s", ErrNotPublicAddress, hostIn, c.String()));
  }
  return candidates.front();
}

DialFunc vettedDialContext(LookupFunc lookup, AddressRule rule, DialFunc dialer) {
  if (!dialer)
    dialer = [](const Ctx& c, const std::string& n, const std::string& a) {
      return platform::Dial(c, n, a);
    };
  return [lookup = std::move(lookup), rule = std::move(rule), dialer = std::move(dialer)](
             const Ctx& ctx, const std::string& network,
             const std::string& address) -> Result<std::unique_ptr<Conn>> {
    if (!KnownNetwork(network)) return Fail(Errorf("%w: network %q", ErrNotPublicAddress, network));
    auto hp = platform::SplitHostPort(address);
    if (!hp) return Fail(Errorf("dial %q: %w", address, hp.error()));
    auto ip = VetHost(ctx, lookup, rule, hp->first);
    if (!ip) return Fail(ip.error());
    return dialer(ctx, network, platform::JoinHostPort(ip->String(), hp->second));
  };
}

DialFunc PublicOnlyDialContext(bool allowLoopback, LookupFunc lookup, DialFunc dialer) {
  return vettedDialContext(std::move(lookup), PublicOnlyRule(allowLoopback), std::move(dialer));
}

DialFunc NonLoopbackDialContext(LookupFunc lookup, DialFunc dialer) {
  return vettedDialContext(std::move(lookup), IsNonLoopbackIP, std::move(dialer));
}

}  // namespace kitbag
