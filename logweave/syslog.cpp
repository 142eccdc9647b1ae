#include "logweave/syslog.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/net.h"
#include "platform/unique_fd.h"

namespace logweave {

namespace syslogdetail {

// A connection to the receiver: writes whole messages; Close may come from
// another thread and wakes a blocked write.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual platform::Result<size_t> Write(std::string_view msg) = 0;
  virtual platform::Status Close() = 0;
  // The host part of the local address.
  virtual std::string LocalHost() = 0;
};

namespace {

// TCP through the platform's connections.
class StreamConn final : public Conn {
 public:
  explicit StreamConn(std::unique_ptr<platform::Conn> c) : c_(std::move(c)) {}
  platform::Result<size_t> Write(std::string_view msg) override {
    return platform::WriteString(*c_, msg);
  }
  platform::Status Close() override { return c_->Close(); }
  std::string LocalHost() override {
    auto hp = platform::SplitHostPort(c_->LocalAddr().String());
    return hp ? hp->first : std::string();
  }

 private:
  std::unique_ptr<platform::Conn> c_;
};

// UDP and Unix-domain sockets: a connected socket written without blocking,
// waiting in poll beside an eventfd that Close pokes. The descriptor closes
// with the object, so a write in progress never sees it reused.
class SocketConn final : public Conn {
 public:
  SocketConn(platform::UniqueFd fd, platform::UniqueFd wake, std::string net, std::string local)
      : fd_(std::move(fd)),
        wake_(std::move(wake)),
        net_(std::move(net)),
        local_(std::move(local)) {}

  platform::Result<size_t> Write(std::string_view msg) override {
    size_t off = 0;
    do {
      if (closed_.load()) return platform::Fail(Err(platform::ErrClosed));
      ssize_t n =
          ::send(fd_.Get(), msg.data() + off, msg.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return platform::Fail(Err(platform::ErrnoErr(e)));
      pollfd p[2] = {{fd_.Get(), POLLOUT, 0}, {wake_.Get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        return platform::Fail(Err(platform::ErrnoErr(errno, "poll")));
      }
    } while (off < msg.size());
    return msg.size();
  }

  platform::Status Close() override {
    if (closed_.exchange(true)) return platform::Ok();
    uint64_t one = 1;
    ssize_t r = ::write(wake_.Get(), &one, sizeof one);
    (void)r;  // an eventfd write only fails when the counter is full: already woken
    return platform::Ok();
  }

  std::string LocalHost() override { return local_; }

 private:
  platform::Error Err(platform::Error cause) const {
    return platform::errors::Wrap(cause, "write " + net_);
  }

  platform::UniqueFd fd_, wake_;
  std::string net_, local_;
  std::atomic<bool> closed_{false};
};

// "<d>" with d in 0..7 at the start of a message longer than 2 bytes.
bool HasDigitPriority(std::string_view msg) {
  return msg.size() > 2 && msg[0] == '<' && msg[2] == '>' && msg[1] >= '0' && msg[1] <= '7';
}

bool IsTCP(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }
bool IsUDP(std::string_view n) { return n == "udp" || n == "udp4" || n == "udp6"; }

platform::Error DialErr(const std::string& net, const std::string& addr, platform::Error cause) {
  return platform::errors::Errorf("dial %s %s: %w", net, addr, cause);
}

std::string NumericHost(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return host;
}

platform::Result<std::shared_ptr<Conn>> DialSocket(const std::string& net,
                                                   const std::string& address) {
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return platform::Fail(DialErr(net, address, platform::ErrnoErr(errno, "eventfd")));
  if (net == "unix" || net == "unixgram") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (address.size() >= sizeof sa.sun_path) {
      return platform::Fail(DialErr(net, address, platform::errors::New("socket path too long")));
    }
    std::memcpy(sa.sun_path, address.data(), address.size());
    int type = net == "unix" ? SOCK_STREAM : SOCK_DGRAM;
    platform::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return platform::Fail(DialErr(net, address, platform::ErrnoErr(errno, "socket")));
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return platform::Fail(DialErr(net, address, platform::ErrnoErr(errno, "connect")));
    }
    return std::shared_ptr<Conn>(
        std::make_shared<SocketConn>(std::move(fd), std::move(wake), net, ""));
  }
  auto hp = platform::SplitHostPort(address);
  if (!hp) return platform::Fail(DialErr(net, address, hp.error()));
  addrinfo hints{};
  hints.ai_family = net == "udp4" ? AF_INET : net == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int r = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res); r != 0) {
    return platform::Fail(DialErr(
        net, address, platform::errors::New("lookup " + hp->first + ": " + gai_strerror(r))));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, freeaddrinfo);
  platform::Error first;
  for (addrinfo* a = res; a; a = a->ai_next) {
    platform::UniqueFd fd(::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      if (!first) first = platform::ErrnoErr(errno, "socket");
      continue;
    }
    if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (!first) first = platform::ErrnoErr(errno, "connect");
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    std::string host;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      host = NumericHost(reinterpret_cast<sockaddr*>(&local), len);
    }
    return std::shared_ptr<Conn>(
        std::make_shared<SocketConn>(std::move(fd), std::move(wake), net, std::move(host)));
  }
  return platform::Fail(DialErr(net, address, first ? first : platform::errors::New("no address")));
}

// facilityConn: folds the facility into the priority of every message.
class FacilityConn final : public Conn {
 public:
  FacilityConn(std::shared_ptr<Conn> inner, int facility)
      : inner_(std::move(inner)), facility_(facility) {}
  platform::Result<size_t> Write(std::string_view msg) override {
    if (!HasDigitPriority(msg)) return inner_->Write(msg);
    auto r = inner_->Write(FoldFacility(msg, facility_));
    if (!r) return platform::Fail(r.error());
    return msg.size();
  }
  platform::Status Close() override { return inner_->Close(); }
  std::string LocalHost() override { return inner_->LocalHost(); }

 private:
  std::shared_ptr<Conn> inner_;
  int facility_;
};

}  // namespace
}  // namespace syslogdetail

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// 10:20:30
void AppendClock(std::string& out, const struct tm& tm) {
  Append2(out, tm.tm_hour);
  out += ':';
  Append2(out, tm.tm_min);
  out += ':';
  Append2(out, tm.tm_sec);
}

// 2026-01-05T10:20:30+01:00 (Z for a zero offset), local time.
void AppendRFC3339(std::string& out, const struct tm& tm) {
  out += std::to_string(tm.tm_year + 1900);
  out += '-';
  Append2(out, tm.tm_mon + 1);
  out += '-';
  Append2(out, tm.tm_mday);
  out += 'T';
  AppendClock(out, tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  Append2(out, static_cast<int>(off / 3600));
  out += ':';
  Append2(out, static_cast<int>(off / 60 % 60));
}

// Jan  5 10:20:30, local time.
void AppendStamp(std::string& out, const struct tm& tm) {
  out += kMonths[tm.tm_mon];
  out += ' ';
  if (tm.tm_mday < 10) {
    out += ' ';
    out += static_cast<char>('0' + tm.tm_mday);
  } else {
    Append2(out, tm.tm_mday);
  }
  out += ' ';
  AppendClock(out, tm);
}

}  // namespace

int SyslogSeverity(Severity level) {
  switch (level) {
    case SeverityTrace:
    case SeverityDebug:
      return 7;
    case SeverityWarning:
      return 4;
    case SeverityError:
      return 3;
    default:
      return 6;
  }
}

std::string FoldFacility(std::string_view msg, int facility) {
  if (facility == 0 || !syslogdetail::HasDigitPriority(msg)) return std::string(msg);
  std::string out;
  out.reserve(msg.size() + 3);
  out += '<';
  out += std::to_string(facility * 8 + (msg[1] - '0'));
  out.append(msg.substr(2));
  return out;
}

SyslogWriter::SyslogWriter(std::string network, std::string address, std::string tag,
                           std::string marker, int facility)
    : network_(std::move(network)),
      address_(std::move(address)),
      tag_(std::move(tag)),
      marker_(std::move(marker)),
      facility_(facility),
      socketPath_(address_.starts_with('/')) {
  std::tie(ctx_, cancel_) = platform::WithCancel(platform::Background());
}

SyslogWriter::~SyslogWriter() { (void)Stop(); }  // nothing to report to at destruction

platform::Result<std::shared_ptr<syslogdetail::Conn>> SyslogWriter::dial() {
  if (ctx_->Err()) {
    return platform::Fail(
        platform::errors::Errorf("dial %s %s: %w", network_, address_, ctx_->Err()));
  }
  platform::Result<std::shared_ptr<syslogdetail::Conn>> c;
  if (syslogdetail::IsTCP(network_)) {
    auto tcp = platform::Dial(ctx_, network_, address_);
    if (!tcp) return platform::Fail(tcp.error());
    c = std::shared_ptr<syslogdetail::Conn>(
        std::make_shared<syslogdetail::StreamConn>(std::move(*tcp)));
  } else if (syslogdetail::IsUDP(network_) || network_ == "unix" || network_ == "unixgram") {
    c = syslogdetail::DialSocket(network_, address_);
    if (!c) return c;
  } else {
    return platform::Fail(
        platform::errors::Errorf("dial %s %s: unknown network %s", network_, address_, network_));
  }
  {
    std::lock_guard g(mu_);
    raw_ = *c;
  }
  // An Interrupt that came while dialling closed the previous connection,
  // not this one.
  if (ctx_->Err()) {
    (void)(*c)->Close();  // refused below; the close cannot fail
    return platform::Fail(
        platform::errors::Errorf("dial %s %s: %w", network_, address_, ctx_->Err()));
  }
  if (facility_ == 0) return c;
  return std::shared_ptr<syslogdetail::Conn>(
      std::make_shared<syslogdetail::FacilityConn>(*c, facility_));
}

platform::Status SyslogWriter::ConnectLocked() {
  if (conn_) {
    (void)conn_->Close();  // replaced after a failure; nothing to learn from its close
    conn_.reset();
  }
  auto c = dial();
  if (!c) return platform::Fail(c.error());
  conn_ = std::move(*c);
  if (hostname_.empty() && !socketPath_) hostname_ = conn_->LocalHost();
  return platform::Ok();
}

std::string SyslogWriter::MessageLocked(Severity level, std::string_view rec) const {
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  std::string m;
  m.reserve(rec.size() + tag_.size() + marker_.size() + hostname_.size() + 48);
  m += '<';
  m += static_cast<char>('0' + SyslogSeverity(level));
  m += '>';
  if (socketPath_) {
    AppendStamp(m, tm);
  } else {
    AppendRFC3339(m, tm);
    m += ' ';
    m += hostname_;
  }
  m += ' ';
  m += tag_;
  m += '[';
  m += std::to_string(::getpid());
  m += "]: ";
  m += marker_;
  m.append(rec);
  return m;
}

platform::Result<size_t> SyslogWriter::WriteRecord(Severity level, std::string_view rec) {
  std::lock_guard g(msgMu_);
  if (!conn_) {
    if (auto st = ConnectLocked(); !st) return platform::Fail(st.error());
  }
  std::string msg = MessageLocked(level, rec);
  if (auto r = conn_->Write(msg)) return r;
  if (auto st = ConnectLocked(); !st) return platform::Fail(st.error());
  return conn_->Write(msg);
}

platform::Status SyslogWriter::Stop() {
  cancel_();
  std::shared_ptr<syslogdetail::Conn> c;
  {
    std::lock_guard g(mu_);
    c = raw_;
  }
  if (c) return c->Close();
  return platform::Ok();
}

void SyslogWriter::Interrupt() { (void)Stop(); }  // the blocked write reports the failure

platform::Status SyslogWriter::Close() { return Stop(); }

}  // namespace logweave
