#include "logweave/syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>

#include "platform/context.h"
#include "platform/testing/refused_address.h"
#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"

namespace logweave {
namespace {

using platform::UniqueFd;

// A socket bound to 127.0.0.1 on a port the system chose.
struct Bound {
  UniqueFd fd;
  std::string addr;
};

Bound Bind(int type) {
  Bound b{UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)), {}};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(b.fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(b.fd.Get(), 8), 0);
  }
  socklen_t len = sizeof a;
  ::getsockname(b.fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  b.addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  return b;
}

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// Reads one line-feed-terminated message from a stream socket.
std::string ReadMessage(int fd) {
  std::string out;
  char c;
  while (Readable(fd, 5000) && ::read(fd, &c, 1) == 1) {
    out += c;
    if (c == '\n') break;
  }
  return out;
}

std::string Datagram(int fd) {
  char buf[65536];
  if (!Readable(fd, 5000)) return {};
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

const std::string kRec = "{\"time\":\"2026-01-05 10:20:30.000\",\"level\":\"info\",\"n\":1}\n";
const std::string kPid = std::to_string(::getpid());
const std::string kRFC3339 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";

std::string Escaped(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(Syslog, Priorities) {
  struct Case {
    int facility;
    Severity level;
    std::string head;
  };
  const std::vector<Case> cases = {
      {16, SeverityInfo, "<134>"}, {23, SeverityDebug, "<191>"}, {0, SeverityError, "<3>"},
      {1, SeverityTrace, "<15>"},  {2, SeverityWarning, "<20>"}, {0, 9, "<6>"},
  };
  for (const auto& c : cases) {
    std::string msg = "<" + std::to_string(SyslogSeverity(c.level)) + ">rest";
    EXPECT_EQ(FoldFacility(msg, c.facility), c.head + "rest") << c.facility << "/" << c.level;
  }
  for (std::string odd : {"<8>x", "<6x", "<6", "6>xx", "<1234>x"}) {
    EXPECT_EQ(FoldFacility(odd, 16), odd);
  }
}

TEST(Syslog, NetworkMessageLayout) {
  Bound tcp = Bind(SOCK_STREAM);
  SyslogWriter w("tcp", tcp.addr, "kx-wrk", "@cee: ", 16);
  auto n = w.WriteRecord(SeverityInfo, kRec);
  ASSERT_TRUE(n) << n.error().Message();
  UniqueFd conn(::accept(tcp.fd.Get(), nullptr, nullptr));
  std::string got = ReadMessage(conn.Get());
  EXPECT_EQ(*n, got.size() - 2);  // the bytes given to the facility wrapper
  EXPECT_TRUE(std::regex_match(got, std::regex("<134>" + kRFC3339 + " 127\\.0\\.0\\.1 kx-wrk\\[" +
                                               kPid + "\\]: @cee: " + Escaped(kRec))))
      << got;

  // UDP, an empty tag, facility 0.
  Bound udp = Bind(SOCK_DGRAM);
  SyslogWriter u("udp", udp.addr, "", "", 0);
  ASSERT_TRUE(u.WriteRecord(SeverityError, kRec));
  got = Datagram(udp.fd.Get());
  EXPECT_TRUE(std::regex_match(
      got, std::regex("<3>" + kRFC3339 + " 127\\.0\\.0\\.1 \\[" + kPid + "\\]: " + Escaped(kRec))))
      << got;
}

TEST(Syslog, SocketPathMessageLayout) {
  platform::testing::TempDir dir;
  std::string path = dir.Path("log.sock");
  UniqueFd rx(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(rx.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  SyslogWriter w("unixgram", path, "app", "", 0);
  ASSERT_TRUE(w.WriteRecord(SeverityWarning, kRec));
  std::string got = Datagram(rx.Get());
  EXPECT_TRUE(std::regex_match(
      got,
      std::regex(
          R"(<4>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d app\[)" +
          kPid + "\\]: " + Escaped(kRec))))
      << got;
}

TEST(Syslog, InterruptRefusesWithoutDialling) {
  Bound tcp = Bind(SOCK_STREAM);
  SyslogWriter w("tcp", tcp.addr, "t", "", 0);
  ASSERT_TRUE(w.WriteRecord(SeverityInfo, kRec));
  UniqueFd first(::accept(tcp.fd.Get(), nullptr, nullptr));
  w.Interrupt();
  EXPECT_TRUE(ReadMessage(first.Get()).starts_with("<6>"));
  char c;
  EXPECT_EQ(::read(first.Get(), &c, 1), 0);  // closed by the interrupt
  auto r = w.WriteRecord(SeverityInfo, kRec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::ErrCanceled)) << r.error().Message();
  EXPECT_FALSE(Readable(tcp.fd.Get(), 0));  // no new connection
}

TEST(Syslog, ResendsOnTheOneReconnect) {
  Bound tcp = Bind(SOCK_STREAM);
  SyslogWriter w("tcp", tcp.addr, "t", "", 0);
  ASSERT_TRUE(w.WriteRecord(SeverityInfo, kRec));
  {
    UniqueFd first(::accept(tcp.fd.Get(), nullptr, nullptr));
    ASSERT_FALSE(ReadMessage(first.Get()).empty());
    linger reset{1, 0};  // closing sends a reset: the writer's next sends fail
    ::setsockopt(first.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // Sends into the reset connection may still be taken until the reset is
  // seen; the call that sees it reconnects and sends its own record again.
  std::string last;
  for (int i = 0; i < 10000 && !Readable(tcp.fd.Get(), 0); ++i) {
    last = "{\"i\":" + std::to_string(i) + "}\n";
    auto r = w.WriteRecord(SeverityInfo, last);
    ASSERT_TRUE(r) << r.error().Message();
  }
  ASSERT_TRUE(Readable(tcp.fd.Get(), 0));
  UniqueFd second(::accept(tcp.fd.Get(), nullptr, nullptr));
  std::string got = ReadMessage(second.Get());
  EXPECT_TRUE(got.ends_with("]: " + last)) << got;
}

TEST(Syslog, UnreachableReceiverDropsTheRecord) {
  platform::testing::RefusedAddress refused;
  const std::string addr = refused.String();
  SyslogWriter w("tcp", addr, "t", "", 0);
  auto r = w.WriteRecord(SeverityInfo, kRec);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("connection refused"), std::string::npos)
      << r.error().Message();
  SyslogWriter bad("sctp", addr, "t", "", 0);
  ASSERT_FALSE(bad.WriteRecord(SeverityInfo, kRec));
}

}  // namespace
}  // namespace logweave
