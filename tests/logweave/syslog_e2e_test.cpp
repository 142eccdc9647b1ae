// The syslog destination into rsyslog: rsyslogd is started on 127.0.0.1
// with a configuration of the test's own (UDP and TCP inputs on free ports,
// every message written to a file as "pri|tag|host|msg"), and the logger's
// records arrive with the priorities their facility and level give.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "logweave/logger.h"
#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"
#include "tests/icapcli/c_icap_peer.h"

namespace {

using namespace std::chrono_literals;
using logweave::Severity;

// A UDP port that was free a moment ago on 127.0.0.1.
int FreeUdpPort() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

bool TcpAccepts(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

class Rsyslog : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = kxtest::FindTool({"/usr/sbin/rsyslogd", "/sbin/rsyslogd"});
    ASSERT_FALSE(bin.empty()) << "rsyslog is not installed (scripts/install-deps.sh)";
    udp_ = FreeUdpPort();
    tcp_ = kxtest::FreePort();
    ASSERT_TRUE(udp_ > 0 && tcp_ > 0);
    out_ = dir_.Path("messages.log");
    const std::string conf =
        dir_.Write("rsyslog.conf", "global(workDirectory=\"" + dir_.path() +
                                       "\")\n"
                                       "module(load=\"imudp\")\nmodule(load=\"imtcp\")\n"
                                       "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" +
                                       std::to_string(udp_) +
                                       "\")\n"
                                       "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" +
                                       std::to_string(tcp_) +
                                       "\")\n"
                                       "template(name=\"line\" type=\"string\" "
                                       "string=\"%pri%|%syslogtag%|%hostname%|%msg%\\n\")\n"
                                       "action(type=\"omfile\" file=\"" +
                                       out_ + "\" template=\"line\")\n");
    pid_ = kxtest::Spawn({bin, "-n", "-f", conf, "-i", dir_.Path("rsyslogd.pid")},
                         dir_.Path("rsyslogd.out"));
    ASSERT_GT(pid_, 0);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!TcpAccepts(tcp_)) {
      ASSERT_FALSE(kxtest::Exited(pid_)) << kxtest::ReadText(dir_.Path("rsyslogd.out"));
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "rsyslogd did not start";
      std::this_thread::sleep_for(20ms);
    }
  }
  void TearDown() override { kxtest::StopGroup(pid_); }

  std::string Address(const std::string& net) const {
    return "127.0.0.1:" + std::to_string(net == "udp" ? udp_ : tcp_);
  }

  // Sends one record through a logger on (net, facility) at level and
  // closes the logger, which drains its queue.
  void Send(const std::string& net, int facility, Severity level, const std::string& id) {
    auto l = logweave::New("kx-wrk",
                           {logweave::OptDestination(logweave::DstSyslog),
                            logweave::OptSyslogOptions({net, Address(net), "kx-wrk", "", facility}),
                            logweave::OptSeverity(logweave::SeverityTrace)});
    ASSERT_TRUE(l) << l.error().Message();
    (*l)->Sev(level).Str("id", id).Write();
    (*l)->Close();
  }

  // The message whose text holds `"id":"<id>"`, waiting for rsyslog to
  // write it (up to 10 s).
  std::string Received(const std::string& id) {
    const std::string needle = "\"id\":\"" + id + "\"";
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream in(kxtest::ReadText(out_));
      for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) return line;
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  platform::testing::TempDir dir_{"rsyslog"};
  int udp_ = 0, tcp_ = 0;
  std::string out_;
  pid_t pid_ = 0;
};

TEST_F(Rsyslog, PrioritiesOverUdpAndTcp) {
  // UDP gives no sign of a receiver that is not listening yet: send a probe
  // until rsyslog has written one.
  std::string probe;
  for (int i = 0; i < 200 && probe.empty(); ++i) {
    Send("udp", 0, logweave::SeverityInfo, "probe");
    probe = Received("probe");
  }
  ASSERT_FALSE(probe.empty()) << "rsyslogd never wrote a UDP message";

  struct Case {
    int facility;
    Severity level;
    const char* pri;
    const char* levelName;
  };
  const std::vector<Case> cases = {
      {16, logweave::SeverityInfo, "134", "info"},
      {23, logweave::SeverityDebug, "191", "debug"},
      {0, logweave::SeverityError, "3", "error"},
  };
  const std::string tag = "kx-wrk[" + std::to_string(::getpid()) + "]:";
  for (std::string net : {"udp", "tcp"}) {
    for (const auto& c : cases) {
      const std::string id = net + "-" + c.pri;
      Send(net, c.facility, c.level, id);
      std::string got = Received(id);
      ASSERT_FALSE(got.empty()) << id << ":\n" << kxtest::ReadText(out_);
      EXPECT_TRUE(got.starts_with(std::string(c.pri) + "|" + tag + "|127.0.0.1| {\"time\":\""))
          << got;
      EXPECT_TRUE(got.ends_with("\"level\":\"" + std::string(c.levelName) +
                                "\",\"service\":\"kx-wrk\",\"id\":\"" + id + "\"}"))
          << got;
    }
  }
}

}  // namespace
