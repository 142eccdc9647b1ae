#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ascii.h"
#include "platform/background.h"
#include "platform/chan.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

class IOTimeoutError final : public ErrorNode {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
  bool Is(const Error& target) const override { return target == ErrDeadlineExceeded; }
};

}  // namespace

const Error ErrIOTimeout = Error(std::make_shared<IOTimeoutError>());
const Error ErrClosedPipe = Error::Sentinel("io: read/write on closed pipe");

// ------------------------------------------------------------------ errors

std::string AddrError::Message() const {
  if (addr_.empty()) return why_;
  return "address " + addr_ + ": " + why_;
}

std::string OpError::Message() const {
  std::string s = op_;
  if (!net_.empty()) s += " " + net_;
  if (!source_.empty()) s += " " + source_;
  if (!addr_.empty()) {
    s += source_.empty() ? " " : "->";
    s += addr_;
  }
  s += ": ";
  s += cause_.Message();
  return s;
}

std::string ErrnoError::Message() const {
  char buf[256];
  const char* text = strerror_r(code_, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  // "Connection refused" reads "connection refused"; an acronym keeps its case.
  if (s.size() > 1 && s[1] >= 'a' && s[1] <= 'z') s[0] = ToLowerASCII(s[0]);
  return call_.empty() ? s : call_ + ": " + s;
}

bool ErrnoError::Timeout() const {
  return code_ == EAGAIN || code_ == EWOULDBLOCK || code_ == ETIMEDOUT;
}

Error ErrnoErr(int code, std::string call) {
  return Error(std::make_shared<ErrnoError>(code, std::move(call)));
}

namespace {

Error AddrErr(std::string why, std::string_view addr) {
  return Error(std::make_shared<AddrError>(std::move(why), std::string(addr)));
}

Error OpErr(std::string op, std::string net, std::string source, std::string addr, Error cause) {
  return Error(std::make_shared<OpError>(std::move(op), std::move(net), std::move(source),
                                         std::move(addr), std::move(cause)));
}

int64_t ToNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t NowNanos() { return ToNanos(Clock::now()); }

}  // namespace

// ------------------------------------------------------------------ host:port

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return Fail(AddrErr(kMissingPort, hostport));
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' resp. ']' may appear before these positions
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(AddrErr("missing ']' in address", hostport));
    if (end + 1 == hostport.size()) return Fail(AddrErr(kMissingPort, hostport));
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return Fail(AddrErr(kTooManyColons, hostport));
      return Fail(AddrErr(kMissingPort, hostport));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return Fail(AddrErr(kTooManyColons, hostport));
  }
  if (hostport.find('[', j) != std::string_view::npos)
    return Fail(AddrErr("unexpected '[' in address", hostport));
  if (hostport.find(']', k) != std::string_view::npos)
    return Fail(AddrErr("unexpected ']' in address", hostport));
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out += '[';
    out += host;
    out += "]:";
  } else {
    out.reserve(host.size() + port.size() + 1);
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

Status ReadFull(Conn& c, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = c.Read(buf.subspan(got));
    if (!r) {
      if (r.error() == ErrEOF && got > 0) return Fail(ErrUnexpectedEOF);
      return Fail(r.error());
    }
    got += *r;
  }
  return Ok();
}

// ------------------------------------------------------------------ OnDone

namespace detail {

struct OnDone::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false, running = false, ran = false;
  std::function<void()> fn;
};

OnDone::OnDone(const Ctx& ctx, std::function<void()> fn)
    : st_(std::make_shared<State>()), ctx_(ctx) {
  if (!ctx_ || &ctx_->Done() == &DoneSignal::Never()) return;
  st_->fn = std::move(fn);
  id_ = ctx_->Done().Register([st = st_] {
    {
      std::lock_guard lk(st->mu);
      if (st->stopped) return;
      st->running = true;
    }
    RunGuarded("context end callback", st->fn);
    std::lock_guard lk(st->mu);
    st->running = false;
    st->ran = true;
    st->cv.notify_all();
  });
}

bool OnDone::Stop() {
  if (!st_) return false;
  {
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
  }
  if (ctx_ && id_) ctx_->Done().Unregister(id_);
  id_ = 0;
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return !st_->running; });
  return st_->ran;
}

}  // namespace detail

// ------------------------------------------------------------------ sockets

namespace {

std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN + 1] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    uint16_t port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (in6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE + 1] = {};
      if (if_indextoname(in6->sin6_scope_id, ifname))
        host += std::string("%") + ifname;
      else
        host += "%" + std::to_string(in6->sin6_scope_id);
    }
    return JoinHostPort(host, std::to_string(port));
  }
  return {};
}

Addr SockName(int fd, bool peer, const std::string& net) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return {};
  return Addr(net, SockaddrText(reinterpret_cast<sockaddr*>(&ss)));
}

// Wakes the waiters of an eventfd. The write fails only when the counter is
// saturated, and a saturated counter wakes them as well.
void Poke(int efd) {
  uint64_t one = 1;
  ssize_t r = ::write(efd, &one, sizeof one);
  (void)r;
}

// Resets an eventfd; an empty one (EAGAIN) is already reset.
void Drain(int efd) {
  uint64_t v;
  ssize_t r = ::read(efd, &v, sizeof v);
  (void)r;
}

timespec ToTimespec(int64_t nanos) {
  if (nanos < 0) nanos = 0;
  return timespec{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
}

// A connected stream socket. The descriptor stays in blocking mode; every
// call uses MSG_DONTWAIT and waits in ppoll beside two eventfds, one per
// direction, that Close and the deadline setters poke. The descriptor is
// closed by Close when no call uses it, otherwise by the last call to leave.
class FdConn final : public Conn {
 public:
  static Result<std::unique_ptr<Conn>> Make(UniqueFd fd, std::string net) {
    UniqueFd rd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!rd) return Fail(ErrnoErr(errno, "eventfd"));
    UniqueFd wr(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wr) return Fail(ErrnoErr(errno, "eventfd"));
    int one = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<Conn>(
        new FdConn(std::move(fd), std::move(rd), std::move(wr), std::move(net)));
  }

  ~FdConn() override {
    (void)Close();  // never fails; the socket is closed here at the latest
    CloseSocket();
  }

  Result<size_t> Read(std::span<std::byte> buf) override {
    Use use(*this);
    if (!use.ok) return Fail(Err("read", ErrClosed));
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (closed_.load()) return Fail(Err("read", ErrClosed));
      if (Expired(rdDl_)) return Fail(Err("read", ErrIOTimeout));
      ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(ErrEOF);
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return Fail(Err("read", ErrnoErr(e)));
      if (auto w = Wait(POLLIN, rdEfd_.Get(), rdDl_, rdWaiting_); !w)
        return Fail(Err("read", w.error()));
    }
  }

  Result<size_t> Write(std::span<const std::byte> buf) override {
    Use use(*this);
    if (!use.ok) return Fail(Err("write", ErrClosed));
    size_t off = 0;
    while (off < buf.size()) {
      if (closed_.load()) return Fail(Err("write", ErrClosed));
      if (Expired(wrDl_)) return Fail(Err("write", ErrIOTimeout));
      ssize_t n =
          ::send(fd_.Get(), buf.data() + off, buf.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return Fail(Err("write", ErrnoErr(e)));
      if (auto w = Wait(POLLOUT, wrEfd_.Get(), wrDl_, wrWaiting_); !w)
        return Fail(Err("write", w.error()));
    }
    return buf.size();
  }

  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    Poke(rdEfd_.Get());
    Poke(wrEfd_.Get());
    if (refs_.load() == 0) CloseSocket();
    return Ok();
  }

  Addr LocalAddr() override { return local_; }
  Addr RemoteAddr() override { return remote_; }

  Status SetDeadline(TimePoint t) override {
    if (closed_.load()) return Fail(Err("set", ErrClosed));
    SetDl(rdDl_, rdWaiting_, rdEfd_.Get(), t);
    SetDl(wrDl_, wrWaiting_, wrEfd_.Get(), t);
    return Ok();
  }
  Status SetReadDeadline(TimePoint t) override {
    if (closed_.load()) return Fail(Err("set", ErrClosed));
    SetDl(rdDl_, rdWaiting_, rdEfd_.Get(), t);
    return Ok();
  }
  Status SetWriteDeadline(TimePoint t) override {
    if (closed_.load()) return Fail(Err("set", ErrClosed));
    SetDl(wrDl_, wrWaiting_, wrEfd_.Get(), t);
    return Ok();
  }

 private:
  FdConn(UniqueFd fd, UniqueFd rd, UniqueFd wr, std::string net)
      : fd_(std::move(fd)),
        rdEfd_(std::move(rd)),
        wrEfd_(std::move(wr)),
        net_(net),
        local_(SockName(fd_.Get(), false, net)),
        remote_(SockName(fd_.Get(), true, net)) {}

  // Holds the descriptor open for the length of one call.
  struct Use {
    explicit Use(FdConn& c) : c(c) {
      c.refs_.fetch_add(1);
      ok = !c.closed_.load();
    }
    ~Use() {
      if (c.refs_.fetch_sub(1) == 1 && c.closed_.load()) c.CloseSocket();
    }
    FdConn& c;
    bool ok;
  };

  void CloseSocket() {
    if (!fdClosed_.exchange(true)) fd_.Reset();
  }

  static bool Expired(const std::atomic<int64_t>& dl) {
    int64_t d = dl.load();
    return d != 0 && NowNanos() >= d;
  }

  static void SetDl(std::atomic<int64_t>& dl, std::atomic<bool>& waiting, int efd, TimePoint t) {
    dl.store(t == TimePoint{} ? 0 : ToNanos(t));
    if (waiting.load()) Poke(efd);
  }

  // Waits until the socket is ready for `events`. Fails with ErrIOTimeout
  // once the deadline has passed and with ErrClosed after Close.
  Status Wait(short events, int efd, std::atomic<int64_t>& dl, std::atomic<bool>& waiting) {
    waiting.store(true);
    struct Reset {
      std::atomic<bool>& w;
      ~Reset() { w.store(false); }
    } reset{waiting};
    for (;;) {
      if (closed_.load()) return Fail(ErrClosed);
      int64_t d = dl.load();
      timespec ts{};
      timespec* pts = nullptr;
      if (d != 0) {
        int64_t now = NowNanos();
        if (now >= d) return Fail(ErrIOTimeout);
        ts = ToTimespec(d - now);
        pts = &ts;
      }
      pollfd p[2] = {{fd_.Get(), events, 0}, {efd, POLLIN, 0}};
      int r = ::ppoll(p, 2, pts, nullptr);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoErr(errno, "poll"));
      }
      if (p[1].revents) {
        if (closed_.load()) return Fail(ErrClosed);
        Drain(efd);  // a deadline changed: look at it again
        continue;
      }
      if (p[0].revents) return Ok();
    }
  }

  Error Err(const char* op, Error cause) const {
    return OpErr(op, net_, local_.String(), remote_.String(), std::move(cause));
  }

  // The socket is closed (Reset) once, when no call uses it any more.
  UniqueFd fd_;
  const UniqueFd rdEfd_, wrEfd_;
  const std::string net_;
  const Addr local_, remote_;
  std::atomic<int> refs_{0};
  std::atomic<bool> closed_{false}, fdClosed_{false};
  std::atomic<int64_t> rdDl_{0}, wrDl_{0};
  std::atomic<bool> rdWaiting_{false}, wrWaiting_{false};
};

class TCPListener final : public Listener {
 public:
  TCPListener(UniqueFd fd, UniqueFd efd, std::string net)
      : fd_(std::move(fd)),
        efd_(std::move(efd)),
        net_(net),
        addr_(SockName(fd_.Get(), false, net)) {}
  ~TCPListener() override {
    (void)Close();  // never fails; the socket is closed here at the latest
    CloseSocket();
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    refs_.fetch_add(1);
    struct Release {
      TCPListener& l;
      ~Release() {
        if (l.refs_.fetch_sub(1) == 1 && l.closed_.load()) l.CloseSocket();
      }
    } release{*this};
    for (;;) {
      if (closed_.load()) return Fail(Err(ErrClosed));
      UniqueFd c(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c) return FdConn::Make(std::move(c), net_);
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return Fail(Err(ErrnoErr(e, "accept4")));
      pollfd p[2] = {{fd_.Get(), POLLIN, 0}, {efd_.Get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(Err(ErrnoErr(errno, "poll")));
    }
  }

  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    Poke(efd_.Get());
    if (refs_.load() == 0) CloseSocket();
    return Ok();
  }

  platform::Addr Addr() override { return addr_; }

 private:
  void CloseSocket() {
    if (!fdClosed_.exchange(true)) fd_.Reset();
  }
  Error Err(Error cause) const {
    return OpErr("accept", net_, "", addr_.String(), std::move(cause));
  }

  // The socket is closed (Reset) once, when no Accept uses it any more.
  UniqueFd fd_;
  const UniqueFd efd_;
  const std::string net_;
  const platform::Addr addr_;
  std::atomic<int> refs_{0};
  std::atomic<bool> closed_{false}, fdClosed_{false};
};

struct Endpoint {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

int FamilyOf(std::string_view network) {
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return AF_UNSPEC;
}

bool KnownNetwork(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6";
}

class UnknownNetworkError final : public ErrorNode {
 public:
  explicit UnknownNetworkError(std::string n) : n_(std::move(n)) {}
  std::string Message() const override { return "unknown network " + n_; }

 private:
  std::string n_;
};

Status CheckPort(std::string_view port, std::string_view hostport) {
  if (port.empty()) return Ok();  // port 0
  bool digits = true;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (!digits) return Ok();  // a service name, resolved by getaddrinfo
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535)
    return Fail(AddrErr("invalid port", hostport));
  return Ok();
}

Result<std::vector<Endpoint>> GetAddrInfo(const std::string& host, const std::string& port,
                                          int family, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  const std::string p = port.empty() ? "0" : port;
  int r = getaddrinfo(host.empty() ? nullptr : host.c_str(), p.c_str(), &hints, &res);
  if (r != 0) {
    std::string why;
    if (r == EAI_NONAME || r == EAI_NODATA || r == EAI_ADDRFAMILY)
      why = "no such host";
    else if (r == EAI_SYSTEM)
      why = ErrnoErr(errno).Message();
    else if (r == EAI_SERVICE)
      why = "unknown port";
    else
      why = gai_strerror(r);
    return Fail(
        errors::New("lookup " + (host.empty() ? std::string("localhost") : host) + ": " + why));
  }
  std::vector<Endpoint> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    Endpoint ep;
    std::memcpy(&ep.ss, a->ai_addr, a->ai_addrlen);
    ep.len = a->ai_addrlen;
    out.push_back(ep);
  }
  freeaddrinfo(res);
  return out;
}

// Resolves host and port; literal addresses without a thread, names on a
// helper thread so that ctx can end the wait.
Result<std::vector<Endpoint>> Resolve(const Ctx& ctx, const std::string& host,
                                      const std::string& port, int family, bool passive) {
  int flags = (passive ? AI_PASSIVE : 0);
  auto lit = GetAddrInfo(host, port, family, flags | AI_NUMERICHOST | AI_NUMERICSERV);
  if (lit) {
    if (lit->empty()) return Fail(AddrErr("no suitable address found", host));
    return lit;
  }
  bool isLiteral = false;
  {
    std::string h = host.substr(0, host.find('%'));
    in6_addr a6;
    in_addr a4;
    isLiteral = host.empty() || inet_pton(AF_INET, h.c_str(), &a4) == 1 ||
                inet_pton(AF_INET6, h.c_str(), &a6) == 1;
    bool numericPort = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
    if (isLiteral && (numericPort || port.empty())) {
      // A literal of the other family, or a bad zone.
      return Fail(AddrErr("no suitable address found", host));
    }
  }
  // The look-up cannot be interrupted: when ctx ends first, the thread is
  // left to finish it alone. It owns everything it touches (copies and the
  // shared queue), so nobody needs to join it.
  auto ch = std::make_shared<Chan<Result<std::vector<Endpoint>>>>(1);
  std::thread([ch, host, port, family, flags] {
    ch->TrySend(GetAddrInfo(host, port, family, flags));
  }).detach();
  auto r = ch->Recv(ctx ? ctx : Background());
  if (!r) return Fail(r.error());
  if (*r && (*r)->empty()) return Fail(AddrErr("no suitable address found", host));
  return std::move(*r);
}

// Orders IPv4 first (Listen picks the first address, as the usual "tcp"
// rule for a name does).
void PreferIPv4(std::vector<Endpoint>& eps) {
  std::stable_partition(eps.begin(), eps.end(),
                        [](const Endpoint& e) { return e.family() == AF_INET; });
}

Result<std::unique_ptr<Conn>> ConnectOne(const Ctx& ctx, const Endpoint& ep,
                                         const std::string& network) {
  UniqueFd fd(::socket(ep.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) return Fail(ErrnoErr(errno, "socket"));
  int r = ::connect(fd.Get(), ep.sa(), ep.len);
  if (r != 0 && errno != EINPROGRESS && errno != EINTR) return Fail(ErrnoErr(errno, "connect"));
  if (r != 0) {
    UniqueFd efd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!efd) return Fail(ErrnoErr(errno, "eventfd"));
    Error failed;
    {
      detail::OnDone wake(ctx, [e = efd.Get()] { Poke(e); });
      std::optional<TimePoint> dl = ctx ? ctx->Deadline() : std::nullopt;
      for (;;) {
        if (ctx && ctx->Err()) {
          failed = ctx->Err();
          break;
        }
        timespec ts{};
        timespec* pts = nullptr;
        if (dl) {
          int64_t left = ToNanos(*dl) - NowNanos();
          if (left <= 0) {
            failed = ErrDeadlineExceeded;
            break;
          }
          ts = ToTimespec(left);
          pts = &ts;
        }
        pollfd p[2] = {{fd.Get(), POLLOUT, 0}, {efd.Get(), POLLIN, 0}};
        int pr = ::ppoll(p, 2, pts, nullptr);
        if (pr < 0 && errno != EINTR) {
          failed = ErrnoErr(errno, "poll");
          break;
        }
        if (pr > 0 && p[0].revents) {
          int soErr = 0;
          socklen_t len = sizeof soErr;
          getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
          if (soErr != 0) failed = ErrnoErr(soErr, "connect");
          break;
        }
      }
    }
    if (failed) return Fail(failed);
  }
  int fl = fcntl(fd.Get(), F_GETFL);
  if (fl >= 0) fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
  return FdConn::Make(std::move(fd), network);
}

}  // namespace

Result<std::unique_ptr<Conn>> Dial(const Ctx& ctx, std::string_view network,
                                   std::string_view address) {
  const std::string net(network);
  if (!KnownNetwork(network))
    return Fail(OpErr("dial", net, "", "", Error(std::make_shared<UnknownNetworkError>(net))));
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(OpErr("dial", net, "", "", hp.error()));
  if (auto pc = CheckPort(hp->second, address); !pc)
    return Fail(OpErr("dial", net, "", "", pc.error()));
  if (ctx && ctx->Err()) return Fail(OpErr("dial", net, "", std::string(address), ctx->Err()));
  auto eps = Resolve(ctx, hp->first, hp->second, FamilyOf(network), false);
  if (!eps) return Fail(OpErr("dial", net, "", "", eps.error()));
  Error first;
  for (const Endpoint& ep : *eps) {
    auto c = ConnectOne(ctx, ep, net);
    if (c) return c;
    if (!first) first = OpErr("dial", net, "", SockaddrText(ep.sa()), c.error());
    if (ctx && ctx->Err()) break;
  }
  return Fail(first);
}

Result<std::unique_ptr<Listener>> Listen(const Ctx& ctx, std::string_view network,
                                         std::string_view address) {
  const std::string net(network);
  if (!KnownNetwork(network))
    return Fail(OpErr("listen", net, "", "", Error(std::make_shared<UnknownNetworkError>(net))));
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(OpErr("listen", net, "", "", hp.error()));
  if (auto pc = CheckPort(hp->second, address); !pc)
    return Fail(OpErr("listen", net, "", "", pc.error()));

  int family = FamilyOf(network);
  bool v6only = network == "tcp6";
  Endpoint ep;
  if (hp->first.empty()) {
    // Every address: dual-stack "[::]" for "tcp" where IPv6 exists.
    int fam = family;
    if (fam == AF_UNSPEC) {
      UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
      fam = probe ? AF_INET6 : AF_INET;
    }
    auto any = GetAddrInfo("", hp->second, fam, AI_PASSIVE);
    if (!any) return Fail(OpErr("listen", net, "", std::string(address), any.error()));
    if (any->empty())
      return Fail(
          OpErr("listen", net, "", std::string(address), AddrErr("no suitable address found", "")));
    ep = any->front();
  } else {
    auto eps = Resolve(ctx, hp->first, hp->second, family, true);
    if (!eps) return Fail(OpErr("listen", net, "", "", eps.error()));
    PreferIPv4(*eps);
    ep = eps->front();
  }

  const std::string where = SockaddrText(ep.sa());
  UniqueFd fd(::socket(ep.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) {
    int e = errno;
    return Fail(OpErr("listen", net, "", where, ErrnoErr(e, "socket")));
  }
  int one = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ep.family() == AF_INET6) {
    int v = v6only ? 1 : 0;
    setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v);
  }
  if (::bind(fd.Get(), ep.sa(), ep.len) != 0) {
    int e = errno;
    return Fail(OpErr("listen", net, "", where, ErrnoErr(e, "bind")));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    int e = errno;
    return Fail(OpErr("listen", net, "", where, ErrnoErr(e, "listen")));
  }
  UniqueFd efd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!efd) {
    int e = errno;
    return Fail(OpErr("listen", net, "", where, ErrnoErr(e, "eventfd")));
  }
  return std::unique_ptr<Listener>(new TCPListener(std::move(fd), std::move(efd), net));
}

// ------------------------------------------------------------------ Pipe

namespace {

struct PipeCore {
  explicit PipeCore(size_t cap) : capacity(cap ? cap : 1) {}
  std::mutex mu;
  std::condition_variable cv;
  const size_t capacity;
  std::deque<std::byte> buf[2];  // buf[i]: bytes waiting for end i to read
  bool closed[2] = {false, false};
  TimePoint rdDl[2] = {}, wrDl[2] = {};
};

class PipeConn final : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeCore> core, int side)
      : core_(std::move(core)), me_(side), peer_(1 - side) {}
  ~PipeConn() override { (void)Close(); }  // never fails

  Result<size_t> Read(std::span<std::byte> out) override {
    PipeCore& c = *core_;
    std::unique_lock lk(c.mu);
    for (;;) {
      if (c.closed[me_]) return Fail(Err("read", ErrClosed));
      if (Passed(c.rdDl[me_])) return Fail(Err("read", ErrIOTimeout));
      if (out.empty()) return size_t{0};
      auto& in = c.buf[me_];
      if (!in.empty()) {
        size_t n = std::min(out.size(), in.size());
        std::copy_n(in.begin(), n, out.begin());
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
        c.cv.notify_all();
        return n;
      }
      if (c.closed[peer_]) return Fail(ErrEOF);
      WaitLocked(lk, c.rdDl[me_]);
    }
  }

  Result<size_t> Write(std::span<const std::byte> data) override {
    PipeCore& c = *core_;
    std::unique_lock lk(c.mu);
    size_t off = 0;
    do {
      if (c.closed[me_]) return Fail(Err("write", ErrClosed));
      if (c.closed[peer_]) return Fail(Err("write", ErrClosedPipe));
      if (Passed(c.wrDl[me_])) return Fail(Err("write", ErrIOTimeout));
      auto& outq = c.buf[peer_];
      size_t room = c.capacity > outq.size() ? c.capacity - outq.size() : 0;
      if (room > 0) {
        size_t n = std::min(room, data.size() - off);
        outq.insert(outq.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                    data.begin() + static_cast<std::ptrdiff_t>(off + n));
        off += n;
        c.cv.notify_all();
        continue;
      }
      WaitLocked(lk, c.wrDl[me_]);
    } while (off < data.size());
    return data.size();
  }

  Status Close() override {
    std::lock_guard lk(core_->mu);
    core_->closed[me_] = true;
    core_->cv.notify_all();
    return Ok();
  }

  Addr LocalAddr() override { return Addr("pipe", "pipe"); }
  Addr RemoteAddr() override { return Addr("pipe", "pipe"); }

  Status SetDeadline(TimePoint t) override { return Set(&t, &t); }
  Status SetReadDeadline(TimePoint t) override { return Set(&t, nullptr); }
  Status SetWriteDeadline(TimePoint t) override { return Set(nullptr, &t); }

 private:
  static bool Passed(TimePoint dl) { return dl != TimePoint{} && Clock::now() >= dl; }

  void WaitLocked(std::unique_lock<std::mutex>& lk, TimePoint dl) {
    if (dl == TimePoint{})
      core_->cv.wait(lk);
    else
      core_->cv.wait_until(lk, dl);
  }

  Status Set(const TimePoint* rd, const TimePoint* wr) {
    std::lock_guard lk(core_->mu);
    if (core_->closed[me_]) return Fail(Err("set", ErrClosed));
    if (rd) core_->rdDl[me_] = *rd;
    if (wr) core_->wrDl[me_] = *wr;
    core_->cv.notify_all();
    return Ok();
  }

  static Error Err(const char* op, Error cause) {
    return OpErr(op, "pipe", "", "", std::move(cause));
  }

  std::shared_ptr<PipeCore> core_;
  const int me_, peer_;
};

}  // namespace

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe(size_t capacity) {
  auto core = std::make_shared<PipeCore>(capacity);
  return {std::make_unique<PipeConn>(core, 0), std::make_unique<PipeConn>(core, 1)};
}

}  // namespace platform
